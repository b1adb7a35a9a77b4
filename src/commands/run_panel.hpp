#pragma once
// The run panel: a folder's runnable scripts and whether a local port is free.
#include "state/command.hpp"

namespace vorn::commands {

Task<CommandResult> detect_project(Context& ctx, Args a);
Task<CommandResult> check_port(Context& ctx, Args a);

}  // namespace vorn::commands
