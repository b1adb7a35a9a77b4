#pragma once
// git with its output kept as raw bytes. The shared runners decode and trim their output,
// which is right for messages but not for NUL-separated path lists, where the first name
// may start with a blank and a name need not be valid UTF-8. Same environment and flags
// as the runners (LC_ALL=C, no terminal prompt, core.quotePath=false), native or through
// wsl.exe for a WSL folder, with an optional time limit.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/runtime.hpp"
#include "error/app_error.hpp"
#include "platform/process.hpp"

namespace vorn {

struct GitRawRun {
    std::filesystem::path folder;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;  // on top of the fixed ones
    std::optional<std::chrono::milliseconds> time_limit;
};

// The process outcome, or the start failure with the runners' texts ("git not found in
// PATH", "Failed to run git: {}", WslNotInstalled, "Failed to run git via WSL: {}").
Task<AppResult<ProcessOutput>> run_git_raw(Runtime& rt, GitRawRun run);

// Splits NUL-terminated records; empty pieces are dropped.
std::vector<std::string_view> split_nul(std::string_view bytes);

}  // namespace vorn
