#pragma once
// The run panel: a folder's runnable scripts and whether a local port is free.
#include "state/command.hpp"

namespace vorn::commands {

Task<CommandResult> detect_project(Context& ctx, Json args);
Task<CommandResult> check_port(Context& ctx, Json args);

}  // namespace vorn::commands
