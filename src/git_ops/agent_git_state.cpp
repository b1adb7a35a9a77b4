#include "git_ops/agent_git_state.hpp"

#include "git_ops/merge.hpp"
#include "git_ops/merge_support.hpp"

namespace vorn {

namespace fs = std::filesystem;
using gitx::git_out;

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
    // The recorded commit stays while it is still the agent's work (on its branch, or picked
    // into the source branch); one taken back gives way to the commit the branch is at.
    if (v.commit_hash && !v.commit_hash->empty() && gitx::plausible_ref_name(*v.commit_hash)) {
        const auto known = co_await commit_of(rt, v.worktree, *v.commit_hash);
        const std::string source_ref = "refs/heads/" + v.source;
        bool still_work = false;
        if (!known.empty()) still_work = co_await is_ancestor(rt, v.worktree, known, head);
        if (!known.empty() && !still_work) still_work = co_await is_ancestor(rt, v.worktree, known, source_ref);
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
