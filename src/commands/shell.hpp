#pragma once
// Shell terminals: start, type into, resize and close them.
#include "state/command.hpp"

namespace vorn::commands {

Task<CommandResult> spawn_shell(Context& ctx, Json args);
Task<CommandResult> write_shell(Context& ctx, Json args);
std::optional<CommandResult> write_shell_now(Context& ctx, const Json& args);
Task<CommandResult> resize_shell(Context& ctx, Json args);
Task<CommandResult> kill_shell(Context& ctx, Json args);

}  // namespace vorn::commands
