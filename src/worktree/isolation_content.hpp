#pragma once
// Telling the agent's own edits of an instruction file apart from what the program wrote
// into it to keep the agent in its worktree: the marked block, a file made of the bare
// notice, and the settings merged into .claude/settings.local.json.
#include <vector>
#include <optional>
#include <string>
#include <string_view>

namespace vorn {

// The worktree-relative paths the program may have written instructions into.
bool is_isolation_path(std::string_view rel);
const std::vector<std::string_view>& isolation_paths();

// The file's content as the agent left it, without what the program added. `present` is
// the file in the worktree, `head` its content at HEAD (none: not tracked there). Answers
// nothing when the agent changed nothing in it (the path stays as HEAD has it, or stays
// out when HEAD lacks it), else the content to commit.
std::optional<std::string> agent_content(std::string_view rel, std::string_view present,
                                         const std::optional<std::string>& head);

}  // namespace vorn
