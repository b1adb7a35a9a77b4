#pragma once
// Commands of the crash guard: copy the installation aside before an update, and report a
// rollback once after it happened.
#include "state/command.hpp"

namespace vorn::commands {

Task<CommandResult> backup_current_version(Context& ctx, Args a);
Task<CommandResult> get_rollback_info(Context& ctx, Args a);

}  // namespace vorn::commands
