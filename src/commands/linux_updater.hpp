#pragma once
// The Linux package updater's commands. Packages are not offered for this build, so the
// answers are fixed.
#include "state/command.hpp"

namespace vorn::commands {

Task<CommandResult> get_linux_install_type(Context& ctx, Json args);
Task<CommandResult> download_linux_package(Context& ctx, Json args);
Task<CommandResult> install_linux_package(Context& ctx, Json args);

}  // namespace vorn::commands
