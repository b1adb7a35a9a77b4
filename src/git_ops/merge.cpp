#include "git_ops/merge.hpp"

#include <charconv>
#include <map>
#include <mutex>

#include "base/log.hpp"
#include "git_ops/merge_support.hpp"
#include "base/text.hpp"
#include "worktree/changes.hpp"

namespace vorn {

namespace fs = std::filesystem;
using gitx::git;
using gitx::git_out;

namespace {

constexpr std::string_view kTarget = "vorn_lib::git_ops";

std::string key_of(const fs::path& p) {
    std::error_code ec;
    auto canon = fs::weakly_canonical(p, ec);
    return (ec ? p : canon).lexically_normal().string();
}

std::mutex g_stash_mutex;
std::map<std::string, std::string>& conflict_stashes() {
    static std::map<std::string, std::string> m;
    return m;
}
// Squash merges that stopped in conflicts, by workspace: the commit HEAD stayed on.
std::map<std::string, std::string>& stopped_squashes() {
    static std::map<std::string, std::string> m;
    return m;
}

// Per-workspace records of merges that stopped, kept until that merge is aborted.
void put_record(std::map<std::string, std::string>& m, const fs::path& workspace, std::string value) {
    std::lock_guard lk(g_stash_mutex);
    m[key_of(workspace)] = std::move(value);
}

std::optional<std::string> take_record(std::map<std::string, std::string>& m, const fs::path& workspace) {
    std::lock_guard lk(g_stash_mutex);
    auto it = m.find(key_of(workspace));
    if (it == m.end()) return std::nullopt;
    auto v = std::move(it->second);
    m.erase(it);
    return v;
}

void remember_stopped_squash(const fs::path& workspace, std::string head) {
    put_record(stopped_squashes(), workspace, std::move(head));
}

std::optional<std::string> take_stopped_squash(const fs::path& workspace) {
    return take_record(stopped_squashes(), workspace);
}

bool has_stopped_squash(const fs::path& workspace) {
    std::lock_guard lk(g_stash_mutex);
    return stopped_squashes().contains(key_of(workspace));
}

Task<std::optional<std::string>> stash_ref(Runtime& rt, const fs::path& ws) {
    auto r = co_await git_out(rt, ws, "rev-parse", "-q", "--verify", "refs/stash");
    if (!r.ok() || !r->success || r->stdout.empty()) co_return std::nullopt;
    co_return r->stdout;
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
    std::uint64_t n = 0;
    auto t = trim_whitespace(text);
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec != std::errc{} || p != t.data() + t.size() || t.empty()) return std::nullopt;
    return n;
}

std::string short_hash(const std::string& h) { return h.substr(0, 10); }

}  // namespace

namespace gitx {

bool plausible_ref_name(std::string_view name) { return name != "HEAD" && is_git_value(GitValue::Branch, name); }

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto nl = text.find('\n', start);
        auto line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.emplace_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

std::string stdout_or_empty(const AppResult<GitOutput>& r) { return r.ok() && r->success ? r->stdout : std::string(); }

Task<std::optional<std::string>> operation_in_progress(Runtime& rt, fs::path repo) {
    auto dir_out = co_await git_out(rt, repo, "rev-parse", "--path-format=absolute", "--git-dir");
    const auto dir_text = stdout_or_empty(dir_out);
    if (!dir_text.empty()) {
        const fs::path dir(dir_text);
        static const std::pair<const char*, const char*> marks[] = {
            {"MERGE_HEAD", "a merge"},          {"rebase-merge", "a rebase"},  {"rebase-apply", "a rebase"},
            {"CHERRY_PICK_HEAD", "a cherry-pick"}, {"REVERT_HEAD", "a revert"}, {"BISECT_START", "a bisect"},
            {"BISECT_LOG", "a bisect"},
        };
        for (const auto& [file, name] : marks) {
            std::error_code ec;
            if (fs::exists(dir / file, ec)) co_return std::string(name);
        }
        // A squash merge leaves only its message and the staged result until committed.
        std::error_code ec;
        if (fs::exists(dir / "SQUASH_MSG", ec)) {
            auto staged = co_await git_out(rt, repo, "diff", "--cached", "--quiet");
            if (staged.ok() && !staged->success) co_return std::string("a squash merge");
        }
    }
    auto unmerged = co_await git_out(rt, repo, "ls-files", "-u");
    if (!stdout_or_empty(unmerged).empty()) co_return std::string("an unresolved merge");
    co_return std::nullopt;
}

Task<std::optional<std::string>> busy_refusal(Runtime& rt, fs::path repo, std::string action) {
    auto op = co_await operation_in_progress(rt, repo);
    if (!op) co_return std::nullopt;
    co_return "Cannot " + action + ": " + repo.string() + " has " + *op + " in progress; finish or abort it first";
}

}  // namespace gitx

