#pragma once
// Lenient decoding of program output and file names, and trimming of surrounding white space.
#include <string>
#include <string_view>

namespace vorn {

// Bytes as UTF-8 text: each maximal ill-formed subsequence becomes one U+FFFD, so the same
// bytes always give the same text and valid input passes through unchanged.
std::string utf8_lossy(std::string_view bytes);

// Removes leading and trailing Unicode White_Space (not only ASCII). Input must be UTF-8.
std::string_view trim_whitespace(std::string_view text);

}  // namespace vorn
