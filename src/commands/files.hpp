#pragma once
// File browser commands: listing a worktree or workspace, reading one file.
#include "state/command.hpp"

namespace vorn::commands {

Task<CommandResult> list_worktree_files(Context& ctx, Args a);
Task<CommandResult> list_workspace_files(Context& ctx, Args a);
Task<CommandResult> read_file(Context& ctx, Args a);
Task<CommandResult> read_workspace_file(Context& ctx, Args a);

}  // namespace vorn::commands
