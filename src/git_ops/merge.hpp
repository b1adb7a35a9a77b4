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
// a text that tells the user where the edits are kept. Never fails.
Task<std::optional<std::string>> restore_auto_stash(Runtime& rt, std::filesystem::path workspace,
                                                    std::string stash_commit);

// Stashes of merges that stopped in conflicts, restored when that merge is aborted.
void remember_conflict_stash(const std::filesystem::path& workspace, std::string stash_commit);
std::optional<std::string> take_conflict_stash(const std::filesystem::path& workspace);

// Merges `branch` (a branch name, or a commit hash for a detached worktree) into `target`
// in the workspace, as a --no-ff merge commit or as one squashed commit. Refusals and
// conflicts are outcomes; only a git that cannot run, a vanished target or a failed checkout
// are errors. The workspace's own edits are stashed around the merge; after conflicts the
// stash is kept until the merge is aborted. A workspace with an operation of its own in
// progress is refused untouched; so is a worktree whose change list is not empty.
Task<AppResult<MergeResult>> merge_worktree_branch(Runtime& rt, std::filesystem::path workspace, std::string target,
                                                   std::string branch, std::string message,
                                                   std::optional<std::filesystem::path> worktree, bool merge_commit);

// Ends a merge in progress: "merge --abort" when MERGE_HEAD exists, else "reset --merge"
// for a squash merge (it leaves no MERGE_HEAD): one with conflicted entries, or the one
// this program stopped here, however far its resolution got. With `restore_stash`, the stash that the stopped
// merge of this workspace made is popped afterwards; a note comes back when it could not be.
Task<AppResult<std::optional<std::string>>> abort_repo_merge(Runtime& rt, std::filesystem::path repo,
                                                             bool restore_stash = true);

// Whether the repository has MERGE_HEAD.
Task<bool> merge_head_exists(Runtime& rt, std::filesystem::path repo);

// Whether the operation stopped in the workspace is this program's merge of `branch`: a
// squash merge it recorded as stopped there, or a merge whose MERGE_HEAD is that branch's
// tip. The user's own merge, rebase or cherry-pick is not.
Task<bool> stopped_merge_is_ours(Runtime& rt, std::filesystem::path workspace, std::optional<std::string> branch);

}  // namespace vorn
