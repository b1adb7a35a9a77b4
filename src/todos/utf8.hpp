#pragma once
// Fast UTF-8 checks for file contents.
#include <string_view>

namespace vorn {

// True when every byte sequence is well-formed UTF-8 (no overlongs, surrogates or values
// above U+10FFFF).
bool utf8_well_formed(std::string_view s);

// Length of a trailing sequence that is incomplete but could still become valid (0-3);
// used to check the first block of a file that is read in two parts.
std::size_t incomplete_utf8_tail(std::string_view s);

}  // namespace vorn
