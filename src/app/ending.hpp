#pragma once
// Endings that come without the interface: a signal, a window whose page is gone.
#include <chrono>

namespace vorn {

struct Core;

// Ends every agent's process tree, keeping their worktrees for a resume, as the interface does
// before it exits; waits at most `limit`.
void stop_agents_blocking(Core& core, std::chrono::milliseconds limit);

// The interface's answer to a signal is awaited this long before the program ends without it.
inline constexpr std::chrono::seconds kSignalGrace{10};

}  // namespace vorn
