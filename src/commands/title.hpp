#pragma once
// A short sidebar title for an agent, inferred in the background from the user's messages.
#include "state/command.hpp"

namespace vorn::commands {

Task<CommandResult> infer_title(Context& ctx, Args a);

}  // namespace vorn::commands
