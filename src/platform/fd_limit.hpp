#pragma once
// The limit on open file descriptors. The usual soft limit (1,024) is far below the hard
// one, and every connection, pipe, pseudo-terminal and watch takes a descriptor.
#include <cstdint>

namespace vorn {

// Raises the soft limit to the hard one; the soft limit in force afterwards.
std::uint64_t raise_open_file_limit();
// The soft limit in force.
std::uint64_t open_file_limit();
// In a forked child before exec: puts back the soft limit the program started with, so the
// user's programs (which may still use select(), capped at 1,024) do not inherit ours.
// Async-signal-safe; nothing when the limit was never raised.
void restore_inherited_open_file_limit() noexcept;

}  // namespace vorn
