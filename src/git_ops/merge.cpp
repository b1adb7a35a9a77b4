#include "git_ops/merge.hpp"

#include <charconv>
#include <set>
#include <map>
#include <mutex>

#include "base/log.hpp"
#include "git_ops/merge_journal.hpp"
#include "git_ops/merge_support.hpp"
#include "base/text.hpp"
#include "worktree/changes.hpp"

namespace vorn {

namespace fs = std::filesystem;
using gitx::git;
using gitx::git_out;

namespace {

constexpr std::string_view kMergeLog = "vorn_lib::git_ops";

// A full object name, or "" when git does not know it.
Task<std::string> rev(Runtime& rt, const fs::path& ws, std::string spec) {
    auto r = co_await git_out(rt, ws, "rev-parse", "-q", "--verify", "--end-of-options", spec);
    co_return gitx::stdout_or_empty(r);
}

Task<fs::path> git_path(Runtime& rt, const fs::path& ws, std::string name) {
    auto r = co_await git_out(rt, ws, "rev-parse", "--path-format=absolute", "--git-path", name);
    co_return fs::path(gitx::stdout_or_empty(r));
}

Task<bool> git_file_exists(Runtime& rt, const fs::path& ws, std::string name) {
    auto p = co_await git_path(rt, ws, std::move(name));
    std::error_code ec;
    co_return !p.empty() && fs::exists(p, ec);
}

Task<void> remove_squash_msg(Runtime& rt, const fs::path& ws) {
    auto p = co_await git_path(rt, ws, "SQUASH_MSG");
    std::error_code ec;
    if (!p.empty()) fs::remove(p, ec);
}

// The branch HEAD is on, or "" when detached.
Task<std::string> current_branch(Runtime& rt, const fs::path& ws) {
    auto r = co_await git_out(rt, ws, "symbolic-ref", "-q", "--short", "HEAD");
    co_return gitx::stdout_or_empty(r);
}

// Paths of a git listing run with -z, as bytes.
Task<std::set<std::string>> nul_paths(Runtime& rt, const fs::path& ws, GitArgs args) {
    std::set<std::string> out;
    auto r = co_await run_git_raw(rt, ws, std::move(args));
    if (!r.ok() || !r->success()) co_return out;
    for (auto piece : split_nul(r->out)) out.emplace(piece);
    co_return out;
}

std::string joined_names(const std::set<std::string>& names, std::size_t most = 5) {
    std::string out;
    std::size_t n = 0;
    for (const auto& p : names) {
        if (n == most) {
            out += " and " + std::to_string(names.size() - most) + " more";
            break;
        }
        out += (n++ ? ", " : "") + utf8_lossy(p);
    }
    return out;
}

// The journal of one workspace, read once and written back at every step.
struct JournalFile {
    fs::path file;
    MergeJournal j;
    void save() { write_merge_journal(file, j); }
};

Task<JournalFile> open_journal(Runtime& rt, const fs::path& ws) {
    JournalFile jf;
    jf.file = co_await merge_journal_path(rt, ws);
    jf.j = read_merge_journal(jf.file);
    co_return jf;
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
    if (r.branch_note) j["branch_note"] = *r.branch_note;
    return j;
}

Task<std::optional<std::string>> auto_stash(Runtime& rt, fs::path workspace) {
    auto before = co_await stash_ref(rt, workspace);
    auto pushed = co_await git_out(rt, workspace, "stash", "push", "-m", kAutoStashMessage);
    if (pushed.ok() && !pushed->success) log::warn(kMergeLog, "auto-stash before merge failed: {}", pushed->stderr);
    auto after = co_await stash_ref(rt, workspace);
    if (!after || after == before) co_return std::nullopt;
    co_return after;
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
    CO_TRY(auto staged, co_await git_out(rt, ws, "diff", "--cached", "--quiet", "--ignore-submodules=none"));
    if (staged.success) {
        // Nothing staged: the squash's prepared message would prefill the user's next commit.
        co_await remove_squash_msg(rt, ws);
        co_return MergeStep{false, "No changes to merge \xE2\x80\x94 branch is already up to date with the target branch"};
    }
    // Seen staged above, submodules included (git's own check follows the user's configuration).
    GitArgs args{"commit", "-F", "-", "--allow-empty"};
    auto committed = co_await run_git_with_stdin(rt, ws, std::move(args), message);
    if (!committed.ok()) co_return MergeStep{false, committed.error().to_string()};
    co_return MergeStep{true, {}};
}

}  // namespace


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
    GitArgs unmerged_args = {"diff", "--name-only", "-z", "--diff-filter=U"};
    auto popped = co_await git_out(rt, workspace, "stash", "pop", ref);
    if (popped.ok() && popped->success) co_return std::nullopt;
    // git keeps the entry when its edits met the merged ones; those files hold markers.
    auto marked = co_await nul_paths(rt, workspace, std::move(unmerged_args));
    if (!marked.empty()) {
        // Unstaged again, so the index is not left in a half-done merge; the markers stay.
        GitArgs unstage = {"reset", "-q", "--"};
        for (const auto& p : marked) unstage.push_back(gitx::literal(p));
        auto reset = co_await run_git_raw(rt, workspace, std::move(unstage));
        (void)reset;
        log::warn(kMergeLog, "auto-stash {} met the merged work in {}", short_hash(stash_commit), joined_names(marked));
        co_return "Your uncommitted changes and the merged work changed the same lines of " + joined_names(marked) +
            ": " + (marked.size() == 1 ? "that file now holds" : "these files now hold") +
            " conflict markers to resolve. Your edits are also kept unchanged in the stash as " + ref + " (" +
            kAutoStashMessage + "); drop it with git stash drop once resolved.";
    }
    std::string why = popped.ok() ? (popped->stderr.empty() ? popped->stdout : popped->stderr) : popped.error().to_string();
    if (why.empty()) why = "git stash pop failed";
    log::warn(kMergeLog, "could not restore the auto-stash {}: {}", short_hash(stash_commit), why);
    co_return "Your uncommitted changes could not be restored automatically; they are kept in the stash as " + ref +
        " (" + kAutoStashMessage + "): " + why;
}

