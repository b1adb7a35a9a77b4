#pragma once
// Keeping the workspace in step with its remote: push with upstream, pull, abort of a pull.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace vorn