Json conflict_to_json(const ConflictInfo& c) {
    Json j = Json::object();
    j["file_path"] = c.file_path;
    j["conflict_type"] = std::string(conflict_type_name(c.conflict_type));
    return j;
}

Json conflicts_to_json(const std::vector<ConflictInfo>& list) {
    Json a = Json::array();
    for (const auto& c : list) a.push_back(conflict_to_json(c));
    return a;
}

Json merge_result_to_json(const MergeResult& r) {
    Json j = Json::object();
    j["success"] = r.success;
    j["commit_hash"] = r.commit_hash ? Json(*r.commit_hash) : Json(nullptr);
    j["conflicts"] = r.conflicts ? conflicts_to_json(*r.conflicts) : Json(nullptr);
    j["error"] = r.error ? Json(*r.error) : Json(nullptr);
    if (r.stash_warning) j["stash_warning"] = *r.stash_warning;
    return j;
}

Task<std::optional<std::string>> auto_stash(Runtime& rt, fs::path workspace) {
    auto before = co_await stash_ref(rt, workspace);
    auto pushed = co_await git_out(rt, workspace, "stash", "push", "-m", kAutoStashMessage);
    if (pushed.ok() && !pushed->success) log::warn(kTarget, "auto-stash before merge failed: {}", pushed->stderr);
    auto after = co_await stash_ref(rt, workspace);
    if (!after || after == before) co_return std::nullopt;
    co_return after;
}

Task<std::optional<std::string>> restore_auto_stash(Runtime& rt, fs::path workspace, std::string stash_commit) {
    auto list = co_await git_out(rt, workspace, "stash", "list", "--format=%H");
    const auto lines = gitx::split_lines(gitx::stdout_or_empty(list));
    std::optional<std::size_t> index;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == stash_commit) index = i;
    if (!index) {
        co_return "The stash entry " + short_hash(stash_commit) + " (" + kAutoStashMessage +
            ") made before the merge is no longer in the stash list; recover it with git stash apply " + stash_commit;
    }
    const std::string ref = "stash@{" + std::to_string(*index) + "}";
    auto popped = co_await git_out(rt, workspace, "stash", "pop", ref);
    if (popped.ok() && popped->success) co_return std::nullopt;
    const std::string why = popped.ok() ? popped->stderr : popped.error().to_string();
    log::warn(kTarget, "could not restore the auto-stash {}: {}", short_hash(stash_commit), why);
    co_return "Your uncommitted changes could not be restored automatically; they are kept in the stash as " + ref +
        " (" + kAutoStashMessage + "): " + why;
}

void remember_conflict_stash(const fs::path& workspace, std::string stash_commit) {
    put_record(conflict_stashes(), workspace, std::move(stash_commit));
}

std::optional<std::string> take_conflict_stash(const fs::path& workspace) {
    return take_record(conflict_stashes(), workspace);
}

Task<bool> merge_head_exists(Runtime& rt, fs::path repo) {
    auto r = co_await git_out(rt, repo, "rev-parse", "-q", "--verify", "MERGE_HEAD");
    co_return r.ok() && r->success && !r->stdout.empty();
}

