#pragma once
// The memory of this process and of the web view's helper processes.
#include "state/command.hpp"

namespace vorn::commands {

Task<CommandResult> get_process_metrics(Context& ctx, Args a);

}  // namespace vorn::commands
