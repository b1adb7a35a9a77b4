#pragma once
// Keeping the workspace in step with its remote: push with upstream, pull, abort of a pull;
// and an agent's git status as its repository shows it now, rather than as it was last
// recorded: commits made or taken back in the agent's terminal, a merge completed, ended,
// reset away or amended by hand in the workspace.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/records.hpp"
#include "base/emitter.hpp"
#include "base/runtime.hpp"
#include "error/app_error.hpp"
#include "git_ops/merge.hpp"

namespace vorn {

struct PushOutcome {
    bool success = false;
    std::string remote;
    std::string branch;
    std::optional<std::string> error;  // git's trimmed error output when it failed
};

// What a pull did: nothing new, moved the branch ahead, made a merge commit, or replayed
// the local commits on top of what was fetched (on conflicts: which of the two stopped).
inline constexpr const char* kPullUpToDate = "up to date";
inline constexpr const char* kPullFastForward = "fast-forward";
inline constexpr const char* kPullMerge = "merge";
inline constexpr const char* kPullRebase = "rebase";

struct PullResult {
    bool success = false;
    std::optional<std::vector<ConflictInfo>> conflicts;
    std::optional<std::string> error;
    std::optional<std::string> outcome;  // one of the texts above
};

Json push_result_to_json(const PushOutcome& r);
Json pull_result_to_json(const PullResult& r);

// Pushes with "-u". A given remote must be one that "git remote" lists and a given branch
// a plausible branch name; without a branch, the checked-out one (a detached HEAD is refused).
// git's own refusal is an outcome, not an error.
Task<AppResult<PushOutcome>> push_with_upstream(Runtime& rt, std::filesystem::path folder,
                                                std::optional<std::string> remote, std::optional<std::string> branch);

// "pull --no-edit", as the user's pull settings say (pull.rebase, branch.<name>.rebase,
// pull.ff); with none of them a merge ("--no-rebase"). Never an editor. Refused (an error in
// the record, nothing touched) while the folder has an operation in progress.
Task<AppResult<PullResult>> pull_workspace(Runtime& rt, std::filesystem::path folder);

// Aborts the merge or rebase a pull left behind, and only such a one (MERGE_HEAD, or the
// rebase's onto commit, is what the pull fetched); with neither in progress git's own
// refusal is the error.
Task<AppResult<Unit>> abort_pull_merge(Runtime& rt, std::filesystem::path folder);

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
