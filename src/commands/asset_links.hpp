#pragma once
// Asset links of one worktree after it exists: link one more path, list the linked paths,
// turn a linked file into a copy, and watch for writes through the links.
#include "state/command.hpp"

namespace vorn::commands {

Task<CommandResult> install_asset_link(Context& ctx, Json args);
Task<CommandResult> get_tracked_symlinks(Context& ctx, Json args);
Task<CommandResult> convert_link_to_copy(Context& ctx, Json args);
Task<CommandResult> start_write_watcher(Context& ctx, Json args);
Task<CommandResult> stop_write_watcher(Context& ctx, Json args);

}  // namespace vorn::commands