Task<std::vector<std::string>> commits_on_no_branch(Runtime& rt, fs::path repo) {
    std::vector<std::string> out;
    const std::string on_branch = co_await current_branch(rt, repo);
    if (!on_branch.empty()) co_return out;
    auto r = co_await git_out(rt, repo, "log", "--format=%h %s", "HEAD", "--not", "--branches", "--");
    const auto lines = gitx::split_lines(gitx::stdout_or_empty(r));
    for (std::size_t i = 0; i < lines.size() && i < 5; ++i) out.push_back(lines[i]);
    if (lines.size() > 5) out.push_back("and " + std::to_string(lines.size() - 5) + " more");
    co_return out;
}

std::string loose_commits_refusal(const std::string& action, const std::string& target,
                                  const std::vector<std::string>& loose) {
    std::string list;
    for (const auto& l : loose) list += (list.empty() ? "" : "; ") + l;
    return "Cannot " + action + ": the workspace is on a detached HEAD with commits that are on no branch (" + list +
        "); switching to " + target + " would leave them behind. Create a branch for them first (git branch <name>).";
}

Task<AppResult<MergeResult>> merge_worktree_branch(Runtime& rt, fs::path workspace, std::string target, std::string branch,
                                                   std::string message, std::optional<fs::path> worktree,
                                                   bool merge_commit, std::string agent_id) {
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
    // A merge cut short earlier is finished or rolled back before anything else.
    (void)co_await settle_merge(rt, workspace);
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

    // Switching away from a detached HEAD would leave its own commits reachable from no branch.
    const std::string from_branch = co_await current_branch(rt, workspace);
    const std::string from_head = co_await rev(rt, workspace, "HEAD");
    if (from_branch.empty()) {
        auto loose = co_await commits_on_no_branch(rt, workspace);
        if (!loose.empty()) co_return refuse(loose_commits_refusal("merge", target, loose));
    }

    CO_TRY(auto status, co_await git(rt, workspace, "status", "--porcelain"));
    JournalFile jf = co_await open_journal(rt, workspace);
    MergeInFlight flight;
    flight.agent_id = agent_id;
    flight.branch = branch;
    flight.tip = co_await rev(rt, workspace, branch + "^{commit}");
    flight.target = target;
    flight.from = from_branch.empty() ? from_head : from_branch;
    flight.message = message;
    flight.squash = !merge_commit;
    const auto stash_before = co_await stash_ref(rt, workspace);
    flight.stash_before = stash_before.value_or("");
    jf.j.active = flight;
    jf.save();
    auto step_to = [&](MergeStage s) {
        jf.j.active->step = s;
        jf.save();
    };
    auto finish_journal = [&] {
        jf.j.active.reset();
        jf.save();
    };

    std::optional<std::string> stash;
    if (!status.empty()) stash = co_await auto_stash(rt, workspace);
    if (stash) {
        jf.j.active->stash = *stash;
        step_to(MergeStage::Stashed);
    }

    // Every ending from here on gives the stash back, except a stop in conflicts.
    auto give_back = [&]() -> Task<void> {
        if (stash) res.stash_warning = co_await restore_auto_stash(rt, workspace, *stash);
    };

    auto checkout = co_await git(rt, workspace, "checkout", "-q", target, "--");
    if (!checkout.ok()) {
        co_await give_back();
        finish_journal();
        if (res.stash_warning) log::warn(kMergeLog, "{}", *res.stash_warning);
        co_return Err{checkout.error()};
    }
    if (from_branch != target) {
        res.branch_note = "The workspace was switched from " +
            (from_branch.empty() ? "a detached HEAD at " + short_hash(from_head) : "branch " + from_branch) +
            " to branch " + target + " for the merge, and stays there.";
    }
    auto pre = co_await git_out(rt, workspace, "rev-parse", "HEAD");
    res.pre_merge_hash = gitx::stdout_or_empty(pre);
    jf.j.active->pre_merge = res.pre_merge_hash;
    step_to(MergeStage::Merging);

    auto step = co_await run_merge(rt, workspace, branch, message, merge_commit);
    if (!step.ok()) {
        co_await give_back();
        finish_journal();
        co_return Err{step.error()};
    }
    if (step->ok) {
        auto hash = co_await git(rt, workspace, "rev-parse", "--short", "HEAD");
        auto full = co_await git_out(rt, workspace, "rev-parse", "HEAD");
        res.merge_commit = gitx::stdout_or_empty(full);
        jf.j.active->merge_commit = res.merge_commit;
        if (!agent_id.empty() && !res.merge_commit.empty()) {
            jf.j.undo[agent_id] = res.merge_commit;
            jf.j.merged_tips[agent_id] = jf.j.active->tip;
        }
        step_to(MergeStage::Merged);
        co_await give_back();
        finish_journal();
        if (!hash.ok()) co_return Err{hash.error()};
        res.success = true;
        res.commit_hash = *hash;
        co_return res;
    }
    auto conflicts = co_await list_conflicts(rt, workspace);
    if (!conflicts.empty()) {
        res.conflicts = std::move(conflicts);
        step_to(MergeStage::Stopped);
        if (stash) {
            res.stash_warning = std::string("Your uncommitted changes were put aside in the stash (") + kAutoStashMessage +
                ") and come back when the merge is aborted or completed.";
        }
        co_return res;
    }
    co_await give_back();
    finish_journal();
    if (!step->failure.empty()) res.error = step->failure;
    co_return res;
}

