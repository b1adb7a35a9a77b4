#pragma once
// The record of a merge in progress, kept next to the workspace's git data ("vorn-merge.json"
// in its git folder) and written atomically at every step, so that a merge that stopped in
// conflicts, its stash and the commit an undo may take back outlive the process, and a
// merge cut short by a kill can be finished or rolled back on the next start.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/runtime.hpp"

namespace vorn {

enum class MergeStage { Started, Stashed, Merging, Merged, Stopped };

struct MergeInFlight {
    std::string agent_id;
    std::string branch;       // what was merged: a branch name or a commit
    std::string tip;          // its commit when the merge began
    std::string target;       // the branch merged into
    std::string from;         // the workspace's branch (or detached commit) before the merge
    std::string message;
    bool squash = true;
    MergeStage step = MergeStage::Started;
    std::string stash_before;  // refs/stash before the auto-stash ("" when there was none)
    std::string stash;         // the auto-stash this merge made
    std::string pre_merge;     // the target's commit right before the merge
    std::string merge_commit;  // the commit the merge made
};

struct MergeJournal {
    std::optional<MergeInFlight> active;
    std::map<std::string, std::string> undo;  // agent id -> the commit its last merge made
    std::map<std::string, std::string> merged_tips;  // agent id -> its commit that merge took in
};

// The journal file of a repository ("" when git cannot name its folder).
Task<std::filesystem::path> merge_journal_path(Runtime& rt, std::filesystem::path repo);
// A missing or unreadable file reads as an empty journal.
MergeJournal read_merge_journal(const std::filesystem::path& file);
// An empty journal removes the file. False when it could not be written.
bool write_merge_journal(const std::filesystem::path& file, const MergeJournal& journal);

}  // namespace vorn
