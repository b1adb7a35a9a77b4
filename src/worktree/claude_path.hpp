#pragma once
// Files below a worktree's top-level .claude folder are the agent's own isolation files,
// never part of its changes.
#include <string_view>

namespace vorn {

// True when the relative path starts with ".claude/" or ".claude\" (case-sensitive); a
// ".claude" folder deeper down does not count.
bool is_claude_path(std::string_view rel);

}  // namespace vorn