namespace {

// The paths a listing of the workspace names that the merge `m` does not bring.
Task<std::set<std::string>> paths_outside_merge(Runtime& rt, const fs::path& ws, const MergeInFlight& m, GitArgs listing) {
    GitArgs touched_args = {"diff", "--name-only", "-z", "--no-renames", m.pre_merge + "..." + m.tip, "--"};
    const auto touched = co_await nul_paths(rt, ws, std::move(touched_args));
    const auto listed = co_await nul_paths(rt, ws, std::move(listing));
    std::set<std::string> foreign;
    for (const auto& p : listed)
        if (!touched.contains(p)) foreign.insert(p);
    co_return foreign;
}

// Why the workspace is no longer exactly in the stopped merge `m`, or nothing when it is.
// `ended`: the merge itself is gone (HEAD, branch or git's merge state changed); otherwise it
// is still there with something of someone else's on top.
struct Mismatch {
    std::string why;
    bool ended = true;
};

Task<std::optional<Mismatch>> stopped_mismatch(Runtime& rt, const fs::path& ws, const MergeInFlight& m) {
    const auto branch = co_await current_branch(rt, ws);
    if (branch != m.target)
        co_return Mismatch{"the workspace is on " + (branch.empty() ? std::string("a detached HEAD") : "branch " + branch) +
                           ", not on " + m.target + " where the merge stopped"};
    const auto head = co_await rev(rt, ws, "HEAD");
    if (head != m.pre_merge)
        co_return Mismatch{"HEAD is at " + short_hash(head) + ", no longer at " + short_hash(m.pre_merge) +
                           " where the merge stopped"};
    const auto merge_head = co_await rev(rt, ws, "MERGE_HEAD");
    if (!m.squash) {
        if (merge_head.empty()) co_return Mismatch{"the merge is no longer in progress (MERGE_HEAD missing)"};
        if (merge_head != m.tip)
            co_return Mismatch{"another merge is in progress (MERGE_HEAD is " + short_hash(merge_head) + ")"};
    } else {
        if (!merge_head.empty())
            co_return Mismatch{"another merge is in progress (MERGE_HEAD is " + short_hash(merge_head) + ")"};
        const bool squash_msg = co_await git_file_exists(rt, ws, "SQUASH_MSG");
        if (!squash_msg) co_return Mismatch{"the squash merge is no longer in progress (SQUASH_MSG missing)"};
    }
    // Anything staged must be the merge's own: its files, resolved or not.
    GitArgs staged_args = {"diff", "--cached", "--name-only", "-z", "--no-renames", "HEAD", "--"};
    const auto foreign = co_await paths_outside_merge(rt, ws, m, std::move(staged_args));
    if (!foreign.empty())
        co_return Mismatch{"the index holds changes the merge did not make (" + joined_names(foreign) + ")", false};
    co_return std::nullopt;
}

// HEAD is the commit the merge `m` would make on the target.
Task<std::string> completed_commit(Runtime& rt, const fs::path& ws, const MergeInFlight& m) {
    if (m.pre_merge.empty()) co_return std::string();
    if (m.step == MergeStage::Merged && !m.merge_commit.empty()) co_return m.merge_commit;
    const auto head = co_await rev(rt, ws, "HEAD");
    if (head.empty() || head == m.pre_merge) co_return std::string();
    const std::string parent = co_await rev(rt, ws, "HEAD^1");
    if (parent != m.pre_merge) co_return std::string();
    const auto second = co_await rev(rt, ws, "HEAD^2");
    if (m.squash ? !second.empty() : second != m.tip) co_return std::string();
    if (m.squash) {
        // A squash commit carries the merge's files; a commit of the user's own on top of
        // the same parent shares none of them.
        GitArgs touched_args = {"diff", "--name-only", "-z", "--no-renames", m.pre_merge + "..." + m.tip, "--"};
        GitArgs made_args = {"diff", "--name-only", "-z", "--no-renames", m.pre_merge, head, "--"};
        const auto touched = co_await nul_paths(rt, ws, std::move(touched_args));
        const auto made = co_await nul_paths(rt, ws, std::move(made_args));
        bool shares = false;
        for (const auto& p : made) shares = shares || touched.contains(p);
        if (!shares) co_return std::string();
    }
    co_return head;
}

// Gives the merge's stash back when the workspace can take it; otherwise says where it is.
Task<std::optional<std::string>> give_stash_back(Runtime& rt, const fs::path& ws, const std::string& stash) {
    if (stash.empty()) co_return std::nullopt;
    const auto op = co_await gitx::operation_in_progress(rt, ws);
    if (op) {
        co_return "Your uncommitted changes from before the merge are kept in the stash (" + std::string(kAutoStashMessage) +
            ", " + short_hash(stash) + "); the workspace has " + *op +
            " in progress, so they were not put back: apply them with git stash apply " + stash;
    }
    co_return co_await restore_auto_stash(rt, ws, stash);
}

}  // namespace

