#pragma once
// The journal of the git actions that change a repository: one JSON format for all of them,
// written atomically before each step that changes anything, so that an action cut short by a
// kill (or refused by git half way) is finished or rolled back on the next start, and what a
// merge made outlives the process. A workspace keeps it as "vorn-merge.json" in its common git
// folder (merges, file picks, pulls, and the undo records of merges); an agent's worktree as
// "vorn-commit" in its own git folder (commits and their undo).
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/runtime.hpp"

namespace vorn {

enum class MergeStage { Started, Stashed, Merging, Merged, Stopped };

enum class JournalAction { Merge, CherryPick, Pull, Commit, UndoCommit };

// The process that runs an action: its id, its start time and the boot it runs in, so that
// a process given the same id later (after a reboot, say) is not taken for it.
struct JournalOwner {
    long pid = 0;
    std::uint64_t started = 0;
    std::string boot;
};
JournalOwner this_process();
bool is_this_process(const JournalOwner& owner);
// Another process that may still be running the action (never this one).
bool owner_alive(const JournalOwner& owner);

struct MergeInFlight {
    JournalAction action = JournalAction::Merge;
    JournalOwner owner;
    std::string agent_id;
    std::string branch;  // what was merged: a branch name or a commit
    std::string tip;     // its commit when the merge began
    std::string target;  // the branch merged into (the branch committed on)
    std::string from;    // the workspace's branch (or detached commit) before the action
    std::string message;
    bool squash = true;
    MergeStage step = MergeStage::Started;
    std::string stash_before;  // refs/stash before the auto-stash ("" when there was none)
    std::string stash;         // the auto-stash this merge made
    std::string pre_merge;     // the target's commit right before the merge (HEAD before the action)
    std::string merge_commit;  // the commit the merge made
    // The agent's commit its last squash merge took in, when this merge starts from there
    // rather than from the commit the branches share.
    std::string base;
    std::vector<std::string> paths;  // the paths a commit or a file pick writes (bytes)
};

struct MergeJournal {
    std::optional<MergeInFlight> active;
    std::map<std::string, std::string> undo;         // agent id -> the commit its last merge made
    std::map<std::string, std::string> merged_tips;  // agent id -> its commit that merge took in
};

// The journal file of a repository ("" when git cannot name its folder).
Task<std::filesystem::path> merge_journal_path(Runtime& rt, std::filesystem::path repo);
// A missing or unreadable file reads as an empty journal. A commit journal of the earlier
// line format ("<head> <pid>" then NUL-separated paths) is read too.
MergeJournal read_merge_journal(const std::filesystem::path& file);
// An empty journal removes the file. An error when it could not be written.
std::error_code write_merge_journal(const std::filesystem::path& file, const MergeJournal& journal);

}  // namespace vorn
