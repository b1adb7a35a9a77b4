#pragma once
// An agent's git status as its repository shows it now, rather than as it was last recorded:
// commits made or taken back in the agent's terminal, a merge completed, ended, reset away or
// amended by hand in the workspace.
#include <filesystem>
#include <optional>
#include <string>

#include "agent/records.hpp"
#include "base/runtime.hpp"

namespace vorn {

// What is known of the agent for the question.
struct AgentGitView {
    std::string id;
    std::filesystem::path workspace, worktree;
    std::string source;  // the branch its work merges into
    GitStatus status = GitStatus::None;
    std::optional<std::string> commit_hash;
    std::optional<std::string> post_merge_worktree_hash;
};

// The git fields the repository calls for.
struct AgentGitState {
    GitStatus status = GitStatus::None;
    std::optional<std::string> commit_hash;
    // Merged: the merge that stands (its commit, the target's commit before it, the agent's
    // commit it took in); for any other status the merge record is cleared.
    std::string merge_commit, pre_merge, merged_head;
};

// Nothing when the repository cannot tell (folders gone, the source branch unknown, a status
// this does not judge: a pull request's, or a merge still stopped in conflicts, which
// settle_merge judges). Reads only; call with the workspace's lock held (read side).
Task<std::optional<AgentGitState>> agent_git_state(Runtime& rt, AgentGitView view);

// The commit that stands for the recorded merge commit `made` on `target`: `made` itself while
// the branch still holds it, else the commit that replaced it by "commit --amend" (as the
// branch's reflog shows) with the same parents, while the branch holds that one. "" when
// neither stands.
Task<std::string> standing_merge_commit(Runtime& rt, std::filesystem::path workspace, std::string made,
                                        std::string target);

}  // namespace vorn