Task<MergeSettlement> settle_merge(Runtime& rt, fs::path workspace) {
    MergeSettlement out;
    JournalFile jf = co_await open_journal(rt, workspace);
    if (!jf.j.active) co_return out;
    MergeInFlight m = *jf.j.active;
    out.agent_id = m.agent_id;
    const std::string what = "The merge of " + m.branch + " into " + m.target;

    const std::string made = co_await completed_commit(rt, workspace, m);
    if (!made.empty()) {
        out.kind = MergeSettlement::Kind::Completed;
        out.pre_merge = m.pre_merge;
        out.merge_commit = made;
        if (!m.agent_id.empty()) {
            jf.j.undo[m.agent_id] = made;
            jf.j.merged_tips[m.agent_id] = m.tip;
        }
        jf.j.active.reset();
        jf.save();
        // A squash committed by hand may leave its prepared message behind.
        const std::string merge_head = co_await rev(rt, workspace, "MERGE_HEAD");
        if (merge_head.empty()) {
            GitArgs staged_args = {"diff", "--cached", "--quiet"};
            auto staged = co_await run_git_output(rt, workspace, std::move(staged_args));
            const bool nothing_staged = staged.ok() && staged->success;
            if (nothing_staged) co_await remove_squash_msg(rt, workspace);
        }
        out.note = co_await give_stash_back(rt, workspace, m.stash);
        log::info(kMergeLog, "{} was completed as {}", what, short_hash(made));
        co_return out;
    }
    if (m.step == MergeStage::Stopped) {
        auto mismatch = co_await stopped_mismatch(rt, workspace, m);
        if (!mismatch || !mismatch->ended) {
            out.kind = MergeSettlement::Kind::Stopped;
            co_return out;
        }
        // Ended another way: the record goes; the edits stay where they are, since the
        // workspace now holds someone else's work.
        out.kind = MergeSettlement::Kind::Ended;
        jf.j.active.reset();
        jf.save();
        std::string note = what + " is no longer in progress: " + mismatch->why + ".";
        if (!m.stash.empty())
            note += " Your uncommitted changes from before the merge are kept in the stash (" +
                std::string(kAutoStashMessage) + ", " + short_hash(m.stash) + "); apply them with git stash apply " + m.stash;
        out.note = note;
        log::info(kMergeLog, "{}", note);
        co_return out;
    }
    // Cut short before it was done: whatever of it is in the workspace is taken back.
    out.kind = MergeSettlement::Kind::RolledBack;
    std::string stash = m.stash;
    if (stash.empty()) {
        // Killed between the stash and its record: our entry is the new top one.
        const auto top = co_await stash_ref(rt, workspace);
        const std::string now = top.value_or("");
        auto subject = co_await git_out(rt, workspace, "log", "-1", "--format=%s", "refs/stash", "--");
        if (!now.empty() && now != m.stash_before &&
            gitx::stdout_or_empty(subject).find(kAutoStashMessage) != std::string::npos)
            stash = now;
    }
    const auto head = co_await rev(rt, workspace, "HEAD");
    const auto branch = co_await current_branch(rt, workspace);
    bool undone = true;
    if (!m.pre_merge.empty() && head == m.pre_merge && branch == m.target) {
        const auto merge_head = co_await rev(rt, workspace, "MERGE_HEAD");
        const bool ours = m.squash ? merge_head.empty() : merge_head == m.tip;
        std::optional<std::string> op;
        if (ours) op = co_await gitx::operation_in_progress(rt, workspace);
        if (op) {
            auto reset = co_await git_out(rt, workspace, "reset", "-q", "--merge");
            undone = reset.ok() && reset->success;
            if (undone) co_await remove_squash_msg(rt, workspace);
            else out.note = what + " was cut short and could not be taken back: " +
                                (reset.ok() ? reset->stderr : reset.error().to_string());
        }
    }
    // Back to where the user was, when the merge had switched away from it.
    if (undone && !m.from.empty() && m.from != m.target && branch == m.target &&
        (m.pre_merge.empty() || head == m.pre_merge)) {
        const std::string named = co_await rev(rt, workspace, "refs/heads/" + m.from);
        const bool detached = m.from.size() == 40 && named.empty();
        GitArgs back_args = {"checkout", "-q"};
        if (detached) back_args.push_back("--detach");
        back_args.push_back(m.from);
        back_args.push_back("--");
        auto back = co_await run_git_output(rt, workspace, std::move(back_args));
        if (!back.ok() || !back->success) log::warn(kMergeLog, "could not return to {} after an interrupted merge", m.from);
    }
    jf.j.active.reset();
    jf.save();
    if (undone) {
        auto stash_note = co_await give_stash_back(rt, workspace, stash);
        out.note = what + " was cut short and has been taken back" +
            (stash_note ? "; " + *stash_note : std::string(stash.empty() ? "." : "; your uncommitted changes are back."));
    } else if (!stash.empty()) {
        *out.note += "; your uncommitted changes are kept in the stash (" + std::string(kAutoStashMessage) + ", " +
            short_hash(stash) + ")";
    }
    log::warn(kMergeLog, "{}", *out.note);
    co_return out;
}

