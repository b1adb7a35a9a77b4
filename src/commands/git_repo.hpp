#pragma once
// Commands that ask for a repository's main branch, tell whether a folder is a repository
// with a commit, and make a folder one.
#include "state/command.hpp"

namespace vorn::commands {

Task<CommandResult> get_default_branch(Context& ctx, Args a);
Task<CommandResult> check_git_repo(Context& ctx, Args a);
Task<CommandResult> init_git_repo(Context& ctx, Args a);

}  // namespace vorn::commands
