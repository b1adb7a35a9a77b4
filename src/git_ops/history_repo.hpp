#pragma once
// Repository facts the history and diff commands need: the remote to compare with, the
// main line, and checks of the hashes and branch names the interface sends. Kept in
// their own namespace so they cannot clash with the workspace operations' versions.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/runtime.hpp"
#include "error/app_error.hpp"

namespace vorn::history {

// "origin" when listed, else the first remote; NoRemote "No remote configured for this
// repository" when there is none; git's failure otherwise.
Task<AppResult<std::string>> default_remote(Runtime& rt, std::filesystem::path repo);
// The remote's HEAD, else its main or master, else (no remote) the first local one of
// main, master, trunk, develop; "main" when nothing is found. Never fails.
Task<std::string> default_branch(Runtime& rt, std::filesystem::path repo);

// 4 to 40 ASCII hex digits; InvalidPath "Invalid commit hash: {}" otherwise.
AppResult<Unit> validate_commit_hash(std::string_view hash);
// A branch name from the interface, checked before it reaches git's command line: no
// leading "-", nothing git's ref format refuses. InvalidPath "Invalid branch name: {}".
AppResult<Unit> validate_branch_name(std::string_view name);

inline constexpr std::chrono::seconds kFetchTimeLimit{30};

// "git fetch --quiet" that can neither ask for credentials (no terminal prompt, no askpass
// program, ssh in batch mode, credential helpers told not to interact) nor run past its
// limit, so it cannot hold a repository lock for long. Answers whether it succeeded.
Task<bool> fetch_quietly(Runtime& rt, std::filesystem::path repo, std::chrono::milliseconds limit = kFetchTimeLimit);

}  // namespace vorn::history
