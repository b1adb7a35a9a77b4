#pragma once
// Commits of an agent's work: in its own worktree, picked file by file into the workspace,
// and the undo of the last one.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/emitter.hpp"
#include "base/runtime.hpp"
#include "error/app_error.hpp"
#include "platform/atomic_file.hpp"

namespace vorn {

struct CommitResult {
    std::string hash;     // abbreviated
    std::string message;  // as used
    std::uint32_t files_changed = 0;
};

Json commit_result_to_json(const CommitResult& r);

// "Agent changes (N files)", an empty line, then the first ten staged names.
std::string generated_commit_message(const std::string& cached_stat, const std::string& cached_names);

// Commits what the worktree's change list shows (uncommitted_changes): instruction files
// only for the agent's own part of them. With `files`, only those of the list. Whatever
// else the worktree's index holds stays as it was. NothingToCommit when nothing is left.
// An empty or absent message is generated from what is committed. Holds the worktree's
// index lock throughout (GitLocked, before anything is done, when another git holds it),
// hands paths to git as NUL-separated bytes, and replaces the index in one rename; what a
// kill left behind is mended first.
Task<AppResult<CommitResult>> commit_in_worktree(Runtime& rt, std::filesystem::path worktree,
                                                 std::optional<std::string> message, std::vector<std::string> files);

// A private index (outside the worktree's git folder, removed with the object) holding HEAD
// plus exactly what commit_in_worktree would commit now with the same `files`; the worktree's
// own index is not touched. NothingToCommit when that is nothing. What a commit message is
// written from.
Task<AppResult<std::shared_ptr<PrivateIndexFile>>> commit_preview_index(Runtime& rt, std::filesystem::path worktree,
                                                                        std::vector<std::string> files);

// What the journal of a commit or undo cut short told.
struct CommitRepair {
    bool commit_made = false;  // the commit was made (the worktree's index now knows it)
    bool undo_made = false;    // the undo took the last commit back
    std::string head;          // the worktree's HEAD (full hash)
    std::string head_short;    // the same, as git abbreviates it
};

// Mends what a commit or undo cut short by a kill left in the worktree: its index lock and
// private index go, and the worktree's index learns a commit that was made. GitLocked while
// another running process of this program is at it.
Task<AppResult<CommitRepair>> repair_interrupted_commit(Runtime& rt, std::filesystem::path worktree);

// Writes the listed paths as they are on `agent_branch` into the workspace (on
// `source_branch`) and commits exactly those paths. Refuses, before touching anything, an
// empty message, paths with uncommitted edits in the workspace, and a journal that cannot be
// written; a path the agent deleted is deleted. A commit git refuses (a hook, signing) is
// taken back: the paths as they were, the workspace on its branch again.
// Failures are answered as display texts (git's errors) or the routine's own plain texts.
using TextResult = Result<Unit, std::string>;

Task<Result<CommitResult, std::string>> cherry_pick_into_workspace(Runtime& rt, std::filesystem::path workspace,
                                                                   std::string source_branch, std::string agent_branch,
                                                                   std::vector<std::string> files,
                                                                   std::optional<std::string> message,
                                                                   std::string agent_id = {});

// Mixed reset of the worktree's last commit, refused while an operation is in progress
// there; with `expected_hash`, only when HEAD's
// abbreviated hash is exactly that one (surrounding blanks ignored). Journalled like a commit,
// so a restart after a kill knows whether it took place.
Task<TextResult> undo_last_commit_in(Runtime& rt, std::filesystem::path worktree,
                                     std::optional<std::string> expected_hash);

// Takes a merge back with "reset --keep", but only while the workspace is on `target`, its
// HEAD is exactly `merge_commit` (full hash) with `pre_merge_hash` as first parent, no
// operation is in progress and it has no uncommitted edits of tracked files.
Task<TextResult> undo_merge_in_workspace(Runtime& rt, std::filesystem::path workspace, std::string target,
                                         std::string pre_merge_hash, std::string merge_commit);

}  // namespace vorn
