#pragma once
// Large buffers filled once and then sent or parsed. A fresh page costs a trap on its first
// write, and on a virtual machine that trap can cost far more than filling the page (about
// 10 ms for 4 MiB where one call maps the same pages in under 1 ms). These map a large
// buffer's pages in one call instead; where the system cannot, they do nothing.
#include <cstddef>
#include <string>
#include <string_view>

namespace vorn {

// Below this, a buffer is left to fault in page by page.
inline constexpr std::size_t kMappedAheadBytes = 256 * 1024;

// Maps the pages wholly inside [p, p + n) for writing.
void map_for_writing(void* p, std::size_t n);

// s.reserve(capacity), with the unused room mapped when it is large.
void reserve_mapped(std::string& s, std::size_t capacity);

// s.append(bytes), growing by doubling through reserve_mapped: an output that grows to
// megabytes then costs a handful of mapping calls, not a trap per page per copy.
void append_mapped(std::string& s, std::string_view bytes);

}  // namespace vorn
