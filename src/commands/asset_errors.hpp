#pragma once
// Which files a failed run in a worktree misses that the workspace has.
#include "state/command.hpp"

namespace vorn::commands {

Task<CommandResult> match_asset_errors(Context& ctx, Args a);

}  // namespace vorn::commands
