#pragma once
// What changed in a folder that git manages (usually an agent's worktree): per file the
// line counts and a status, whether the change is committed on the branch, and a made-up
// diff for files git does not track. Only a missing folder is an error; git's failures
// degrade to smaller lists. Names are read from NUL-separated output with renames split
// into a deletion and an addition, so every path can be handed back to git as it is.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/runtime.hpp"
#include "error/app_error.hpp"
#include "worktree/diff.hpp"

namespace vorn {

class Agent;

// Whether the independent git runs of one listing overlap: someone waiting on one agent's
// changes gets them sooner, while a pass over every agent in the background costs less
// CPU with one run at a time (processes started side by side cost more each).
enum class GitRuns { AtOnce, InTurn };

// Working tree against HEAD plus untracked files (counted 0/0, "Added"). Left out: untracked
// files below .claude/ (the agent tool's own state) and instruction files whose only change
// is what the program wrote into them. A repository without HEAD gives the empty list.
Task<AppResult<std::vector<FileChange>>> uncommitted_changes(Runtime& rt, std::filesystem::path folder,
                                                             GitRuns runs = GitRuns::AtOnce);
// Changes on HEAD since its common ancestor with `base` that still differ from base's tip;
// when the comparison fails, the uncommitted changes.
Task<AppResult<std::vector<FileChange>>> branch_changed_files(Runtime& rt, std::filesystem::path folder,
                                                              std::string base);
// Committed and uncommitted, each path once; `committed` marks paths with no uncommitted change.
Task<AppResult<std::vector<FileChange>>> combined_changes(Runtime& rt, std::filesystem::path folder, std::string base,
                                                          GitRuns runs = GitRuns::AtOnce);
// Changes since the recorded post-merge commit plus uncommitted ones; combined_changes when
// git no longer knows that commit.
Task<AppResult<std::vector<FileChange>>> post_merge_changes(Runtime& rt, std::filesystem::path folder,
                                                            std::string post_merge_hash, std::string base,
                                                            GitRuns runs = GitRuns::AtOnce);

// A path the program may have written instructions into, as the agent left it.
struct IsolationCheck {
    bool agents_change = false;          // false: the change is the program's alone
    std::optional<std::string> content;  // the agent's content, when the file is there
};
// The instruction files of a folder as they are on disk and at HEAD. HEAD's side comes from
// one git run for all of them, and none when no such file is on disk: a refresh of many
// agents pays one process per agent for them, not one per file.
class IsolationFiles {
public:
    struct Entry {
        bool on_disk = false;                // anything at the path, a dangling link too
        std::optional<std::string> present;  // the file's bytes, when it can be read
        bool hidden = false;                 // flagged skip-worktree by this program here
        bool in_head = false;                // HEAD has something at the path
        std::optional<std::string> head;     // HEAD's content, when that is a file
    };
    // For a path of isolation_paths(): a file gone or unreadable is the agent's deletion.
    IsolationCheck check(std::string_view rel) const;
    // The change-list entry of an instruction file that git did not list (kept out of its
    // view here): what the agent wrote into it, or a tracked file this program hid that is
    // gone from disk (git no longer reports that deletion). None when the agent changed
    // nothing in it, or for an untracked file below .claude/.
    std::optional<FileChange> unlisted_change(std::string_view rel) const;
    // HEAD's content of the file, when HEAD has a file there.
    std::optional<std::string> head_content(std::string_view rel) const;

private:
    friend Task<IsolationFiles> read_isolation_files(Runtime& rt, std::filesystem::path folder);
    const Entry* find(std::string_view rel) const;
    std::filesystem::path folder_;
    std::vector<std::pair<std::string, Entry>> entries_;
};
Task<IsolationFiles> read_isolation_files(Runtime& rt, std::filesystem::path folder);

Task<AppResult<DiffResult>> worktree_diff(Runtime& rt, std::string agent_id, std::filesystem::path folder,
                                          GitRuns runs = GitRuns::AtOnce);
Task<AppResult<DiffResult>> worktree_diff_totals(Runtime& rt, std::string agent_id, std::filesystem::path folder,
                                                 std::string base, GitRuns runs = GitRuns::AtOnce);
Task<AppResult<DiffResult>> branch_diff(Runtime& rt, std::string agent_id, std::filesystem::path folder,
                                        std::string base);

// The diff text of an instruction file that git does not show (kept out of its view in an
// agent's worktree), as its commit would carry it: HEAD's content against the agent's own
// (the program's part left out), or the deletion of a hidden file. None when `rel` is no such
// file or the agent changed nothing in it.
Task<std::optional<std::string>> isolation_file_diff(Runtime& rt, std::filesystem::path folder, std::string rel);

// A new-file diff of the file's present content. Reaches the file like read_file_content
// (no links followed, nothing outside the folder) and obeys its size limit; binary
// content gives the "Binary file {} added" text, an unreadable or escaping path the empty
// text. Blocking.
std::string untracked_file_diff(const std::filesystem::path& folder, const std::string& rel);

struct DiffTarget {
    std::string agent_id;
    std::filesystem::path folder;  // worktree, else workspace
    std::string base;              // source branch, else "main"
    std::optional<std::filesystem::path> workspace;
    bool merged = false;
    std::optional<std::string> post_merge_hash;
};

// Call with the agent list locked; agents with neither folder are skipped.
std::vector<DiffTarget> unified_diff_targets(const std::vector<std::shared_ptr<Agent>>& agents);

}  // namespace vorn
