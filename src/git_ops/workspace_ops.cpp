#include "git_ops/workspace_ops.hpp"

#include <algorithm>

#include "git_ops/merge_journal.hpp"
#include "git_ops/merge_support.hpp"

namespace vorn {

namespace fs = std::filesystem;
using gitx::git;
using gitx::git_out;

Json push_result_to_json(const PushOutcome& r) {
    Json j = Json::object();
    j["success"] = r.success;
    j["remote"] = r.remote;
    j["branch"] = r.branch;
    j["error"] = r.error ? Json(*r.error) : Json(nullptr);
    return j;
}

Json pull_result_to_json(const PullResult& r) {
    Json j = Json::object();
    j["success"] = r.success;
    j["conflicts"] = r.conflicts ? conflicts_to_json(*r.conflicts) : Json(nullptr);
    j["error"] = r.error ? Json(*r.error) : Json(nullptr);
    return j;
}

Task<AppResult<PushOutcome>> push_with_upstream(Runtime& rt, fs::path folder, std::optional<std::string> remote,
                                                std::optional<std::string> branch) {
    CO_TRY(auto listed, co_await git(rt, folder, "remote"));
    const auto remotes = gitx::split_lines(listed);
    std::string use_remote;
    if (remote) {
        if (std::find(remotes.begin(), remotes.end(), *remote) == remotes.end()) {
            if (remotes.empty()) co_return Err{err::NoRemote("No remote configured for this repository")};
            co_return Err{err::NoRemote("No such remote: " + *remote)};
        }
        use_remote = *remote;
    } else {
        CO_TRY(auto chosen, co_await default_remote(rt, folder));
        use_remote = chosen;
    }

    std::string use_branch;
    if (branch) {
        use_branch = *branch;
    } else {
        CO_TRY(auto head, co_await git(rt, folder, "rev-parse", "--abbrev-ref", "HEAD"));
        if (head == "HEAD") co_return Err{err::BranchNotFound("HEAD is detached; there is no branch to push")};
        use_branch = head;
    }
    if (!gitx::plausible_ref_name(use_branch)) co_return Err{err::BranchNotFound("Invalid branch name: " + use_branch)};
    auto valid = co_await git_out(rt, folder, "check-ref-format", "--branch", use_branch);
    if (!valid.ok() || !valid->success) co_return Err{err::BranchNotFound("Invalid branch name: " + use_branch)};

    CO_TRY(auto out, co_await git_out(rt, folder, "push", "-u", "--", use_remote, use_branch));
    PushOutcome res{out.success, use_remote, use_branch, std::nullopt};
    if (!out.success) res.error = out.stderr;
    co_return res;
}

Task<AppResult<PullResult>> pull_workspace(Runtime& rt, fs::path folder) {
    if (auto busy = co_await gitx::busy_refusal(rt, folder, "pull")) {
        PullResult refused;
        refused.error = *busy;
        co_return refused;
    }
    // Written down first, so that a pull git refuses half way (a hook, signing) or one cut
    // short by a kill is taken back.
    MergeInFlight entry;
    entry.action = JournalAction::Pull;
    auto branch = co_await git_out(rt, folder, "symbolic-ref", "-q", "--short", "HEAD");
    auto head = co_await git_out(rt, folder, "rev-parse", "-q", "--verify", "HEAD");
    entry.target = gitx::stdout_or_empty(branch);
    entry.pre_merge = gitx::stdout_or_empty(head);
    if (auto refused = co_await journal_workspace_action(rt, folder, entry)) {
        PullResult refused_res;
        refused_res.error = "Cannot pull: " + *refused;
        co_return refused_res;
    }
    auto out = co_await git_out(rt, folder, "pull", "--no-rebase", "--no-edit");
    PullResult res;
    if (out.ok() && out->success) {
        co_await end_workspace_action(rt, folder);
        res.success = true;
        co_return res;
    }
    auto conflicts = co_await list_conflicts(rt, folder);
    if (!conflicts.empty()) {
        // Stopped in conflicts: the user's to resolve or abort.
        co_await end_workspace_action(rt, folder);
        res.conflicts = std::move(conflicts);
        co_return res;
    }
    const MergeSettlement settled = co_await settle_merge(rt, folder);
    if (settled.kind == MergeSettlement::Kind::Completed && out.ok()) {
        // git made the pull although it did not end well (a signal after its work).
        res.success = true;
        co_return res;
    }
    if (!out.ok()) co_return Err{out.error()};
    res.error = out->term_signal ? signal_failure_text(out->term_signal, out->stderr) : out->stderr;
    if (settled.note && settled.kind != MergeSettlement::Kind::RolledBack) *res.error += "; " + *settled.note;
    co_return res;
}

Task<AppResult<Unit>> abort_pull_merge(Runtime& rt, fs::path folder) {
    auto merge_head = co_await git_out(rt, folder, "rev-parse", "-q", "--verify", "MERGE_HEAD");
    const auto merging = gitx::stdout_or_empty(merge_head);
    if (!merging.empty()) {
        auto fetched = co_await git_out(rt, folder, "rev-parse", "-q", "--verify", "FETCH_HEAD");
        if (gitx::stdout_or_empty(fetched) != merging)
            co_return Err{err::MergeInProgress("the merge in progress did not come from a pull; abort it from its agent")};
    }
    // With no merge in progress, git's refusal is the answer.
    CO_TRY(auto out, co_await git(rt, folder, "merge", "--abort"));
    (void)out;
    co_return Unit{};
}

}  // namespace vorn
