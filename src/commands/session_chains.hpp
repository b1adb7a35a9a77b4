#pragma once
// The saved session's commands and agent chains (their commands and the task that starts
// successors when a predecessor's output ends).
#include "state/context.hpp"
#include "state/command.hpp"

namespace vorn::commands {

Task<CommandResult> persist_session(Context& ctx, Args a);
Task<CommandResult> restore_session(Context& ctx, Args a);
Task<CommandResult> clear_session(Context& ctx, Args a);
Task<CommandResult> define_chain(Context& ctx, Args a);
Task<CommandResult> get_chains(Context& ctx, Args a);

// Runs until the agent-exit channel closes, one notice at a time.
Task<void> chain_trigger_task(Context& ctx);

}  // namespace vorn::commands
