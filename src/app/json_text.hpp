#pragma once
// Position tracking for JSON texts read with a SAX handler, so that readers can say where a
// problem is.
#include <cstddef>
#include <iterator>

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

}  // namespace vorn