namespace {

// The merge proper, after the stash and the checkout. Answers the failed merge output's
// text through `failure` when git refused.
struct MergeStep {
    bool ok = false;
    std::string failure;
};

Task<AppResult<MergeStep>> run_merge(Runtime& rt, const fs::path& ws, const std::string& branch,
                                     const std::string& message, bool merge_commit) {
    auto text_of = [](const GitOutput& o) { return !o.stderr.empty() ? o.stderr : o.stdout; };
    if (merge_commit) {
        CO_TRY(auto out, co_await git_out(rt, ws, "merge", "--no-ff", "--no-edit", "-m", message, branch));
        co_return MergeStep{out.success, out.success ? std::string() : text_of(out)};
    }
    CO_TRY(auto out, co_await git_out(rt, ws, "merge", "--squash", branch));
    if (!out.success) co_return MergeStep{false, text_of(out)};
    CO_TRY(auto staged, co_await git_out(rt, ws, "diff", "--cached", "--quiet"));
    if (staged.success)
        co_return MergeStep{false, "No changes to merge \xE2\x80\x94 branch is already up to date with the target branch"};
    GitArgs args{"commit", "-F", "-"};
    auto committed = co_await run_git_with_stdin(rt, ws, std::move(args), message);
    if (!committed.ok()) co_return MergeStep{false, committed.error().to_string()};
    co_return MergeStep{true, {}};
}

}  // namespace

Task<AppResult<MergeResult>> merge_worktree_branch(Runtime& rt, fs::path workspace, std::string target, std::string branch,
                                                   std::string message, std::optional<fs::path> worktree,
                                                   bool merge_commit) {
    MergeResult res;
    const auto refuse = [&res](std::string why) {
        res.success = false;
        res.error = std::move(why);
        return res;
    };
    if (!gitx::plausible_ref_name(target)) co_return Err{err::BranchNotFound("Branch '" + target + "' no longer exists")};
    auto verified = co_await git_out(rt, workspace, "rev-parse", "-q", "--verify", "refs/heads/" + target + "^{commit}");
    if (!verified.ok() || !verified->success)
        co_return Err{err::BranchNotFound("Branch '" + target + "' no longer exists")};
    if (!gitx::plausible_ref_name(branch)) co_return refuse("Invalid branch to merge: " + branch);
    // The user's own merge, rebase and the like are never ended or stashed away by ours.
    if (auto busy = co_await gitx::busy_refusal(rt, workspace, "merge")) co_return refuse(*busy);

    // The agent's side is checked before the workspace is touched at all. Its change list
    // is what counts: instruction files the program wrote are not the agent's changes.
    if (worktree) {
        auto pending = co_await uncommitted_changes(rt, *worktree);
        if (pending.ok() && !pending->empty())
            co_return refuse("Worktree has uncommitted changes. Commit first, then merge.");
        auto ahead = co_await git_out(rt, *worktree, "rev-list", "--count", target + "..HEAD");
        auto n = parse_count(gitx::stdout_or_empty(ahead));
        if (!n || *n == 0)
            co_return refuse("Branch is already up to date with " + target + ". All changes have already been merged.");
    }

    CO_TRY(auto status, co_await git(rt, workspace, "status", "--porcelain"));
    std::optional<std::string> stash;
    if (!status.empty()) stash = co_await auto_stash(rt, workspace);

    // Every ending from here on gives the stash back, except a stop in conflicts.
    auto give_back = [&]() -> Task<void> {
        if (stash) res.stash_warning = co_await restore_auto_stash(rt, workspace, *stash);
    };

    auto checkout = co_await git(rt, workspace, "checkout", "-q", target, "--");
    if (!checkout.ok()) {
        co_await give_back();
        if (res.stash_warning) log::warn(kTarget, "{}", *res.stash_warning);
        co_return Err{checkout.error()};
    }
    auto pre = co_await git_out(rt, workspace, "rev-parse", "HEAD");
    res.pre_merge_hash = gitx::stdout_or_empty(pre);

    auto step = co_await run_merge(rt, workspace, branch, message, merge_commit);
    if (!step.ok()) {
        co_await give_back();
        co_return Err{step.error()};
    }
    if (step->ok) {
        auto hash = co_await git(rt, workspace, "rev-parse", "--short", "HEAD");
        auto full = co_await git_out(rt, workspace, "rev-parse", "HEAD");
        co_await give_back();
        if (!hash.ok()) co_return Err{hash.error()};
        res.success = true;
        res.commit_hash = *hash;
        res.merge_commit = gitx::stdout_or_empty(full);
        co_return res;
    }
    auto conflicts = co_await list_conflicts(rt, workspace);
    if (!conflicts.empty()) {
        res.conflicts = std::move(conflicts);
        if (!merge_commit) remember_stopped_squash(workspace, res.pre_merge_hash);
        if (stash) {
            remember_conflict_stash(workspace, *stash);
            res.stash_warning = std::string("Your uncommitted changes were put aside in the stash (") + kAutoStashMessage +
                ") and come back when the merge is aborted.";
        }
        co_return res;
    }
    co_await give_back();
    if (!step->failure.empty()) res.error = step->failure;
    co_return res;
}

