#include "git_ops/workspace_ops.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "git_ops/merge_journal.hpp"
#include "git_ops/merge_support.hpp"
#include "worktree/links.hpp"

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
    j["outcome"] = r.outcome ? Json(*r.outcome) : Json(nullptr);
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

namespace {

// Whether the user told git how a pull reconciles diverged branches (pull.rebase, the
// branch's own rebase setting, pull.ff): then git is left to do exactly that.
Task<bool> pull_is_configured(Runtime& rt, const fs::path& folder) {
    std::vector<std::string> keys = {"pull.rebase", "pull.ff"};
    auto branch = co_await git_out(rt, folder, "symbolic-ref", "-q", "--short", "HEAD");
    const auto name = gitx::stdout_or_empty(branch);
    if (!name.empty()) keys.push_back("branch." + name + ".rebase");
    for (const auto& key : keys) {
        auto set = co_await git_out(rt, folder, "config", "--get", key);
        if (set.ok() && set->success) co_return true;
    }
    co_return false;
}

Task<std::string> rev_of(Runtime& rt, const fs::path& folder, std::string spec) {
    auto r = co_await git_out(rt, folder, "rev-parse", "-q", "--verify", "--end-of-options", spec);
    co_return gitx::stdout_or_empty(r);
}

// The onto commit of a rebase in progress, or "" when none is.
Task<std::string> rebase_onto(Runtime& rt, const fs::path& folder) {
    for (const char* dir : {"rebase-merge", "rebase-apply"}) {
        auto p = co_await git_out(rt, folder, "rev-parse", "--path-format=absolute", "--git-path", dir);
        const fs::path d(gitx::stdout_or_empty(p));
        std::error_code ec;
        if (d.empty() || !fs::is_directory(d, ec)) continue;
        auto onto = read_file_bytes(d / "onto");
        co_return onto.ok() ? std::string(trim_whitespace(*onto)) : std::string("?");
    }
    co_return std::string();
}

// What a pull that succeeded did to HEAD.
Task<std::string> pull_outcome(Runtime& rt, const fs::path& folder, const std::string& before) {
    const auto after = co_await rev_of(rt, folder, "HEAD");
    if (after == before) co_return std::string(kPullUpToDate);
    if (before.empty()) co_return std::string(kPullFastForward);
    const auto first = co_await rev_of(rt, folder, "HEAD^1");
    const auto second = co_await rev_of(rt, folder, "HEAD^2");
    if (first == before && !second.empty()) co_return std::string(kPullMerge);
    GitArgs ancestor = {"merge-base", "--is-ancestor", before, after};
    auto ff = co_await run_git_output(rt, folder, std::move(ancestor));
    if (ff.ok() && ff->success) co_return std::string(kPullFastForward);
    co_return std::string(kPullRebase);
}

}  // namespace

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
    const std::string before = entry.pre_merge;
    if (auto refused = co_await journal_workspace_action(rt, folder, entry)) {
        PullResult refused_res;
        refused_res.error = "Cannot pull: " + *refused;
        co_return refused_res;
    }
    // The user's pull settings decide (a rebase, or fast-forward only, refused by git with
    // its reason); without any, a merge, never an editor.
    GitArgs args = {"pull", "--no-edit"};
    const bool configured = co_await pull_is_configured(rt, folder);
    if (!configured) args.push_back("--no-rebase");
    auto out = co_await run_git_output(rt, folder, std::move(args));
    PullResult res;
    if (out.ok() && out->success) {
        co_await end_workspace_action(rt, folder);
        res.success = true;
        res.outcome = co_await pull_outcome(rt, folder, before);
        co_return res;
    }
    auto conflicts = co_await list_conflicts(rt, folder);
    if (!conflicts.empty()) {
        // Stopped in conflicts: the user's to resolve or abort.
        co_await end_workspace_action(rt, folder);
        res.conflicts = std::move(conflicts);
        const std::string onto = co_await rebase_onto(rt, folder);
        res.outcome = std::string(onto.empty() ? kPullMerge : kPullRebase);
        co_return res;
    }
    const MergeSettlement settled = co_await settle_merge(rt, folder);
    if (settled.kind == MergeSettlement::Kind::Completed && out.ok()) {
        // git made the pull although it did not end well (a signal after its work).
        res.success = true;
        res.outcome = co_await pull_outcome(rt, folder, before);
        co_return res;
    }
    if (!out.ok()) co_return Err{out.error()};
    res.error = out->term_signal ? signal_failure_text(out->term_signal, out->stderr)
                                 : (out->stderr.empty() ? out->stdout : out->stderr);
    if (settled.note && settled.kind != MergeSettlement::Kind::RolledBack) *res.error += "; " + *settled.note;
    co_return res;
}

