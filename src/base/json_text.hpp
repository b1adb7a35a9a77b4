#pragma once
// Position tracking for JSON texts read with a SAX handler, so that readers can say where a
// problem is.
#include <cstddef>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include "base/emitter.hpp"
#include "base/result.hpp"

namespace vorn {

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

inline constexpr std::size_t kMaxPositionedDepth = 256;

// Reads `text`; refuses malformed JSON, repeats that `refuse_repeat` names and nesting deeper
// than kMaxPositionedDepth, each with the line and column where it was found.
Result<PositionedJson, std::string> read_positioned_json(std::string_view text, const RepeatRule& refuse_repeat);

}  // namespace vorn
