#pragma once
// Running programs inside a WSL distribution through wsl.exe: the command-line wrapper that
// reports the Linux pid, and the probes that start a distribution, look for a program in
// it and kill a process in it.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "error/app_error.hpp"
#include "wsl/path.hpp"

namespace vorn {

inline constexpr std::chrono::seconds WSL_PROBE_TIMEOUT{15};

struct WslCommand {
    std::string program;  // "wsl.exe"
    std::vector<std::string> args;
};

// wsl.exe -d <distro> --cd <folder> -- bash -lc "echo VORN_PID:$$; exec <program> '<arg>'..."
WslCommand wsl_wrap_command(const std::string& program, const std::vector<std::string>& args,
                            const std::string& linux_folder, const std::string& distro);

Task<AppResult<Unit>> ensure_distro_running(asio::thread_pool& pool, std::string distro,
                                            std::chrono::milliseconds limit = WSL_PROBE_TIMEOUT);
Task<AppResult<Unit>> check_cli_in_wsl(asio::thread_pool& pool, std::string program, std::string distro,
                                       std::chrono::milliseconds limit = WSL_PROBE_TIMEOUT);
// Never fails; the outcome is only logged.
Task<void> kill_in_wsl(asio::thread_pool& pool, std::string distro, std::uint32_t pid);

}  // namespace vorn
