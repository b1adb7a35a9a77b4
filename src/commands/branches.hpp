#pragma once
// Branch, status and history commands of a workspace.
#include "state/command.hpp"

namespace vorn::commands {

Task<CommandResult> list_branches(Context& ctx, Args a);
Task<CommandResult> get_branch_status(Context& ctx, Args a);
Task<CommandResult> get_branch_commits(Context& ctx, Args a);
Task<CommandResult> get_commit_files(Context& ctx, Args a);
Task<CommandResult> get_commit_file_diff(Context& ctx, Args a);

}  // namespace vorn::commands
