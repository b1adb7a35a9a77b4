#pragma once
// Commands of the worktree-setup hook: describe it, look up and save the user's consent,
// and run it.
#include "state/command.hpp"

namespace vorn::commands {

Task<CommandResult> describe_asset_hook(Context& ctx, Json args);
Task<CommandResult> lookup_hook_consent(Context& ctx, Json args);
Task<CommandResult> save_hook_consent(Context& ctx, Json args);
Task<CommandResult> execute_asset_hook(Context& ctx, Json args);

}  // namespace vorn::commands
