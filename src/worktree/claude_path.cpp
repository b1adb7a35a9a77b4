/*
 * Recognises paths below .claude by plain prefix; the bare name ".claude" gives false.
 */
#include "worktree/claude_path.hpp"

namespace vorn {

bool is_claude_path(std::string_view rel) { return rel.starts_with(".claude/") || rel.starts_with(".claude\\"); }

}  // namespace vorn
