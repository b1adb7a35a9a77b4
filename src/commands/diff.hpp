#pragma once
// Diff commands: an agent's uncommitted or committed changes, every agent's at once, one
// file's diff, and a workspace branch against its remote-tracking branch.
#include <filesystem>
#include <optional>
#include <string>

#include "state/command.hpp"

namespace vorn::commands {

// What the diff and file commands copy from an agent under the agent-list lock.
struct AgentPaths {
    std::optional<std::filesystem::path> worktree;
    std::optional<std::filesystem::path> workspace;
    std::optional<std::string> source_branch;
};
// "Agent {} not found" when neither a live agent nor a kept record has the id. The locks are
// released on return.
Task<Result<AgentPaths, std::string>> agent_paths(Context& ctx, const std::string& agent_id);

Task<CommandResult> get_diff(Context& ctx, Args a);
Task<CommandResult> get_branch_diff(Context& ctx, Args a);
Task<CommandResult> get_unified_diff(Context& ctx, Args a);
Task<CommandResult> get_file_diff(Context& ctx, Args a);
Task<CommandResult> get_workspace_branch_diff(Context& ctx, Args a);
Task<CommandResult> get_workspace_branch_file_diff(Context& ctx, Args a);

}  // namespace vorn::commands
