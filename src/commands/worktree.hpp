#pragma once
// Commands of the worktree-setup hook: describe it, look up and save the user's consent,
// and run it.
#include "state/command.hpp"

namespace vorn::commands {

Task<CommandResult> describe_asset_hook(Context& ctx, Args a);
Task<CommandResult> lookup_hook_consent(Context& ctx, Args a);
Task<CommandResult> save_hook_consent(Context& ctx, Args a);
Task<CommandResult> execute_asset_hook(Context& ctx, Args a);

}  // namespace vorn::commands
