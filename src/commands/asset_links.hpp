#pragma once
// Asset links of one worktree after it exists: link one more path, list the linked paths,
// turn a linked file into a copy, and watch for writes through the links.
#include "state/command.hpp"

namespace vorn::commands {

Task<CommandResult> install_asset_link(Context& ctx, Args a);
Task<CommandResult> get_tracked_symlinks(Context& ctx, Args a);
Task<CommandResult> convert_link_to_copy(Context& ctx, Args a);
Task<CommandResult> start_write_watcher(Context& ctx, Args a);
Task<CommandResult> stop_write_watcher(Context& ctx, Args a);

}  // namespace vorn::commands
