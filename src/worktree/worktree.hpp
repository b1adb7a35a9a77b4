#pragma once
// An agent's own git worktree and branch: making it (with its animal-named folder and the
// .vorn/ exclude entry) and removing it again with its links and branches.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/runtime.hpp"
#include "error/app_error.hpp"
#include "wsl/path.hpp"

namespace vorn {

class WorktreeClaim;

struct CreatedWorktree {
    std::filesystem::path path;
    std::string branch;  // "vorn/<branch name>"
    // Keeps orphan cleanup away from the folder; hold it until the agent is registered.
    std::shared_ptr<WorktreeClaim> claim;
    // The workspace's branch when the worktree was made (`HEAD` when detached), if git said.
    std::optional<std::string> source_head;
};

// workspace/.worktrees/vorn
std::filesystem::path worktrees_parent(const std::filesystem::path& workspace);

// A requested folder name is used only when it is one plain component ([a-z0-9-]) whose
// folder is free; otherwise a name is chosen.
Task<AppResult<CreatedWorktree>> create_worktree(Runtime& rt, std::filesystem::path workspace, std::string branch_name,
                                                 std::filesystem::path data_dir, std::optional<WslPath> wsl,
                                                 std::optional<std::string> start_point,
                                                 std::optional<std::string> requested_name);

// Like create_worktree, but checks out the existing branch "vorn/<branch name>" (a resumed
// agent's branch that still holds its work) instead of making a new one.
Task<AppResult<CreatedWorktree>> attach_worktree(Runtime& rt, std::filesystem::path workspace, std::string branch_name,
                                                 std::filesystem::path data_dir, std::optional<WslPath> wsl,
                                                 std::optional<std::string> requested_name);

// The checkout's own git folder (a linked worktree's folder under the shared one), or none.
std::optional<std::filesystem::path> own_git_dir(const std::filesystem::path& workspace);
// The repository's shared git folder (where info/exclude lives), or none.
std::optional<std::filesystem::path> common_git_dir(const std::filesystem::path& workspace);
// Adds ".vorn/" to the common git folder's info/exclude once; failures are logged.
void ensure_vorn_excluded(const std::filesystem::path& workspace);

Task<AppResult<Unit>> remove_worktree(Runtime& rt, std::filesystem::path worktree);
Task<AppResult<Unit>> delete_local_branch(Runtime& rt, std::filesystem::path repo, std::string branch);
// Never fails; deletes the branch on "origin" only when it is there.
Task<void> delete_remote_branch(Runtime& rt, std::filesystem::path repo, std::string branch);

}  // namespace vorn
