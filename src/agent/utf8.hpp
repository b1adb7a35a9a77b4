#pragma once
// UTF-8 helpers for terminal output, which arrives in arbitrary byte chunks.
#include <cstddef>
#include <string>
#include <string_view>

namespace vorn::utf8 {

// True when the bytes are well-formed UTF-8.
bool valid(std::string_view bytes);

// Decodes leniently: every maximal invalid subpart becomes U+FFFD.
std::string lossy(std::string_view bytes);

// Length of an incomplete but so far well-formed multi-byte sequence at the end of the
// bytes (0..3); such a tail may be completed by the next chunk.
std::size_t incomplete_tail(std::string_view bytes);

}  // namespace vorn::utf8