Task<std::string> stopped_merge_agent(Runtime& rt, fs::path workspace) {
    JournalFile jf = co_await open_journal(rt, workspace);
    if (!jf.j.active || jf.j.active->step != MergeStage::Stopped) co_return std::string();
    co_return jf.j.active->agent_id;
}

Task<std::string> recorded_merge_commit(Runtime& rt, fs::path workspace, std::string agent_id) {
    JournalFile jf = co_await open_journal(rt, workspace);
    auto it = jf.j.undo.find(agent_id);
    co_return it == jf.j.undo.end() ? std::string() : it->second;
}

Task<void> forget_merge_commit(Runtime& rt, fs::path workspace, std::string agent_id) {
    JournalFile jf = co_await open_journal(rt, workspace);
    const bool had_tip = jf.j.merged_tips.erase(agent_id) > 0;
    if (jf.j.undo.erase(agent_id) || had_tip) jf.save();
}

Task<std::optional<std::string>> journalled_merge_of(Runtime& rt, fs::path workspace, std::string agent_id,
                                                     fs::path worktree, std::string target) {
    JournalFile jf = co_await open_journal(rt, workspace);
    const auto made = jf.j.undo.find(agent_id);
    const auto tip = jf.j.merged_tips.find(agent_id);
    if (made == jf.j.undo.end() || tip == jf.j.merged_tips.end() || tip->second.empty()) co_return std::nullopt;
    // The agent has made nothing since, and the merge is still on the target.
    const std::string head = co_await rev(rt, worktree, "HEAD");
    if (head != tip->second) co_return std::nullopt;
    if (!gitx::plausible_ref_name(target)) co_return std::nullopt;
    GitArgs on_target = {"merge-base", "--is-ancestor", made->second, "refs/heads/" + target};
    auto r = co_await run_git_output(rt, workspace, std::move(on_target));
    if (!r.ok() || !r->success) co_return std::nullopt;
    co_return made->second;
}

