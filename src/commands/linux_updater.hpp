#pragma once
// The Linux package updater's commands. Packages are not offered for this build, so the
// answers are fixed.
#include "state/command.hpp"

namespace vorn::commands {

Task<CommandResult> get_linux_install_type(Context& ctx, Args a);
Task<CommandResult> download_linux_package(Context& ctx, Args a);
Task<CommandResult> install_linux_package(Context& ctx, Args a);

}  // namespace vorn::commands
