#pragma once
// Shell terminals: start, type into, resize and close them.
#include "state/command.hpp"

namespace vorn::commands {

Task<CommandResult> spawn_shell(Context& ctx, Args a);
Task<CommandResult> write_shell(Context& ctx, Args a);
std::optional<CommandResult> write_shell_now(Context& ctx, const Args& a);
Task<CommandResult> resize_shell(Context& ctx, Args a);
Task<CommandResult> kill_shell(Context& ctx, Args a);

}  // namespace vorn::commands