Task<AppResult<Unit>> abort_pull_merge(Runtime& rt, fs::path folder) {
    // A pull that rebases stops in a rebase onto what it fetched.
    const auto onto = co_await rebase_onto(rt, folder);
    if (!onto.empty()) {
        auto fetched = co_await git_out(rt, folder, "rev-parse", "-q", "--verify", "FETCH_HEAD");
        if (gitx::stdout_or_empty(fetched) != onto)
            co_return Err{
                err::MergeInProgress("the rebase in progress did not come from a pull; finish or abort it yourself")};
        CO_TRY(auto out, co_await git(rt, folder, "rebase", "--abort"));
        (void)out;
        co_return Unit{};
    }
    auto merge_head = co_await git_out(rt, folder, "rev-parse", "-q", "--verify", "MERGE_HEAD");
    const auto merging = gitx::stdout_or_empty(merge_head);
    if (!merging.empty()) {
        auto fetched = co_await git_out(rt, folder, "rev-parse", "-q", "--verify", "FETCH_HEAD");
        if (gitx::stdout_or_empty(fetched) != merging)
            co_return Err{
                err::MergeInProgress("the merge in progress did not come from a pull; abort it from its agent")};
    }
    // With no merge in progress, git's own refusal is the answer.
    CO_TRY(auto out, co_await git(rt, folder, "merge", "--abort"));
    (void)out;
    co_return Unit{};
}

// ---- an agent's git status from its repository ----

namespace {

Task<std::string> commit_of(Runtime& rt, const fs::path& dir, std::string spec) {
    auto r = co_await git_out(rt, dir, "rev-parse", "-q", "--verify", "--end-of-options", spec + "^{commit}");
    co_return gitx::stdout_or_empty(r);
}

Task<bool> is_ancestor(Runtime& rt, const fs::path& dir, std::string older, std::string newer) {
    GitArgs args = {"merge-base", "--is-ancestor", "--end-of-options", older, newer};
    auto r = co_await run_git_output(rt, dir, std::move(args));
    co_return r.ok() && r->success;
}

}  // namespace

Task<std::string> standing_merge_commit(Runtime& rt, fs::path workspace, std::string made, std::string target) {
    if (made.empty() || !gitx::plausible_ref_name(target)) co_return std::string();
    const std::string ref = "refs/heads/" + target;
    const bool held = co_await is_ancestor(rt, workspace, made, ref);
    if (held) co_return made;
    // Newest first: each entry's old value is the commit of the entry after it.
    GitArgs log_args = {"reflog", "show", "--format=%H %gs", ref, "--"};
    auto log = co_await run_git_output(rt, workspace, std::move(log_args));
    const auto lines = gitx::split_lines(gitx::stdout_or_empty(log));
    std::string current = made;
    for (std::size_t i = lines.size(); i-- > 1;) {
        const std::string& older = lines[i];
        const std::string& newer = lines[i - 1];
        if (older.substr(0, older.find(' ')) != current) continue;
        const auto sp = newer.find(' ');
        if (sp == std::string::npos || newer.compare(sp + 1, 15, "commit (amend):") != 0) continue;
        current = newer.substr(0, sp);
    }
    if (current == made) co_return std::string();
    // An amend keeps the parents: the same merge, reworded or changed.
    for (const char* parent : {"^1", "^2"}) {
        const auto was = co_await commit_of(rt, workspace, made + parent);
        const auto now = co_await commit_of(rt, workspace, current + parent);
        if (was != now) co_return std::string();
    }
    const bool still = co_await is_ancestor(rt, workspace, current, ref);
    co_return still ? current : std::string();
}

