#pragma once
// Showing a file in the desktop's file manager, and leaving the application.
#include "state/command.hpp"

namespace vorn::commands {

Task<CommandResult> reveal_in_os(Context& ctx, Args a);
Task<CommandResult> reveal_workspace_in_os(Context& ctx, Args a);
Task<CommandResult> exit_app(Context& ctx, Args a);

}  // namespace vorn::commands
