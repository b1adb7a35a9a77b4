#pragma once
// Branch, status and history commands of a workspace.
#include "state/command.hpp"

namespace vorn::commands {

Task<CommandResult> list_branches(Context& ctx, Json args);
Task<CommandResult> get_branch_status(Context& ctx, Json args);
Task<CommandResult> get_branch_commits(Context& ctx, Json args);
Task<CommandResult> get_commit_files(Context& ctx, Json args);
Task<CommandResult> get_commit_file_diff(Context& ctx, Json args);

}  // namespace vorn::commands
