#pragma once
// Bringing an agent's branch into the workspace: the merge routine every merge goes through,
// the merge abort, the automatic stash around a merge, and their records.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/emitter.hpp"
#include "base/runtime.hpp"
#include "error/app_error.hpp"
#include "git_ops/merge_journal.hpp"
#include "git_ops/repo.hpp"

namespace vorn {

struct MergeResult {
    bool success = false;
    std::optional<std::string> commit_hash;
    std::optional<std::vector<ConflictInfo>> conflicts;  // never an empty list
    std::optional<std::string> error;
    // Set when the workspace's own uncommitted edits are not back in place: where they are.
    std::optional<std::string> stash_warning;
    // The target branch's commit right before the merge (taken after switching to it);
    // empty when the routine ended before that. Not part of the record.
    std::string pre_merge_hash;
    // The commit the merge made (full hash); empty unless it succeeded. Not part of the record.
    std::string merge_commit;
    // Set when the merge switched the workspace to another branch: from which to which.
    std::optional<std::string> branch_note;
};

Json conflict_to_json(const ConflictInfo& c);
Json conflicts_to_json(const std::vector<ConflictInfo>& list);
// success, commit_hash, conflicts, error; then stash_warning only when set.
Json merge_result_to_json(const MergeResult& r);

inline constexpr const char* kAutoStashMessage = "vorn-auto-stash-for-merge";

// Stashes the workspace's edits when there are any. Answers the stash commit this call
// created, or nothing when git made no entry (nothing to save, or only untracked files):
// the stash ref is compared before and after, so an older entry of the user is never taken
// for ours.
Task<std::optional<std::string>> auto_stash(Runtime& rt, std::filesystem::path workspace);
// Pops exactly the given stash commit when it is still listed. Nothing on success; otherwise
// a text that tells the user where the edits are kept, and which files hold conflict markers
// when the edits met the merged work (those files are left unstaged, markers in place).
// Never fails.
Task<std::optional<std::string>> restore_auto_stash(Runtime& rt, std::filesystem::path workspace,
                                                    std::string stash_commit);

// Merges `branch` (a branch name, or a commit hash for a detached worktree) into `target`
// in the workspace, as a --no-ff merge commit or as one squashed commit. Refusals and
// conflicts are outcomes; only a git that cannot run, a vanished target or a failed checkout
// are errors. The workspace's own edits are stashed around the merge; after conflicts the
// stash is kept until the merge is aborted. A workspace with an operation of its own in
// progress is refused untouched; so is a worktree whose change list is not empty, and a
// detached HEAD holding commits that are on no branch. Every step is written to the
// workspace's merge journal under `agent_id` first.
Task<AppResult<MergeResult>> merge_worktree_branch(Runtime& rt, std::filesystem::path workspace, std::string target,
                                                   std::string branch, std::string message,
                                                   std::optional<std::filesystem::path> worktree, bool merge_commit,
                                                   std::string agent_id = {});

// The commits reachable from a detached HEAD that no branch holds, as "abc1234 subject"
// lines (at most a few, then a count); empty when HEAD is on a branch or holds none.
Task<std::vector<std::string>> commits_on_no_branch(Runtime& rt, std::filesystem::path repo);
// "Cannot {action}: the workspace is on a detached HEAD with commits that are on no branch
// (...); switching to {target} would leave them behind. ..."
std::string loose_commits_refusal(const std::string& action, const std::string& target,
                                  const std::vector<std::string>& loose);

// What became of the merge the workspace's journal names, judged from the repository.
struct MergeSettlement {
    enum class Kind {
        None,        // no merge of ours in progress
        Stopped,     // still stopped in conflicts, exactly as it was left
        Completed,   // it was committed (by a kill-cut run or the resolving agent)
        RolledBack,  // cut short before it was done: undone, the user's edits given back
        Ended,       // ended by someone else (say a reset by hand): the record was dropped
        Busy,        // another running process of this program is at it: left alone
    };
    Kind kind = Kind::None;
    JournalAction action = JournalAction::Merge;  // a merge, a file pick or a pull
    std::string agent_id;
    std::string pre_merge;            // Completed: the target's commit before the merge
    std::string merge_commit;         // Completed: the commit it made (full hash)
    std::string commit_short;         // Completed file pick: that commit as git abbreviates it
    std::optional<std::string> note;  // where the user's edits are, when not simply back
};

// Writes `entry` (a file pick or a pull) as the action in progress in the workspace's
// journal, after settling what an earlier run left there. An error text, with nothing
// written, when the journal cannot be written or holds another action that is not over: the
// action must not start then.
Task<std::optional<std::string>> journal_workspace_action(Runtime& rt, std::filesystem::path workspace,
                                                          MergeInFlight entry);
// The action is over: the journal no longer names it.
Task<void> end_workspace_action(Runtime& rt, std::filesystem::path workspace);

// Finishes or rolls back what the journal says was in progress (a merge, file pick or pull cut
// short by a kill or refused by git half way, a merge committed by the resolving agent or
// ended by hand) and gives the stash back; a merge still stopped in conflicts is left as it
// is, and so is the action of another running process of this program. Call with the
// workspace's lock held.
Task<MergeSettlement> settle_merge(Runtime& rt, std::filesystem::path workspace);

// The commit the last merge of `agent_id` into this workspace made, or "" when unknown.
Task<std::string> recorded_merge_commit(Runtime& rt, std::filesystem::path workspace, std::string agent_id);
Task<void> forget_merge_commit(Runtime& rt, std::filesystem::path workspace, std::string agent_id);
// The commit of the agent's last merge when the repository shows that merge still stands:
// recorded in the journal, still on the branch `target`, and the agent's worktree still at
// the commit it merged. Lets a restart see a merge that ended after the last saved record.
Task<std::optional<std::string>> journalled_merge_of(Runtime& rt, std::filesystem::path workspace, std::string agent_id,
                                                     std::filesystem::path worktree, std::string target);

// Ends the merge this program stopped here in conflicts: "merge --abort" for a merge commit,
// "reset --merge" for a squash merge (it leaves no MERGE_HEAD), however far the resolution
// of the merge's own files got. Refused, touching nothing, unless the workspace is still in
// exactly that merge: on the target, HEAD where the merge left it, MERGE_HEAD or the squash
// state present, and nothing staged that the merge did not bring. With `restore_stash`, the
// stash that merge made is popped afterwards; a note comes back when it could not be.
Task<AppResult<std::optional<std::string>>> abort_repo_merge(Runtime& rt, std::filesystem::path repo,
                                                             bool restore_stash = true);

// Whether the repository has MERGE_HEAD.
Task<bool> merge_head_exists(Runtime& rt, std::filesystem::path repo);

// The agent whose merge the workspace's journal records as stopped in conflicts, or "".
Task<std::string> stopped_merge_agent(Runtime& rt, std::filesystem::path workspace);

}  // namespace vorn
