#pragma once
// Endings that come without the interface: a signal, a window whose page is gone.
#include <chrono>

namespace vorn {

struct Core;

// Ends every agent's process tree, keeping their worktrees for a resume, as the interface does
// before it exits; waits at most `limit`.
void stop_agents_blocking(Core& core, std::chrono::milliseconds limit);

// The last step of every ending: the outside programs still running for background work
// (hooks, generations, titles, forge and git calls) are ended, their process trees with them,
// and nothing starts any more; then the runtime's threads are joined. Takes seconds at most,
// whatever was running.
void end_background_work(Core& core);

// The interface's answer to a signal is awaited this long before the program ends without it.
inline constexpr std::chrono::seconds kSignalGrace{10};

}  // namespace vorn
