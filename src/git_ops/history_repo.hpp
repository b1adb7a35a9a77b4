#pragma once
// Checks of the hashes and branch names the interface sends, and a fetch that can neither
// prompt nor outlast its limit. The remote and main-line lookups are repo.hpp's.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "error/app_error.hpp"
#include "git_ops/repo.hpp"

namespace vorn::history {

// The one check of commit hashes, under the name the history code uses.
using vorn::validate_commit_hash;

// A branch name from the interface, checked before it reaches git's command line: no
// leading "-", nothing git's ref format refuses. InvalidPath "Invalid branch name: {}".
AppResult<Unit> validate_branch_name(std::string_view name);

inline constexpr std::chrono::seconds kFetchTimeLimit{30};

// "git fetch --quiet" that can neither ask for credentials (no terminal prompt, no askpass
// program, ssh in batch mode, credential helpers told not to interact) nor run past its
// limit, so it cannot hold a repository lock for long. Answers whether it succeeded.
Task<bool> fetch_quietly(Runtime& rt, std::filesystem::path repo, std::chrono::milliseconds limit = kFetchTimeLimit);

}  // namespace vorn::history
