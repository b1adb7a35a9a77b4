/*
 * Converts JSON arguments to C++ types and returns a text error instead of throwing when a value
 * does not fit. Args::get and Args::opt first check that the key is declared, then find it, then
 * pass the value to the From specialization for the requested type. From reports only what is
 * wrong with the value; Args adds the key and command. Optionals and vectors delegate to the From
 * of their inner type, so they nest.
 */
#pragma once
// Reading a command's arguments from its camelCase argument object. A missing or
// ill-typed argument fails the call before the body runs.
#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "base/emitter.hpp"
#include "base/result.hpp"

namespace vorn {

namespace args_detail {
std::string describe(const Json& v);
std::string invalid_type(const Json& v, std::string_view expected);
std::string invalid_value(const Json& v, std::string_view expected);

// Declared without a body, so asking for a type that has no specialization fails to compile.
template <class T>
struct From;

template <>
struct From<std::string> {
    static Result<std::string, std::string> read(const Json& v) {
        if (!v.is_string()) return err_text(invalid_type(v, "a string"));
        return v.get<std::string>();
    }
};
template <>
struct From<bool> {
    static Result<bool, std::string> read(const Json& v) {
        if (!v.is_boolean()) return err_text(invalid_type(v, "a boolean"));
        return v.get<bool>();
    }
};
template <>
struct From<Json> {
    // Accepts anything, null included, for commands that interpret the value themselves.
    static Result<Json, std::string> read(const Json& v) { return v; }
};
template <>
struct From<double> {
    static Result<double, std::string> read(const Json& v) {
        // Integers pass too, so 3 is read as 3.0.
        if (!v.is_number()) return err_text(invalid_type(v, "f64"));
        return v.get<double>();
    }
};

// The type name shown in error texts, such as "expected u8".
template <class I>
constexpr std::string_view int_name() {
    if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
    if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
    if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
    if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
    if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
    if constexpr (std::is_same_v<I, std::int64_t>) return "i64";
    return "integer";
}

template <class I>
struct IntFrom {
    static Result<I, std::string> read(const Json& v) {
        // This test must come first: is_number_integer is also true for unsigned values, and
        // reading one above the int64 maximum as signed would change it.
        if (v.is_number_unsigned()) {
            const auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
                return err_text(invalid_value(v, int_name<I>()));
            return static_cast<I>(u);
        }
        // Reached by negative numbers, and by non-negative ones that code inside the program
        // stored as signed.
        if (v.is_number_integer()) {
            const auto s = v.get<std::int64_t>();
            if constexpr (std::is_unsigned_v<I>) {
                // Must precede the cast below, which would turn -1 into the largest uint64 value.
                if (s < 0) return err_text(invalid_value(v, int_name<I>()));
                if (static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
                    return err_text(invalid_value(v, int_name<I>()));
            } else {
                if (s < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
                    s > static_cast<std::int64_t>(std::numeric_limits<I>::max()))
                    return err_text(invalid_value(v, int_name<I>()));
            }
            return static_cast<I>(s);
        }
        return err_text(invalid_type(v, int_name<I>()));
    }
};
template <>
struct From<std::uint8_t> : IntFrom<std::uint8_t> {};
template <>
struct From<std::uint16_t> : IntFrom<std::uint16_t> {};
template <>
struct From<std::uint32_t> : IntFrom<std::uint32_t> {};
template <>
struct From<std::uint64_t> : IntFrom<std::uint64_t> {};
template <>
struct From<std::int32_t> : IntFrom<std::int32_t> {};
template <>
struct From<std::int64_t> : IntFrom<std::int64_t> {};

template <class T>
struct From<std::optional<T>> {
    static Result<std::optional<T>, std::string> read(const Json& v) {
        // Null becomes an empty optional at any depth, so a vector of optionals may contain nulls.
        if (v.is_null()) return std::optional<T>{};
        TRY(T inner, From<T>::read(v));
        return std::optional<T>(std::move(inner));
    }
};

template <class T>
struct From<std::vector<T>> {
    static Result<std::vector<T>, std::string> read(const Json& v) {
        if (!v.is_array()) return err_text(invalid_type(v, "a sequence"));
        std::vector<T> out;
        out.reserve(v.size());
        for (const auto& e : v) {
            // The first element that fails ends the read with its own error, which does not say at
            // which index it stood; no partial list is returned.
            TRY(T item, From<T>::read(e));
            out.push_back(std::move(item));
        }
        return out;
    }
};
}  // namespace args_detail

// A command's arguments, read by key. Given the keys the command declares in the command table,
// reading a key it did not declare is the command's fault and is answered as an error, so a
// table that forgets a key fails the command's first test.
class Args {
public:
    Args(std::string_view command, Json object) : command_(command), object_(std::move(object)) {}
    // keys is only viewed, so the array behind it must outlive this object. An empty span still
    // turns checking on, and then every key is refused.
    Args(std::string_view command, Json object, std::span<const std::string_view> keys)
        : command_(command), object_(std::move(object)), keys_(keys), checked_(true) {}

    std::string_view command() const { return command_; }
    // The arguments as the caller sent them.
    const Json& json() const { return object_; }

    // A required argument.
    template <class T>
    Result<T, std::string> get(std::string_view key) const {
        // Checked before the lookup, so an undeclared key is reported even when the caller did
        // send it.
        if (!declared(key)) return err_text(undeclared(key));
        const Json* v = find(key);
        // Only an absent key is missing. A null that is present goes on to From, so
        // get<std::optional<T>> demands the key but accepts null for it.
        if (!v) return err_text(missing(key));
        auto r = args_detail::From<T>::read(*v);
        if (!r.ok()) return err_text(invalid(key, r.error()));
        return std::move(r).value();
    }

    // An optional argument: missing or null gives nothing.
    template <class T>
    Result<std::optional<T>, std::string> opt(std::string_view key) const {
        if (!declared(key)) return err_text(undeclared(key));
        const Json* v = find(key);
        // Null is handled here, before From sees it, so even opt<Json> gives nothing for null.
        if (!v || v->is_null()) return std::optional<T>{};
        auto r = args_detail::From<T>::read(*v);
        if (!r.ok()) return err_text(invalid(key, r.error()));
        return std::optional<T>(std::move(r).value());
    }

private:
    bool declared(std::string_view key) const;
    const Json* find(std::string_view key) const;
    std::string undeclared(std::string_view key) const;
    std::string missing(std::string_view key) const;
    std::string invalid(std::string_view key, const std::string& why) const;

    // A view, not a copy: the command name must outlive this object.
    std::string_view command_;
    Json object_;
    std::span<const std::string_view> keys_;
    bool checked_ = false;
};

}  // namespace vorn
