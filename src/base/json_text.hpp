#pragma once
// Reading JSON texts that come from outside: a nesting bound for every parse, a lenient look
// at a member of a message that does not parse, and position tracking for texts read with a
// SAX handler, so that readers can say where a problem is.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <nlohmann/json.hpp>
#include "base/result.hpp"
#include <functional>
#include <map>
#include "base/emitter.hpp"

namespace vorn {

// Deeper values are refused as they are read: everything that walks a value later (copies,
// comparisons, serialising) recurses once per level, and a thread's stack is finite.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Whether no array or object in the text nests deeper than `limit` (strings are skipped; the
// text need not be valid JSON). Linear, without recursion.
bool json_depth_within(std::string_view text, std::size_t limit = kMaxJsonDepth);
std::string json_too_deep_text(std::size_t limit = kMaxJsonDepth);

// The parser's own message (bounded), or the depth refusal.
std::string json_parse_error_text(std::string_view text);

// Every JSON text we did not write in this process is parsed through one of these two.
// The value, or the reason it was refused.
template <class J = nlohmann::json>
Result<J, std::string> parse_json_checked(std::string_view text, typename J::parser_callback_t cb = nullptr) {
    if (!json_depth_within(text)) return err_text(json_too_deep_text());
    J v = J::parse(text.begin(), text.end(), std::move(cb), false);
    if (v.is_discarded()) return err_text(json_parse_error_text(text));
    return v;
}
// The value, or a discarded value when the text is not JSON or nests too deep.
template <class J = nlohmann::json>
J parse_json_bounded(std::string_view text, typename J::parser_callback_t cb = nullptr) {
    if (!json_depth_within(text)) return J(nlohmann::detail::value_t::discarded);
    return J::parse(text.begin(), text.end(), std::move(cb), false);
}

// A positive integer member of the top-level object, read without parsing the rest, so a
// message that is not valid JSON can still be answered; nothing when it cannot be read.
std::optional<std::uint64_t> peek_json_uint_member(std::string_view text, std::string_view key);

// Counts lines and columns as the JSON parser consumes characters.
struct TextPos {
    std::size_t line = 1, column = 0;
    // Before the last character: a number is only known to end once the character after
    // it has been read.
    std::size_t prev_line = 1, prev_column = 0;
};
class CountingIter {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIter() = default;
    CountingIter(const char* p, TextPos* pos) : p_(p), pos_(pos) {}
    reference operator*() const { return *p_; }
    CountingIter& operator++() {
        if (pos_) {
            pos_->prev_line = pos_->line;
            pos_->prev_column = pos_->column;
            if (*p_ == '\n') {
                ++pos_->line;
                pos_->column = 0;
            } else {
                ++pos_->column;
            }
        }
        ++p_;
        return *this;
    }
    CountingIter operator++(int) {
        auto c = *this;
        ++*this;
        return c;
    }
    bool operator==(const CountingIter& o) const { return p_ == o.p_; }
    bool operator!=(const CountingIter& o) const { return p_ != o.p_; }

private:
    const char* p_ = nullptr;
    TextPos* pos_ = nullptr;
};

// A value read from a JSON text with the place where each of its parts ended, by path
// ("" the root, "/agents/0/info", ...): numbers where their last digit was, objects and
// arrays after their closing bracket, other values after their last character.
struct PositionedJson {
    enum class Kind { Scalar, Object, Array };
    struct End {
        std::size_t line = 1, column = 0;
        Kind kind = Kind::Scalar;
    };
    Json value;
    std::map<std::string, End, std::less<>> ends;
    // After the whole text, trailing white space included.
    End text_end;

    const End* find(std::string_view path) const {
        auto it = ends.find(path);
        return it == ends.end() ? nullptr : &it->second;
    }
};

// Whether a key given twice in the object at `object_path` is refused.
using RepeatRule = std::function<bool(std::string_view object_path, std::string_view key)>;

// Reads `text`; refuses malformed JSON and repeats that `refuse_repeat` names, each with the
// line and column where it was found, and nesting deeper than kMaxJsonDepth.
Result<PositionedJson, std::string> read_positioned_json(std::string_view text, const RepeatRule& refuse_repeat);

}  // namespace vorn
