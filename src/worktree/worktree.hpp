#pragma once
// An agent's own git worktree and branch: making it (with its animal-named folder and the
// .vorn/ exclude entry) and removing it again with its links and branches.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// Whether the workspace's worktrees folder may hold (and be searched for) this program's
// worktrees: .worktrees and .worktrees/vorn are real folders of this user (never links, also
// not to folders), or absent, and git tracks nothing at or below .worktrees, so that no
// repository can lead the program's folders elsewhere. With `create`, the missing ones are
// made here, one component at a time, and checked again. PathEscape or InvalidPath otherwise.
Task<AppResult<Unit>> check_worktrees_folder(Runtime& rt, std::filesystem::path workspace, bool create);

// The folders git has registered as worktrees of the workspace's repository on this
// program's branches ("vorn/..."), with their branches; none when git cannot tell. Keys are
// the paths as git records them (canonical for a native repository).
Task<std::optional<std::vector<std::pair<std::filesystem::path, std::string>>>> registered_agent_worktrees(
    Runtime& rt, std::filesystem::path workspace, std::optional<WslPath> wsl);

// For a worktree in the .worktrees/vorn layout: the two folders above it and the worktree
// itself are real folders, not links. Outside the layout: the worktree itself is not a link.
bool worktree_folders_are_plain(const std::filesystem::path& worktree);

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
