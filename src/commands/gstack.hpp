#pragma once
// Read-only access to the records the outside review tool gstack keeps below the home folder.
#include <string>
#include <string_view>

#include "state/command.hpp"

namespace vorn::commands {

Task<CommandResult> resolve_gstack_slug(Context& ctx, Args a);
Task<CommandResult> read_gstack_reviews(Context& ctx, Args a);
Task<CommandResult> read_gstack_timeline(Context& ctx, Args a);
Task<CommandResult> check_gstack_installed(Context& ctx, Args a);

// Keeps ASCII letters, digits, "-", "." and "_".
std::string sanitize_gstack_component(std::string_view text);
// The slug cache's file name for a workspace path.
std::string gstack_slug_cache_key(std::string_view workspace);
// The slug for a remote address; empty when nothing usable is left.
std::string gstack_slug_from_remote(std::string_view address);

}  // namespace vorn::commands
