#pragma once
// Commands over the agent output registry.
#include "state/command.hpp"

namespace vorn::commands {

Task<CommandResult> get_agent_tail(Context& ctx, Args a);
Task<CommandResult> get_agent_buffer_stats(Context& ctx, Args a);
Task<CommandResult> set_selected_agent(Context& ctx, Args a);

}  // namespace vorn::commands
