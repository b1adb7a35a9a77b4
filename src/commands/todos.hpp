#pragma once
// The TODO commands: TODOS.md listing and edits, promotion to an issue, the inline scan.
#include "state/command.hpp"

namespace vorn::commands {

Task<CommandResult> list_todos(Context& ctx, Args a);
Task<CommandResult> create_todo(Context& ctx, Args a);
Task<CommandResult> resolve_todo(Context& ctx, Args a);
Task<CommandResult> promote_todo_to_issue(Context& ctx, Args a);
Task<CommandResult> list_inline_todos(Context& ctx, Args a);

}  // namespace vorn::commands
