/*
 * A Result keeps its value or its error in one variant, and the index of the variant says which. A
 * function returns a plain T for success and an Err for failure; because Err carries only the
 * error, TRY can pass it up through functions whose value types differ. Test ok() before reading:
 * value() and error() use std::get, which throws std::bad_variant_access when the other side is
 * held.
 */
#pragma once
// A small value-or-error type: errors travel as values, never as exceptions.
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vorn {

template <class E>
struct Err {
    E value;
};
template <class E>
Err(E) -> Err<E>;

inline Err<std::string> err_text(std::string text) { return Err<std::string>{std::move(text)}; }

template <class T, class E>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    // The alternative is chosen by index, not by type, so T and E may be the same, as in
    // Result<std::string, std::string>.
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
    // Accepts an Err whose payload converts implicitly to E, so Err<const char*> fits a Result
    // whose error is std::string.
    template <class U, std::enable_if_t<std::is_convertible_v<U, E>, int> = 0>
    Result(Err<U> e) : v_(std::in_place_index<1>, E(std::move(e.value))) {}  // NOLINT(google-explicit-constructor)

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    // Moving the value out does not change the index: ok() stays true over a moved-from value.
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

    T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

private:
    std::variant<T, E> v_;
};

// Result<void, E>.
struct Unit {
    bool operator==(const Unit&) const = default;
};

template <class E>
using Status = Result<Unit, E>;

}  // namespace vorn

// TRY(decl, expr): evaluates expr; on error returns the error from the enclosing function,
// otherwise binds the value. CO_TRY is the same for coroutines.
#define VORN_CAT2(a, b) a##b
#define VORN_CAT(a, b) VORN_CAT2(a, b)
// Expands to several statements, so it cannot be the unbraced body of an if, and two on one line
// would declare the same name.
#define TRY(decl, expr)                                                                                      \
    auto VORN_CAT(try_r_, __LINE__) = (expr);                                                                \
    if (!VORN_CAT(try_r_, __LINE__).ok()) return ::vorn::Err{std::move(VORN_CAT(try_r_, __LINE__)).error()}; \
    decl = std::move(VORN_CAT(try_r_, __LINE__)).value()
#define CO_TRY(decl, expr)                                                                                      \
    auto VORN_CAT(try_r_, __LINE__) = (expr);                                                                   \
    if (!VORN_CAT(try_r_, __LINE__).ok()) co_return ::vorn::Err{std::move(VORN_CAT(try_r_, __LINE__)).error()}; \
    decl = std::move(VORN_CAT(try_r_, __LINE__)).value()
