#pragma once
// Commands over the agent output registry.
#include "state/command.hpp"

namespace vorn::commands {

Task<CommandResult> get_agent_tail(Context& ctx, Json args);
Task<CommandResult> get_agent_buffer_stats(Context& ctx, Json args);
Task<CommandResult> set_selected_agent(Context& ctx, Json args);

}  // namespace vorn::commands
