#pragma once
// Agent worktrees and branches left behind by agents that are gone: keep those that hold
// work (reported as recoverable), remove the rest, and remove one on the user's request.
#include <cstdint>
#include <string>
#include <vector>

#include "state/command.hpp"

namespace vorn::commands {

struct RecoverableWorktree {
    std::string worktree_path;
    std::string workspace_path;
    std::string animal_slug;
    std::optional<std::string> branch;
    std::int64_t last_activity = 0;
    bool has_uncommitted = false;
    bool has_unmerged_commits = false;
    std::uint32_t insertions = 0;
    std::uint32_t deletions = 0;
};

struct CleanupResult {
    std::uint32_t deleted_count = 0;
    std::vector<RecoverableWorktree> recoverable;
};

Json to_json(const CleanupResult& r);

Task<CommandResult> cleanup_orphan_worktrees(Context& ctx, Args a);
Task<CommandResult> cleanup_single_orphan_worktree(Context& ctx, Args a);

}  // namespace vorn::commands