Task<bool> stopped_merge_is_ours(Runtime& rt, fs::path workspace, std::optional<std::string> branch) {
    if (has_stopped_squash(workspace)) co_return true;
    if (!branch || !is_git_value(GitValue::Branch, *branch)) co_return false;
    if (!co_await merge_head_exists(rt, workspace)) co_return false;
    auto merging = co_await git_out(rt, workspace, "rev-parse", "-q", "--verify", "MERGE_HEAD");
    const std::string tip_ref = "refs/heads/" + *branch;
    auto tip = co_await git_out(rt, workspace, "rev-parse", "-q", "--verify", tip_ref);
    const std::string m = gitx::stdout_or_empty(merging);
    co_return !m.empty() && m == gitx::stdout_or_empty(tip);
}

Task<AppResult<std::optional<std::string>>> abort_repo_merge(Runtime& rt, fs::path repo, bool restore_stash) {
    const bool has_merge_head = co_await merge_head_exists(rt, repo);
    const auto ours = take_stopped_squash(repo);
    bool squash_stopped = false;
    if (!has_merge_head) {
        auto unmerged = co_await git_out(rt, repo, "ls-files", "-u");
        squash_stopped = !gitx::stdout_or_empty(unmerged).empty();
        // Once every conflict is staged nothing is left unmerged; the squash is still ours
        // while HEAD has not moved.
        if (!squash_stopped && ours) {
            auto head = co_await git_out(rt, repo, "rev-parse", "HEAD");
            squash_stopped = gitx::stdout_or_empty(head) == *ours;
        }
    }
    if (squash_stopped) {
        auto reset = co_await git_out(rt, repo, "reset", "--merge");
        // Unstaged edits on top of a staged resolution make "--merge" refuse; they are
        // part of the resolution (the workspace's own edits are in the stash).
        if (ours && (!reset.ok() || !reset->success)) reset = co_await git_out(rt, repo, "reset", "-q", "--hard", *ours);
        if (!reset.ok()) co_return Err{reset.error()};
        if (!reset->success) co_return Err{classify_git_error(reset->stderr)};
        // The squash's prepared message would otherwise prefill the user's next commit.
        auto squash_msg = co_await git_out(rt, repo, "rev-parse", "--git-path", "SQUASH_MSG");
        if (auto p = gitx::stdout_or_empty(squash_msg); !p.empty()) {
            std::error_code ec;
            fs::remove(fs::path(p).is_absolute() ? fs::path(p) : repo / p, ec);
        }
    } else {
        CO_TRY(auto ignored, co_await git(rt, repo, "merge", "--abort"));
        (void)ignored;
    }
    std::optional<std::string> note;
    if (restore_stash) {
        if (auto stash = take_conflict_stash(repo)) note = co_await restore_auto_stash(rt, repo, *stash);
    }
    co_return note;
}

}  // namespace vorn
