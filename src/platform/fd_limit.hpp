#pragma once
// The limit on open file descriptors. The usual soft limit (1,024) is far below the hard
// one, and every connection, pipe, pseudo-terminal and watch takes a descriptor.
#include <cstdint>

namespace vorn {

// Raises the soft limit to the hard one; the soft limit in force afterwards.
std::uint64_t raise_open_file_limit();
// The soft limit in force.
std::uint64_t open_file_limit();

}  // namespace vorn
