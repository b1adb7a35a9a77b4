#pragma once
// Lenient decoding of program output and file names, and trimming of surrounding white space.
#include <cstddef>
#include <string>
#include <string_view>

namespace vorn {

// Bytes as UTF-8 text: each maximal ill-formed subsequence becomes one U+FFFD, so the same
// bytes always give the same text and valid input passes through unchanged.
std::string utf8_lossy(std::string_view bytes);
// Whether the bytes are well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool utf8_valid(std::string_view bytes);
// Length (0-3) of a trailing sequence that is cut off but could still become valid, as at
// the end of a chunk of terminal output or of the first block of a file.
std::size_t utf8_incomplete_tail(std::string_view bytes);
// Length of the well-formed sequence that starts at bytes[i], or 0 when it is ill-formed;
// `ill_formed` then receives the length of its maximal ill-formed prefix (one U+FFFD).
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i, std::size_t& ill_formed);
inline constexpr std::string_view kUtf8Replacement = "\xEF\xBF\xBD";

// Editors on some systems start UTF-8 files with a byte-order mark; git and readers of
// text skip it. The text without a leading mark.
inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
inline std::string_view strip_utf8_bom(std::string_view text) {
    return text.starts_with(kUtf8Bom) ? text.substr(kUtf8Bom.size()) : text;
}

// ASCII letters lowered, every other byte kept: for matching program output and names.
std::string ascii_lower(std::string_view s);

// Removes leading and trailing Unicode White_Space (not only ASCII). Input must be UTF-8.
std::string_view trim_whitespace(std::string_view text);

// The text in double quotes with quotes, backslashes and control characters escaped, as
// debug forms and log lines show values.
std::string debug_quoted(std::string_view text);

// Error texts and log lines quote caller values: a 10 MB path must not come back as a 10 MB
// error. Quoted values are cut to kMaxQuotedBytes, whole error texts to kMaxErrorTextBytes.
inline constexpr std::size_t kMaxQuotedBytes = 300;
inline constexpr std::size_t kMaxErrorTextBytes = 1024;
// At most `max` bytes of the text, cut at a character boundary; a cut is marked with the
// number of bytes left out.
std::string clip_text(std::string_view text, std::size_t max = kMaxQuotedBytes);

}  // namespace vorn
