#pragma once
// Showing a file in the desktop's file manager, and leaving the application.
#include "state/command.hpp"

namespace vorn::commands {

Task<CommandResult> reveal_in_os(Context& ctx, Json args);
Task<CommandResult> reveal_workspace_in_os(Context& ctx, Json args);
Task<CommandResult> exit_app(Context& ctx, Json args);

}  // namespace vorn::commands
