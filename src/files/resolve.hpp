#pragma once
// Turning a path the interface sends (relative to an agent's worktree) into a folder path
// that cannot leave the worktree, checked by text alone without touching the disk.
#include <filesystem>
#include <string>

#include "error/app_error.hpp"

namespace vorn {

// root joined with the components of rel: "." is skipped, ".." drops the last component
// added so far. PathEscape for an empty or absolute rel, a ".." with nothing left to drop,
// or a result that does not start with root.
AppResult<std::filesystem::path> resolve_in_worktree(const std::filesystem::path& root, const std::string& rel);

}  // namespace vorn
