#pragma once
// Starting a program that outlives this process: its own session, no terminal, output
// discarded, and nothing of ours inherited but the one descriptor given as its stdin.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace vorn::platform {

// `program` is a path (no PATH lookup). `stdin_fd` < 0: stdin is /dev/null. Returns the
// child's pid (the caller may reap it) or the errno of the failed start.
Result<pid_t, int> spawn_session_leader(const std::filesystem::path& program, const std::vector<std::string>& args,
                                        int stdin_fd);

// A pipe whose both ends are close-on-exec; {read, write}, or the errno.
Result<std::pair<int, int>, int> cloexec_pipe();

}  // namespace vorn::platform
