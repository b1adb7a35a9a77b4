#pragma once
// Ending a whole process tree, including descendants that left the process group or the
// session. Plain POSIX and /proc only: the pseudo-terminal guard links this file too.
#include <sys/types.h>

#include <vector>

namespace vorn::platform {

// Direct children of a process, from /proc/<pid>/task/*/children.
std::vector<pid_t> children_of(pid_t pid);

// Stops every descendant of `root` with SIGSTOP, parents before their children, so that
// nobody can reap (and free the pid of) a process between our listing and our signal.
// Returns the stopped descendants (not `root`).
std::vector<pid_t> stop_descendants(pid_t root);

// Ends `root`, its process group and every descendant: the root and its descendants are
// stopped first, then killed. `root` must be an unreaped child of the caller (or the caller).
// Returns 0, or the errno of signalling the root (ESRCH when it has already gone).
int kill_process_tree(pid_t root);

}  // namespace vorn::platform