Task<std::optional<AgentGitState>> agent_git_state(Runtime& rt, AgentGitView v) {
    using S = GitStatus;
    if (v.status == S::Merging || v.status == S::PrCreated || v.status == S::PrClosed) co_return std::nullopt;
    if (!gitx::plausible_ref_name(v.source)) co_return std::nullopt;
    std::error_code ec;
    if (!fs::is_directory(v.worktree, ec) || !fs::is_directory(v.workspace, ec)) co_return std::nullopt;
    if (v.status == S::Conflicted) {
        const std::string stopped = co_await stopped_merge_agent(rt, v.workspace);
        if (stopped == v.id) co_return std::nullopt;
    }
    const std::string head = co_await commit_of(rt, v.worktree, "HEAD");
    if (head.empty()) co_return std::nullopt;

    AgentGitState out;
    // A merge of the agent stands while the target holds its commit (or that commit amended)
    // and the agent has made nothing since.
    const std::string made = co_await recorded_merge_commit(rt, v.workspace, v.id);
    if (!made.empty()) {
        std::string standing;
        const auto kept = co_await journalled_merge_of(rt, v.workspace, v.id, v.worktree, v.source);
        if (kept) {
            standing = *kept;
        } else if (v.post_merge_worktree_hash && *v.post_merge_worktree_hash == head) {
            standing = co_await standing_merge_commit(rt, v.workspace, made, v.source);
        }
        if (!standing.empty()) {
            out.status = S::Merged;
            out.merge_commit = standing;
            out.pre_merge = co_await commit_of(rt, v.workspace, standing + "^1");
            out.merged_head = head;
            co_return out;
        }
    } else if (v.status == S::Merged) {
        // Merged before this program kept a record of its merges: nothing to judge it by.
        co_return std::nullopt;
    }

    GitArgs ahead_args = {"rev-list", "--count", "refs/heads/" + v.source + "..HEAD", "--"};
    auto ahead = co_await run_git_output(rt, v.worktree, std::move(ahead_args));
    // A count git could not make (an unknown branch, say) tells nothing.
    if (!ahead.ok() || !ahead->success || ahead->stdout.empty() ||
        ahead->stdout.find_first_not_of("0123456789") != std::string::npos)
        co_return std::nullopt;
    if (ahead->stdout == "0") {
        out.status = S::None;
        co_return out;
    }
    out.status = S::Committed;
    // The recorded commit stays while it is the agent's last work (its branch's head, or files
    // picked into the source branch since); one taken back, or followed by further commits of
    // the agent's, gives way to the commit the branch is at, which an undo then expects.
    if (v.commit_hash && !v.commit_hash->empty() && gitx::plausible_ref_name(*v.commit_hash)) {
        const auto known = co_await commit_of(rt, v.worktree, *v.commit_hash);
        const std::string source_ref = "refs/heads/" + v.source;
        bool still_work = !known.empty() && known == head;
        if (!known.empty() && !still_work && !(co_await is_ancestor(rt, v.worktree, known, head)))
            still_work = co_await is_ancestor(rt, v.worktree, known, source_ref);
        if (still_work) {
            out.commit_hash = v.commit_hash;
            co_return out;
        }
    }
    auto short_head = co_await git_out(rt, v.worktree, "rev-parse", "--short", "HEAD");
    const auto shown = gitx::stdout_or_empty(short_head);
    if (!shown.empty()) out.commit_hash = shown;
    co_return out;
}

}  // namespace vorn
