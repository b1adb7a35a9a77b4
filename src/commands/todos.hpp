#pragma once
// The TODO commands: TODOS.md listing and edits, promotion to an issue, the inline scan.
#include "state/command.hpp"

namespace vorn::commands {

Task<CommandResult> list_todos(Context& ctx, Json args);
Task<CommandResult> create_todo(Context& ctx, Json args);
Task<CommandResult> resolve_todo(Context& ctx, Json args);
Task<CommandResult> promote_todo_to_issue(Context& ctx, Json args);
Task<CommandResult> list_inline_todos(Context& ctx, Json args);

}  // namespace vorn::commands