Task<AppResult<std::optional<std::string>>> abort_repo_merge(Runtime& rt, fs::path repo, bool restore_stash) {
    JournalFile jf = co_await open_journal(rt, repo);
    if (!jf.j.active || jf.j.active->step != MergeStage::Stopped)
        co_return Err{err::GitCommandFailed("There is no merge started by this program to abort in " + repo.string())};
    const MergeInFlight m = *jf.j.active;
    if (auto mismatch = co_await stopped_mismatch(rt, repo, m))
        co_return Err{err::MergeInProgress("Cannot abort: " + mismatch->why + "; nothing was changed")};
    if (m.squash) {
        auto reset = co_await git_out(rt, repo, "reset", "-q", "--merge");
        if (!reset.ok() || !reset->success) {
            // Unstaged edits on top of a staged resolution make "--merge" refuse. They may be
            // thrown away only when they are all in the merge's own files.
            GitArgs changed_args = {"diff", "--ignore-submodules=none",
                                    "--name-only", "-z", "--no-renames", "HEAD", "--"};
            const auto foreign = co_await paths_outside_merge(rt, repo, m, std::move(changed_args));
            if (!foreign.empty())
                co_return Err{err::MergeInProgress("Cannot abort: files the merge did not bring have uncommitted edits (" +
                                                   joined_names(foreign) + "); nothing was changed")};
            reset = co_await git_out(rt, repo, "reset", "-q", "--hard", m.pre_merge);
        }
        if (!reset.ok()) co_return Err{reset.error()};
        if (!reset->success) co_return Err{classify_git_error(reset->stderr)};
        // The squash's prepared message would otherwise prefill the user's next commit.
        co_await remove_squash_msg(rt, repo);
    } else {
        CO_TRY(auto ignored, co_await git(rt, repo, "merge", "--abort"));
        (void)ignored;
    }
    jf.j.active.reset();
    jf.save();
    std::optional<std::string> note;
    if (!m.stash.empty()) {
        if (restore_stash) note = co_await restore_auto_stash(rt, repo, m.stash);
        else note = "Your uncommitted changes are kept in the stash (" + std::string(kAutoStashMessage) + ", " +
                    short_hash(m.stash) + ")";
    }
    co_return note;
}

}  // namespace vorn
