/*
 * Merges an agent's branch into a target branch of the user's workspace so that an interrupted run
 * can be finished or undone later. The action is written to a journal as `active` before the
 * workspace is touched, and its stage is updated as the work goes on; settle_merge later reads
 * that entry. Uncommitted edits wait in a stash and return at the end, except when the merge stops
 * in conflicts, where the entry keeps the stash for abort_repo_merge. The journal's undo and
 * merged_tips maps remember, per agent, the merge made and the tip it took in.
 */
#include "git_ops/merge.hpp"

#include <charconv>
#include <set>
#include <map>
#include <mutex>

#include "base/log.hpp"
#include "git_ops/merge_journal.hpp"
#include "platform/atomic_file.hpp"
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
    // Failure is folded into "", so a caller comparing two results has to bear in mind that two
    // unknown revisions are equal.
    auto r = co_await git_out(rt, ws, "rev-parse", "-q", "--verify", "--end-of-options", spec);
    co_return gitx::stdout_or_empty(r);
}

Task<fs::path> git_path(Runtime& rt, const fs::path& ws, std::string name) {
    // A linked worktree has its own git folder, so files such as MERGE_HEAD are found by asking
    // git, not by joining ".git". The path is made absolute so that it does not depend on the
    // current directory.
    auto r = co_await git_out(rt, ws, "rev-parse", "--path-format=absolute", "--git-path", name);
    co_return fs::path(gitx::stdout_or_empty(r));
}

Task<bool> git_file_exists(Runtime& rt, const fs::path& ws, std::string name) {
    auto p = co_await git_path(rt, ws, std::move(name));
    std::error_code ec;
    // An empty path means git gave no answer, and a file system error counts as absent too.
    co_return !p.empty() && fs::exists(p, ec);
}

Task<void> remove_squash_msg(Runtime& rt, const fs::path& ws) {
    auto p = co_await git_path(rt, ws, "SQUASH_MSG");
    std::error_code ec;
    // A failed removal is ignored: the message file has no part in the merge result.
    if (!p.empty()) fs::remove(p, ec);
}

// The branch HEAD is on, or "" when detached.
Task<std::string> current_branch(Runtime& rt, const fs::path& ws) {
    // A branch without commits still gives its name here, since the symbolic ref exists before the
    // first commit.
    auto r = co_await git_out(rt, ws, "symbolic-ref", "-q", "--short", "HEAD");
    co_return gitx::stdout_or_empty(r);
}

// Paths of a git listing run with -z, as bytes.
Task<std::set<std::string>> nul_paths(Runtime& rt, const fs::path& ws, GitArgs args) {
    std::set<std::string> out;
    auto r = co_await run_git_raw(rt, ws, std::move(args));
    // A failed listing gives the same empty set as a listing without paths.
    if (!r.ok() || !r->success()) co_return out;
    for (auto piece : split_nul(r->out)) out.emplace(piece);
    co_return out;
}

std::string joined_names(const std::set<std::string>& names, std::size_t most = 5) {
    std::string out;
    std::size_t n = 0;
    for (const auto& p : names) {
        // With seven names and a limit of five the text is "a, b, c, d, e and 2 more". This is
        // reached only when a further name exists, so the number is at least 1. The set is sorted,
        // which keeps the wording stable.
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
    // Writes the whole journal, with both maps and the active entry. A zero code means it was
    // written.
    std::error_code save() { return write_merge_journal(file, j); }
};

// Each call reads the file anew, so a copy opened before another function saves is out of date,
// and saving it would undo that write. This is why callers run settle_merge first and open the
// journal afterwards.
Task<JournalFile> open_journal(Runtime& rt, const fs::path& ws) {
    JournalFile jf;
    jf.file = co_await merge_journal_path(rt, ws);
    jf.j = read_merge_journal(jf.file);
    co_return jf;
}

// refs/stash names the newest entry's commit. Comparing it before and after a push tells whether
// an entry was made.
Task<std::optional<std::string>> stash_ref(Runtime& rt, const fs::path& ws) {
    auto r = co_await git_out(rt, ws, "rev-parse", "-q", "--verify", "refs/stash");
    if (!r.ok() || !r->success || r->stdout.empty()) co_return std::nullopt;
    co_return r->stdout;
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
    std::uint64_t n = 0;
    auto t = trim_whitespace(text);
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // "12" with a line feed gives 12; "", "-1", "12 3" and a number beyond 64 bits give nothing,
    // so the caller can tell an unreadable count from 0.
    if (ec != std::errc{} || p != t.data() + t.size() || t.empty()) return std::nullopt;
    return n;
}

std::string short_hash(const std::string& h) { return h.substr(0, 10); }

}  // namespace

namespace gitx {

// "HEAD" is refused because it would mean whatever is checked out, not a branch of that name.
bool plausible_ref_name(std::string_view name) { return name != "HEAD" && is_git_value(GitValue::Branch, name); }

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // With "<=" the piece after a final line feed is read as well, and the trailing empty lines
    // are then popped. "a\r\n\nb\n" gives "a", "" and "b": inner empty lines stay, and one
    // carriage return per line goes.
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

// Folds "could not run", "failed" and "printed nothing" into one empty string. Callers that need
// to tell them apart look at the result itself.
std::string stdout_or_empty(const AppResult<GitOutput>& r) { return r.ok() && r->success ? r->stdout : std::string(); }

// Looks for git's state files first and for unmerged index entries last. The first match names the
// operation, so the order of the marks decides when several are present.
Task<std::optional<std::string>> operation_in_progress(Runtime& rt, fs::path repo) {
    auto dir_out = co_await git_out(rt, repo, "rev-parse", "--path-format=absolute", "--git-dir");
    const auto dir_text = stdout_or_empty(dir_out);
    if (!dir_text.empty()) {
        const fs::path dir(dir_text);
        static const std::pair<const char*, const char*> marks[] = {
            {"MERGE_HEAD", "a merge"},    {"rebase-merge", "a rebase"},
            {"rebase-apply", "a rebase"}, {"CHERRY_PICK_HEAD", "a cherry-pick"},
            {"REVERT_HEAD", "a revert"},  {"BISECT_START", "a bisect"},
            {"BISECT_LOG", "a bisect"},
        };
        for (const auto& [file, name] : marks) {
            std::error_code ec;
            if (fs::exists(dir / file, ec)) co_return std::string(name);
        }
        // A squash merge leaves only its message and the staged result until committed.
        std::error_code ec;
        // A leftover SQUASH_MSG proves nothing alone, so staged changes are required too. "diff
        // --cached --quiet" exits with failure when there are some, hence the negated success.
        if (fs::exists(dir / "SQUASH_MSG", ec)) {
            auto staged = co_await git_out(rt, repo, "diff", "--cached", "--quiet");
            if (staged.ok() && !staged->success) co_return std::string("a squash merge");
        }
    }
    // Unmerged entries can exist without a state file, for example after a stash pop that met
    // conflicts.
    auto unmerged = co_await git_out(rt, repo, "ls-files", "-u");
    if (!stdout_or_empty(unmerged).empty()) co_return std::string("an unresolved merge");
    co_return std::nullopt;
}

// A returned text is the reason to stop; nothing means the action may go on.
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
    // The first four keys are written even when unset, then as null, while the two notes below
    // appear only when there is one. The full merge and pre-merge hashes stay out of the JSON.
    j["success"] = r.success;
    j["commit_hash"] = r.commit_hash ? Json(*r.commit_hash) : Json(nullptr);
    j["conflicts"] = r.conflicts ? conflicts_to_json(*r.conflicts) : Json(nullptr);
    j["error"] = r.error ? Json(*r.error) : Json(nullptr);
    if (r.stash_warning) j["stash_warning"] = *r.stash_warning;
    if (r.branch_note) j["branch_note"] = *r.branch_note;
    return j;
}

Task<std::optional<std::string>> auto_stash(Runtime& rt, fs::path workspace) {
    // "stash push" also succeeds when it finds nothing to save, so the exit status cannot tell
    // whether an entry was made. The move of refs/stash does.
    auto before = co_await stash_ref(rt, workspace);
    auto pushed = co_await git_out(rt, workspace, "stash", "push", "-m", kAutoStashMessage);
    if (pushed.ok() && !pushed->success) log::warn(kMergeLog, "auto-stash before merge failed: {}", pushed->stderr);
    auto after = co_await stash_ref(rt, workspace);
    if (!after || after == before) co_return std::nullopt;
    // The commit hash is returned, not "stash@{0}", because positions shift when another entry is
    // pushed.
    co_return after;
}

Task<bool> merge_head_exists(Runtime& rt, fs::path repo) {
    // True for a merge with two parents that is not yet committed; a squash has no MERGE_HEAD.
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

// Also compared with the failure text in merge_worktree_branch to recognise this outcome, so both
// places must go on using this one constant.
constexpr std::string_view kNothingToMerge =
    "No changes to merge \xE2\x80\x94 branch is already up to date with the target branch";

// The step's failure text: git's own reason, never its output of a run a signal ended.
std::string failure_text(const GitOutput& o) {
    if (o.term_signal != 0) return signal_failure_text(o.term_signal, o.stderr);
    // git reports merge conflicts on standard output, so that is the fallback when standard error
    // is empty.
    return !o.stderr.empty() ? o.stderr : o.stdout;
}

Task<bool> write_git_file(Runtime& rt, const fs::path& ws, std::string name, std::string content) {
    auto p = co_await git_path(rt, ws, std::move(name));
    // True only when git gave a path and the write reported no error.
    co_return !p.empty() && !write_file_atomic(p, content);
}

// A merge whose three-way base is `base` (the agent's commit its last squash merge took
// in) rather than the commit both branches share: what the agent did since is merged, and
// its squashed work, already in the target, is not met again. Left as git leaves its own
// merge: MERGE_HEAD (a merge commit) or SQUASH_MSG (a squash) in place, conflicts staged.
Task<AppResult<GitOutput>> merge_from_base(Runtime& rt, const fs::path& ws, const std::string& base,
                                           const std::string& branch, const std::string& message, bool merge_commit) {
    // Resolved once, so that the hash written to MERGE_HEAD and the commit merged below are the
    // same even if the branch moves meanwhile.
    const std::string tip = co_await rev(rt, ws, branch + "^{commit}");
    // Written first, so a kill during the merge finds it marked as ours.
    bool marked = !tip.empty();
    if (marked && merge_commit) {
        // The later commit takes its second parent from MERGE_HEAD and its default text from
        // MERGE_MSG. "no-ff" in MERGE_MODE keeps git from dropping a parent that it could reach
        // through the other.
        marked = co_await write_git_file(rt, ws, "MERGE_HEAD", tip + "\n");
        if (marked) marked = co_await write_git_file(rt, ws, "MERGE_MSG", message + "\n");
        if (marked) marked = co_await write_git_file(rt, ws, "MERGE_MODE", "no-ff");
    } else if (marked) {
        // No MERGE_HEAD here, so the commit made afterwards has a single parent.
        marked = co_await write_git_file(rt, ws, "SQUASH_MSG", message + "\n");
    }
    if (!marked) co_return Err{err::GitCommandFailed("could not prepare the merge of " + branch)};
    // The base stands before "--", our side and theirs after it. Say the target squashed agent
    // commits A and B, and the agent then made C: with B as the base only C's changes are applied,
    // while the shared ancestor would bring A and B in again. This command updates the index and
    // files and makes no commit.
    GitArgs args = {"merge-recursive", base, "--", "HEAD", tip};
    co_return co_await run_git_output(rt, ws, std::move(args));
}

// Makes the merge and its commit in one of four ways: merge commit or squash, each from git's own
// base or a given one. An Err means that git could not be run or the merge not prepared; a
// MergeStep with ok false carries git's refusal, a conflict or "nothing to merge", which the
// caller has to tell apart.
Task<AppResult<MergeStep>> run_merge(Runtime& rt, const fs::path& ws, const std::string& branch,
                                     const std::string& message, bool merge_commit, const std::string& base) {
    if (merge_commit) {
        if (!base.empty()) {
            CO_TRY(auto out, co_await merge_from_base(rt, ws, base, branch, message, true));
            if (!out.success) co_return MergeStep{false, failure_text(out)};
            // merge_from_base left MERGE_HEAD in place, which turns this plain commit into a merge
            // commit.
            GitArgs commit = {"commit", "-q", "--no-edit", "-F", "-"};
            auto committed = co_await run_git_with_stdin(rt, ws, std::move(commit), message);
            if (!committed.ok()) co_return MergeStep{false, committed.error().to_string()};
            co_return MergeStep{true, {}};
        }
        // --no-ff forces a commit even where the target could simply move forward, so there is one
        // merge commit to record for the agent.
        CO_TRY(auto out, co_await git_out(rt, ws, "merge", "--no-ff", "--no-edit", "-m", message, branch));
        co_return MergeStep{out.success, out.success ? std::string() : failure_text(out)};
    }
    if (!base.empty()) {
        CO_TRY(auto out, co_await merge_from_base(rt, ws, base, branch, message, false));
        if (!out.success) co_return MergeStep{false, failure_text(out)};
    } else {
        CO_TRY(auto out, co_await git_out(rt, ws, "merge", "--squash", branch));
        if (!out.success) co_return MergeStep{false, failure_text(out)};
    }
    // Success means that the index equals HEAD. "merge --squash" exits with success even when it
    // brought nothing, so its own status cannot show this.
    CO_TRY(auto staged, co_await git_out(rt, ws, "diff", "--cached", "--quiet", "--ignore-submodules=none"));
    if (staged.success) {
        // Nothing staged: the squash's prepared message would prefill the user's next commit.
        co_await remove_squash_msg(rt, ws);
        co_return MergeStep{false, std::string(kNothingToMerge)};
    }
    // Seen staged above, submodules included (git's own check follows the user's configuration).
    GitArgs args{"commit", "-F", "-", "--allow-empty"};
    auto committed = co_await run_git_with_stdin(rt, ws, std::move(args), message);
    if (!committed.ok()) co_return MergeStep{false, committed.error().to_string()};
    co_return MergeStep{true, {}};
}

}  // namespace

// Gives nothing back when the edits are in place again; any text tells the user where they are
// instead.
Task<std::optional<std::string>> restore_auto_stash(Runtime& rt, fs::path workspace, std::string stash_commit) {
    auto list = co_await git_out(rt, workspace, "stash", "list", "--format=%H");
    const auto lines = gitx::split_lines(gitx::stdout_or_empty(list));
    std::optional<std::size_t> index;
    // pop takes a position, not a hash, so the entry is looked up. If the user stashed something
    // after the merge began, the entry is at 1, not 0.
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == stash_commit) index = i;
    if (!index) {
        co_return "The stash entry " + short_hash(stash_commit) + " (" + kAutoStashMessage +
            ") made before the merge is no longer in the stash list; recover it with git stash apply " + stash_commit;
    }
    const std::string ref = "stash@{" + std::to_string(*index) + "}";
    GitArgs unmerged_args = {"diff", "--name-only", "-z", "--diff-filter=U"};
    auto popped = co_await git_out(rt, workspace, "stash", "pop", ref);
    // A successful pop also removes the entry, so no later call finds it.
    if (popped.ok() && popped->success) co_return std::nullopt;
    // git keeps the entry when its edits met the merged ones; those files hold markers.
    auto marked = co_await nul_paths(rt, workspace, std::move(unmerged_args));
    // Unmerged files mean that the edits were applied with conflicts. An empty set means that pop
    // failed in another way, which the text further down reports with git's reason.
    if (!marked.empty()) {
        // Unstaged again, so the index is not left in a half-done merge; the markers stay.
        GitArgs unstage = {"reset", "-q", "--"};
        for (const auto& p : marked) unstage.push_back(gitx::literal(p));
        auto reset = co_await run_git_raw(rt, workspace, std::move(unstage));
        (void)reset;
        log::warn(kMergeLog, "auto-stash {} met the merged work in {}", short_hash(stash_commit), joined_names(marked));
        // A pop that met conflicts keeps its entry, so `ref` still names it in this message.
        co_return "Your uncommitted changes and the merged work changed the same lines of " + joined_names(marked) +
            ": " + (marked.size() == 1 ? "that file now holds" : "these files now hold") +
            " conflict markers to resolve. Your edits are also kept unchanged in the stash as " + ref + " (" +
            kAutoStashMessage + "); drop it with git stash drop once resolved.";
    }
    std::string why =
        popped.ok() ? (popped->stderr.empty() ? popped->stdout : popped->stderr) : popped.error().to_string();
    if (why.empty()) why = "git stash pop failed";
    log::warn(kMergeLog, "could not restore the auto-stash {}: {}", short_hash(stash_commit), why);
    co_return "Your uncommitted changes could not be restored automatically; they are kept in the stash as " + ref +
        " (" + kAutoStashMessage + "): " + why;
}

Task<std::vector<std::string>> commits_on_no_branch(Runtime& rt, fs::path repo) {
    std::vector<std::string> out;
    const std::string on_branch = co_await current_branch(rt, repo);
    // On a branch the commits are held by that branch, so there is nothing to warn about.
    if (!on_branch.empty()) co_return out;
    // Lists what HEAD reaches and no local branch does. A commit held only by a tag or a remote
    // branch is still listed.
    auto r = co_await git_out(rt, repo, "log", "--format=%h %s", "HEAD", "--not", "--branches", "--");
    const auto lines = gitx::split_lines(gitx::stdout_or_empty(r));
    for (std::size_t i = 0; i < lines.size() && i < 5; ++i) out.push_back(lines[i]);
    // Eight commits give five lines and "and 3 more", so the list has at most six entries.
    if (lines.size() > 5) out.push_back("and " + std::to_string(lines.size() - 5) + " more");
    co_return out;
}

std::string loose_commits_refusal(const std::string& action, const std::string& target,
                                  const std::vector<std::string>& loose) {
    std::string list;
    for (const auto& l : loose) list += (list.empty() ? "" : "; ") + l;
    return "Cannot " + action + ": the workspace is on a detached HEAD with commits that are on no branch (" + list +
           "); switching to " + target +
           " would leave them behind. Create a branch for them first (git branch <name>).";
}

namespace {

// What taking back an unfinished action did.
struct TakeBack {
    // Stays true when there was nothing to undo; false means that a git reset was tried and
    // failed.
    bool undone = true;
    std::string why;                        // when not undone: git's reason
    std::optional<std::string> stash_note;  // where the user's edits are, when not simply back
};

// Declared early because merge_worktree_branch uses the same recovery steps that settle_merge runs
// after an interruption.
Task<std::string> completed_commit(Runtime& rt, const fs::path& ws, const MergeInFlight& m);
Task<TakeBack> take_back(Runtime& rt, const fs::path& ws, JournalFile& jf);

std::string unjournalled_refusal(const std::string& action, const fs::path& file, std::error_code ec) {
    // An empty path stands for a workspace whose git folder could not be found.
    return "Cannot " + action + ": its journal " + (file.empty() ? std::string("(no git folder)") : file.string()) +
           " cannot be written (" + ec.message() +
           "), and an action that could not be finished or taken back after a "
           "crash is not started; nothing was changed";
}

// The agent's commit its last squash merge took in, when the next merge should start from
// there: that squash still stands on the target, the agent's branch went on from that commit,
// and the target does not hold it itself (as after a merge commit). "" otherwise.
Task<std::string> squash_point(Runtime& rt, const fs::path& ws, const MergeJournal& j, const std::string& agent_id,
                               const std::string& tip, const std::string& target) {
    if (agent_id.empty() || tip.empty()) co_return std::string();
    const auto t = j.merged_tips.find(agent_id);
    const auto made = j.undo.find(agent_id);
    // Both records are needed: merged_tips says where the agent stood, and undo says which commit
    // on the target took that in.
    if (t == j.merged_tips.end() || made == j.undo.end() || t->second.empty() || made->second.empty())
        co_return std::string();
    // Exit 0 is the only "yes"; a git error counts as "no", like a commit that is not an ancestor.
    auto ancestor = [&](const std::string& a, const std::string& b) -> Task<bool> {
        GitArgs args = {"merge-base", "--is-ancestor", a, b};
        auto r = co_await run_git_output(rt, ws, std::move(args));
        co_return r.ok() && r->success;
    };
    const std::string target_ref = "refs/heads/" + target;
    // Say squash S took in B and the agent is now at C. B must lie below C, which fails after a
    // rebase; S must still be on the target, which fails once it is reset away; and B itself must
    // not be on the target. After a merge commit B is there, and git's own shared base already is
    // right.
    if (!co_await ancestor(t->second, tip)) co_return std::string();
    if (!co_await ancestor(made->second, target_ref)) co_return std::string();
    if (co_await ancestor(t->second, target_ref)) co_return std::string();
    co_return t->second;
}

}  // namespace

// Runs in a fixed order: checks that change nothing, the journal entry, stash, checkout, merge,
// and the stash again. A missing target branch is an Err; other refusals come back as a
// MergeResult with its error text set. A stop in conflicts returns with the stash put aside and
// the journal entry still active.
Task<AppResult<MergeResult>> merge_worktree_branch(Runtime& rt, fs::path workspace, std::string target,
                                                   std::string branch, std::string message,
                                                   std::optional<fs::path> worktree, bool merge_commit,
                                                   std::string agent_id) {
    MergeResult res;
    // Keeps what `res` holds already, so a stash warning set earlier reaches the caller along with
    // the refusal.
    const auto refuse = [&res](std::string why) {
        res.success = false;
        res.error = std::move(why);
        return res;
    };
    if (!gitx::plausible_ref_name(target))
        co_return Err{err::BranchNotFound("Branch '" + target + "' no longer exists")};
    // The full ref name keeps a tag or remote branch of the same name from passing for the target.
    auto verified =
        co_await git_out(rt, workspace, "rev-parse", "-q", "--verify", "refs/heads/" + target + "^{commit}");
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
        // Counts the agent's commits that the target lacks. A count that cannot be read is refused
        // like 0.
        auto ahead = co_await git_out(rt, *worktree, "rev-list", "--count", target + "..HEAD");
        auto n = parse_count(gitx::stdout_or_empty(ahead));
        if (!n || *n == 0)
            co_return refuse("Branch is already up to date with " + target + ". All changes have already been merged.");
    }

    // Switching away from a detached HEAD would leave its own commits reachable from no branch.
    const std::string from_branch = co_await current_branch(rt, workspace);
    // Read before the checkout moves HEAD, as this is where a rollback returns to.
    const std::string from_head = co_await rev(rt, workspace, "HEAD");
    if (from_branch.empty()) {
        auto loose = co_await commits_on_no_branch(rt, workspace);
        if (!loose.empty()) co_return refuse(loose_commits_refusal("merge", target, loose));
    }

    // Only whether this is empty matters: it decides about the stash. It is read before the
    // journal entry exists, so a failure here leaves nothing to clean up.
    CO_TRY(auto status, co_await git(rt, workspace, "status", "--porcelain"));
    JournalFile jf = co_await open_journal(rt, workspace);
    // Overwriting an entry that settle_merge left in place would lose the only record of that
    // action's stash and starting point.
    if (jf.j.active)
        co_return refuse("Cannot merge: another git action of this program is in progress in " + workspace.string() +
                         " (process " + std::to_string(jf.j.active->owner.pid) + "); try again when it has finished");
    MergeInFlight flight;
    // The owner lets settle_merge tell an action still running from one whose process has ended.
    flight.owner = this_process();
    flight.agent_id = agent_id;
    flight.branch = branch;
    // Recovery compares MERGE_HEAD and commit parents with this hash, so it is recorded before the
    // merge starts.
    flight.tip = co_await rev(rt, workspace, branch + "^{commit}");
    flight.target = target;
    // A branch name, or a full hash when HEAD was detached. take_back tells them apart before it
    // switches back.
    flight.from = from_branch.empty() ? from_head : from_branch;
    flight.message = message;
    flight.squash = !merge_commit;
    flight.base = co_await squash_point(rt, workspace, jf.j, agent_id, flight.tip, target);
    // After a squash the agent's commits still count as missing from the target, so the count
    // above is not 0. The recorded tip shows that nothing new was made.
    if (!flight.base.empty() && flight.base == flight.tip)
        co_return refuse("Branch is already up to date with " + target + ". All changes have already been merged.");
    // If the process ends after stashing but before the entry's hash is saved, take_back finds the
    // entry because refs/stash differs from this value.
    const auto stash_before = co_await stash_ref(rt, workspace);
    flight.stash_before = stash_before.value_or("");
    jf.j.active = flight;
    // Nothing is touched unless each step can be written down first.
    if (auto ec = jf.save()) {
        jf.j.active.reset();
        co_return refuse(unjournalled_refusal("merge", jf.file, ec));
    }
    // Sets the stage in memory and on disk. The returned code tells whether the next step may
    // start.
    auto step_to = [&](MergeStage s) {
        jf.j.active->step = s;
        return jf.save();
    };
    auto finish_journal = [&] {
        // Drops the active entry alone; the per-agent maps are saved with the rest and outlive the
        // merge.
        jf.j.active.reset();
        jf.save();
    };
    // Takes back whatever of the merge is in the workspace, and then gives the stash back.
    auto roll_back = [&]() -> Task<TakeBack> { co_return co_await take_back(rt, workspace, jf); };

    std::optional<std::string> stash;
    // Untracked files alone make the status non-empty, but a plain "stash push" leaves them where
    // they are, so `stash` can still be empty afterwards.
    if (!status.empty()) stash = co_await auto_stash(rt, workspace);
    if (stash) {
        jf.j.active->stash = *stash;
        // With the stash unrecorded a later recovery would have to guess, so the edits go back at
        // once and the merge does not start.
        if (auto ec = step_to(MergeStage::Stashed)) {
            res.stash_warning = co_await restore_auto_stash(rt, workspace, *stash);
            finish_journal();
            co_return refuse(unjournalled_refusal("merge", jf.file, ec));
        }
    }

    // Every ending from here on gives the stash back, except a stop in conflicts.
    auto give_back = [&]() -> Task<void> {
        if (stash) res.stash_warning = co_await restore_auto_stash(rt, workspace, *stash);
    };

    // The closing "--" makes git read `target` as a branch even when a file has the same name.
    auto checkout = co_await git(rt, workspace, "checkout", "-q", target, "--");
    if (!checkout.ok()) {
        // The edits return before the entry is cleared, so an interruption between the two still
        // finds a record. An Err has no room for the stash warning, so it goes to the log.
        co_await give_back();
        finish_journal();
        if (res.stash_warning) log::warn(kMergeLog, "{}", *res.stash_warning);
        co_return Err{checkout.error()};
    }
    if (from_branch != target) {
        res.branch_note =
            "The workspace was switched from " +
            (from_branch.empty() ? "a detached HEAD at " + short_hash(from_head) : "branch " + from_branch) +
            " to branch " + target + " for the merge, and stays there.";
    }
    auto pre = co_await git_out(rt, workspace, "rev-parse", "HEAD");
    res.pre_merge_hash = gitx::stdout_or_empty(pre);
    // Saved together with the Merging stage and before git runs. Recovery compares HEAD with it to
    // tell a merge that was made from one that was not.
    jf.j.active->pre_merge = res.pre_merge_hash;
    if (auto ec = step_to(MergeStage::Merging)) {
        jf.j.active->pre_merge.clear();  // nothing of the merge to take back: only the checkout
        // With pre_merge empty, take_back skips the reset and only returns to the former branch.
        // The switch is undone, so the note about it is dropped below.
        const TakeBack back = co_await roll_back();
        res.stash_warning = back.stash_note;
        res.branch_note.reset();
        co_return refuse(unjournalled_refusal("merge", jf.file, ec));
    }

    auto step = co_await run_merge(rt, workspace, branch, message, merge_commit, flight.base);
    // Being up to date is no failure to roll back; it leaves by the plain ending at the bottom.
    const bool nothing_to_merge = step.ok() && !step->ok && step->failure == kNothingToMerge;
    std::optional<std::vector<ConflictInfo>> conflicts;
    if (step.ok() && !step->ok && !nothing_to_merge) {
        // Unmerged files tell a stop in conflicts, which the user can resolve, from a refusal,
        // which has to be taken back.
        auto listed = co_await list_conflicts(rt, workspace);
        if (!listed.empty()) conflicts = std::move(listed);
    }
    std::optional<std::string> made;
    if (!step.ok() || (!step->ok && !nothing_to_merge && !conflicts)) {
        // git refused or failed (a hook, signing, a signal): what it left is taken back
        // before the user's edits return, unless the commit was made after all.
        const std::string reason = step.ok() ? step->failure : step.error().to_string();
        // git can report a failure although the commit exists, for instance when a signal ends it
        // late. Undoing then would throw away a finished merge.
        auto done = co_await completed_commit(rt, workspace, *jf.j.active);
        if (done.empty()) {
            const TakeBack back = co_await roll_back();
            // A plain error is enough when the workspace is as it was; otherwise the result must
            // tell what is left there.
            if (!step.ok() && back.undone) co_return Err{step.error()};
            res.stash_warning = back.stash_note;
            res.error = reason.empty() ? std::string("git failed without saying why") : reason;
            // If the merge stays, the workspace stays on the target, so branch_note is kept in the
            // other case.
            if (back.undone) {
                res.branch_note.reset();
                log::warn(kMergeLog, "merge of {} into {} failed and was taken back: {}", branch, target, *res.error);
            } else {
                *res.error += "; what the merge left could not be taken back (" + back.why +
                              "), so it is kept as a stopped merge: abort it to end it";
                if (stash)
                    res.stash_warning = std::string("Your uncommitted changes are kept in the stash (") +
                                        kAutoStashMessage + ") until the merge is aborted.";
            }
            co_return res;
        }
        log::warn(kMergeLog, "git reported a failure ({}) but made the merge {}", reason, short_hash(done));
        made = done;
    }
    if (made || step->ok) {
        // The short hash is for display, the full one below for the journal. Both are read before
        // the stash comes back.
        auto hash = co_await git(rt, workspace, "rev-parse", "--short", "HEAD");
        auto full = co_await git_out(rt, workspace, "rev-parse", "HEAD");
        res.merge_commit = gitx::stdout_or_empty(full);
        jf.j.active->merge_commit = res.merge_commit;
        if (!agent_id.empty() && !res.merge_commit.empty()) {
            // The two maps are set together, as squash_point and journalled_merge_of need both.
            // The tip is the one recorded at the start, so commits the agent made during the merge
            // count as new next time.
            jf.j.undo[agent_id] = res.merge_commit;
            jf.j.merged_tips[agent_id] = jf.j.active->tip;
        }
        // The commit cannot be unmade because its record failed, so this is logged and the merge
        // still counts as done.
        if (auto ec = step_to(MergeStage::Merged))
            log::warn(kMergeLog, "the merge {} is made but its record could not be written: {}", res.merge_commit,
                      ec.message());
        co_await give_back();
        finish_journal();
        // Checked last, so that a failed hash lookup leaves neither a stash nor an active entry
        // behind.
        if (!hash.ok()) co_return Err{hash.error()};
        res.success = true;
        res.commit_hash = *hash;
        co_return res;
    }
    if (conflicts) {
        res.conflicts = std::move(conflicts);
        // The entry stays active on purpose: abort_repo_merge needs its stash, base and starting
        // commit, and settle_merge uses it to see how the user ended the merge.
        step_to(MergeStage::Stopped);
        if (stash) {
            res.stash_warning = std::string("Your uncommitted changes were put aside in the stash (") +
                                kAutoStashMessage + ") and come back when the merge is aborted or completed.";
        }
        co_return res;
    }
    // Only "nothing to merge" gets here; success, conflicts and failures have returned above.
    co_await give_back();
    finish_journal();
    if (!step->failure.empty()) res.error = step->failure;
    co_return res;
}

namespace {

// The paths a listing of the workspace names that the merge `m` does not bring.
// The paths the merge `m` brings: what the agent's branch changed since the merge's base.
GitArgs merge_touched_args(const MergeInFlight& m) {
    // With a recorded base the comparison runs straight from it to the tip. Otherwise the three
    // dots start at the commit both sides share. --no-renames lists the old and the new path of a
    // moved file, so both count as the merge's own.
    if (!m.base.empty()) return {"diff", "--name-only", "-z", "--no-renames", m.base, m.tip, "--"};
    return {"diff", "--name-only", "-z", "--no-renames", m.pre_merge + "..." + m.tip, "--"};
}

Task<std::set<std::string>> paths_outside_merge(Runtime& rt, const fs::path& ws, const MergeInFlight& m,
                                                GitArgs listing) {
    GitArgs touched_args = merge_touched_args(m);
    const auto touched = co_await nul_paths(rt, ws, std::move(touched_args));
    const auto listed = co_await nul_paths(rt, ws, std::move(listing));
    std::set<std::string> foreign;
    // With a.txt and b.txt listed and only a.txt touched, the result is b.txt. If the merge's own
    // list cannot be read, each listed path counts as foreign, which makes callers hold back.
    for (const auto& p : listed)
        if (!touched.contains(p)) foreign.insert(p);
    co_return foreign;
}

// Why the workspace is no longer exactly in the stopped merge `m`, or nothing when it is.
// `ended`: the merge itself is gone (HEAD, branch or git's merge state changed); otherwise it
// is still there with something of someone else's on top.
struct Mismatch {
    std::string why;
    // True by default, because all but the last of the checks below find the merge itself gone.
    bool ended = true;
};

// Checks branch, HEAD, git's merge state and the index in that order, and reports the first
// difference. Edits that are not staged are not looked at here.
Task<std::optional<Mismatch>> stopped_mismatch(Runtime& rt, const fs::path& ws, const MergeInFlight& m) {
    const auto branch = co_await current_branch(rt, ws);
    if (branch != m.target)
        co_return Mismatch{"the workspace is on " +
                           (branch.empty() ? std::string("a detached HEAD") : "branch " + branch) + ", not on " +
                           m.target + " where the merge stopped"};
    const auto head = co_await rev(rt, ws, "HEAD");
    if (head != m.pre_merge)
        co_return Mismatch{"HEAD is at " + short_hash(head) + ", no longer at " + short_hash(m.pre_merge) +
                           " where the merge stopped"};
    const auto merge_head = co_await rev(rt, ws, "MERGE_HEAD");
    // A merge commit needs MERGE_HEAD at the recorded tip. A squash never sets it, so there its
    // presence means that someone began another merge.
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
    // No starting commit was recorded, so git's merge had not begun.
    if (m.pre_merge.empty()) co_return std::string();
    // This stage is saved after the commit, so its hash is taken as it is, even when the user has
    // since committed on top.
    if (m.step == MergeStage::Merged && !m.merge_commit.empty()) co_return m.merge_commit;
    const auto head = co_await rev(rt, ws, "HEAD");
    if (head.empty() || head == m.pre_merge) co_return std::string();
    // HEAD must sit exactly one step above the starting commit. With pre_merge P, a HEAD of M
    // whose first parent is P passes, while a further commit on M does not.
    const std::string parent = co_await rev(rt, ws, "HEAD^1");
    if (parent != m.pre_merge) co_return std::string();
    const auto second = co_await rev(rt, ws, "HEAD^2");
    // A squash has one parent, so the lookup of a second must come back empty; a merge commit must
    // have the agent's tip there.
    if (m.squash ? !second.empty() : second != m.tip) co_return std::string();
    if (m.squash) {
        // A squash commit carries the merge's files; a commit of the user's own on top of
        // the same parent shares none of them.
        GitArgs touched_args = merge_touched_args(m);
        GitArgs made_args = {"diff", "--name-only", "-z", "--no-renames", m.pre_merge, head, "--"};
        const auto touched = co_await nul_paths(rt, ws, std::move(touched_args));
        const auto made = co_await nul_paths(rt, ws, std::move(made_args));
        bool shares = false;
        // One common path is enough, since the user may have changed the set of files while
        // resolving conflicts.
        for (const auto& p : made) shares = shares || touched.contains(p);
        if (!shares) co_return std::string();
    }
    co_return head;
}

// Gives the merge's stash back when the workspace can take it; otherwise says where it is.
Task<std::optional<std::string>> give_stash_back(Runtime& rt, const fs::path& ws, const std::string& stash) {
    if (stash.empty()) co_return std::nullopt;
    // Edits popped into an unfinished operation would mix with its files, so the stash stays put
    // and the text names the command to apply it.
    const auto op = co_await gitx::operation_in_progress(rt, ws);
    if (op) {
        co_return "Your uncommitted changes from before the merge are kept in the stash (" +
            std::string(kAutoStashMessage) + ", " + short_hash(stash) + "); the workspace has " + *op +
            " in progress, so they were not put back: apply them with git stash apply " + stash;
    }
    co_return co_await restore_auto_stash(rt, ws, stash);
}

// Undoes an unfinished merge, both right after a failure and after an interruption. It resets
// git's merge, returns to the former branch, saves the journal and then gives the stash back. It
// needs an active entry; when the reset fails that entry is turned into a stopped merge.
Task<TakeBack> take_back(Runtime& rt, const fs::path& ws, JournalFile& jf) {
    TakeBack out;
    // Copied because the entry is cleared or changed below while its values are still needed.
    const MergeInFlight m = *jf.j.active;
    std::string stash = m.stash;
    if (stash.empty()) {
        // Killed between the stash and its record: our entry is the new top one.
        const auto top = co_await stash_ref(rt, ws);
        const std::string now = top.value_or("");
        auto subject = co_await git_out(rt, ws, "log", "-1", "--format=%s", "refs/stash", "--");
        // Both tests are needed: an older auto-stash has the right message but equals
        // stash_before, and a stash the user made since is new but lacks the message.
        if (!now.empty() && now != m.stash_before &&
            gitx::stdout_or_empty(subject).find(kAutoStashMessage) != std::string::npos)
            stash = now;
    }
    const auto head = co_await rev(rt, ws, "HEAD");
    const auto branch = co_await current_branch(rt, ws);
    // The reset runs only where the merge began. If HEAD or the branch has moved, the workspace
    // holds other work and is left alone.
    if (!m.pre_merge.empty() && head == m.pre_merge && branch == m.target) {
        const auto merge_head = co_await rev(rt, ws, "MERGE_HEAD");
        const bool ours = m.squash ? merge_head.empty() : merge_head == m.tip;
        std::optional<std::string> op;
        // With no operation in progress there is nothing to reset, and `undone` stays true.
        if (ours) op = co_await gitx::operation_in_progress(rt, ws);
        if (op) {
            // "reset --merge" puts back the files that the merge staged and keeps unstaged edits
            // elsewhere; git refuses when a file has both.
            auto reset = co_await git_out(rt, ws, "reset", "-q", "--merge");
            out.undone = reset.ok() && reset->success;
            if (!out.undone) out.why = reset.ok() ? failure_text(*reset) : reset.error().to_string();
        }
        // The squash's prepared message, also one written for a merge git then refused.
        if (out.undone && m.squash && merge_head.empty()) co_await remove_squash_msg(rt, ws);
    }
    // Back to where the user was, when the merge had switched away from it.
    if (out.undone && !m.from.empty() && m.from != m.target && branch == m.target &&
        (m.pre_merge.empty() || head == m.pre_merge)) {
        const std::string named = co_await rev(rt, ws, "refs/heads/" + m.from);
        // A 40-character value with no branch of that name is the hash of a detached HEAD. It is
        // checked out as such, and a branch by its name.
        const bool detached = m.from.size() == 40 && named.empty();
        GitArgs back_args = {"checkout", "-q"};
        if (detached) back_args.push_back("--detach");
        back_args.push_back(m.from);
        back_args.push_back("--");
        auto back = co_await run_git_output(rt, ws, std::move(back_args));
        // The merge is undone even if the switch fails, so this is logged and does not change
        // `undone`.
        if (!back.ok() || !back->success)
            log::warn(kMergeLog, "could not return to {} after an unfinished merge", m.from);
    }
    if (out.undone) {
        jf.j.active.reset();
    } else {
        // Kept as a stopped merge of ours, so that an abort can end it once git can.
        jf.j.active->step = MergeStage::Stopped;
        // Includes an entry found through the top of the stash list, so the later abort knows it
        // by hash.
        jf.j.active->stash = stash;
        // Gives up this process's claim, since the stopped merge now waits for the user.
        jf.j.active->owner = JournalOwner{};
    }
    // Saved before the stash is popped: an interruption between the two leaves the edits in the
    // stash list, with no active entry that would be undone a second time.
    jf.save();
    if (out.undone) {
        out.stash_note = co_await give_stash_back(rt, ws, stash);
    } else if (!stash.empty()) {
        out.stash_note = "Your uncommitted changes are kept in the stash (" + std::string(kAutoStashMessage) + ", " +
                         short_hash(stash) + ")";
    }
    co_return out;
}

// HEAD is the commit the file pick `m` makes on its branch: one commit on top of where it
// began.
Task<bool> file_pick_made(Runtime& rt, const fs::path& ws, const MergeInFlight& m) {
    // The branch has to be the target, and HEAD's first parent the starting commit. Any other move
    // of HEAD is not the pick's own.
    const auto head = co_await rev(rt, ws, "HEAD");
    if (head.empty() || head == m.pre_merge) co_return false;
    const auto branch = co_await current_branch(rt, ws);
    if (branch != m.target) co_return false;
    const auto parent = co_await rev(rt, ws, "HEAD^1");
    co_return parent == m.pre_merge;
}

// A file pick of the agent's files into the workspace that did not end: made, or its paths
// put back as HEAD has them (staged and on disk) and the workspace back on its branch.
Task<MergeSettlement> settle_file_pick(Runtime& rt, const fs::path& ws, JournalFile& jf) {
    // A pick either counts as made or has its paths put back. It uses no stash, so the result has
    // no stash to report.
    MergeSettlement out;
    const MergeInFlight m = *jf.j.active;
    out.action = JournalAction::CherryPick;
    out.agent_id = m.agent_id;
    const std::string what =
        "The pick of " + std::to_string(m.paths.size()) + " file(s) from " + m.branch + " into " + m.target;
    // The commit can exist while the entry is still active, when the process ended between making
    // it and clearing the record.
    if (co_await file_pick_made(rt, ws, m)) {
        out.kind = MergeSettlement::Kind::Completed;
        out.pre_merge = m.pre_merge;
        out.merge_commit = co_await rev(rt, ws, "HEAD");
        auto abbreviated = co_await git_out(rt, ws, "rev-parse", "--short", "HEAD");
        out.commit_short = gitx::stdout_or_empty(abbreviated);
        jf.j.active.reset();
        jf.save();
        log::info(kMergeLog, "{} was made as {}", what, short_hash(out.merge_commit));
        co_return out;
    }
    const auto head = co_await rev(rt, ws, "HEAD");
    const auto branch = co_await current_branch(rt, ws);
    bool undone = true;
    std::string why;
    // Restoring paths on top of newer commits could overwrite work that is not the pick's, so a
    // moved target is left as it is.
    if (branch == m.target && head != m.pre_merge) {
        undone = false;
        why = m.target + " has moved since (HEAD is " + short_hash(head) + "); nothing was changed";
    } else if (!m.pre_merge.empty() && head == m.pre_merge && branch == m.target && !m.paths.empty()) {
        // Back as HEAD has them: staged entries and files alike; a path HEAD lacks goes.
        std::vector<std::string> in_head, new_paths;
        for (const auto& p : m.paths) {
            // "cat-file -e" succeeds when HEAD has the path. Those files are restored, while the
            // rest are new from the pick and must be removed, as checkout fails on a path HEAD
            // lacks.
            auto r = co_await git_out(rt, ws, "cat-file", "-e", "HEAD:" + p);
            (r.ok() && r->success ? in_head : new_paths).push_back(p);
        }
        if (!in_head.empty()) {
            // Naming HEAD restores the index entry and the file on disk in one step.
            GitArgs restore = {"checkout", "-q", "HEAD", "--"};
            gitx::append_literal_paths(restore, in_head);
            auto r = co_await run_git_output(rt, ws, std::move(restore));
            if (!r.ok() || !r->success) {
                undone = false;
                why = r.ok() ? failure_text(*r) : r.error().to_string();
            }
        }
        if (undone && !new_paths.empty()) {
            // --cached clears the index alone, and --ignore-unmatch accepts a path the pick had
            // not staged yet. The files go afterwards, once this has worked.
            GitArgs drop = {"rm", "-q", "--cached", "--ignore-unmatch", "--"};
            gitx::append_literal_paths(drop, new_paths);
            auto r = co_await run_git_output(rt, ws, std::move(drop));
            if (!r.ok() || !r->success) {
                undone = false;
                why = r.ok() ? failure_text(*r) : r.error().to_string();
            }
            std::error_code ec;
            // Written by the pick: the user had nothing at these paths, which it checked.
            if (undone)
                for (const auto& p : new_paths) fs::remove(ws / p, ec);
        }
    }
    // The same return as in take_back: only from the target, with HEAD unmoved, and detached when
    // `from` is a hash with no branch of that name.
    if (undone && !m.from.empty() && m.from != m.target && branch == m.target && head == m.pre_merge) {
        const std::string named = co_await rev(rt, ws, "refs/heads/" + m.from);
        GitArgs back_args = {"checkout", "-q"};
        if (m.from.size() == 40 && named.empty()) back_args.push_back("--detach");
        back_args.push_back(m.from);
        back_args.push_back("--");
        auto back = co_await run_git_output(rt, ws, std::move(back_args));
        if (!back.ok() || !back->success)
            log::warn(kMergeLog, "could not return to {} after an unfinished pick", m.from);
    }
    // The entry goes even when the undo failed, so a failed pick does not block later actions; the
    // note then tells the user what may be left.
    jf.j.active.reset();
    jf.save();
    out.kind = undone ? MergeSettlement::Kind::RolledBack : MergeSettlement::Kind::Ended;
    out.note = undone ? what + " did not finish and has been taken back; " + m.target + " is as it was"
                      : what + " did not finish and could not be taken back (" + why +
                            "); its files may be staged in " + ws.string();
    log::warn(kMergeLog, "{}", *out.note);
    co_return out;
}

// A pull that did not end: made (HEAD moved), stopped in conflicts (left to the user), or a
// merge git was refused taken back.
Task<MergeSettlement> settle_pull(Runtime& rt, const fs::path& ws, JournalFile& jf) {
    MergeSettlement out;
    const MergeInFlight m = *jf.j.active;
    out.action = JournalAction::Pull;
    const auto head = co_await rev(rt, ws, "HEAD");
    const std::string what = "The pull into " + (m.target.empty() ? ws.string() : m.target);
    // Cleared in memory here, and written by the save on either way out below.
    jf.j.active.reset();
    // A moved HEAD means that the pull got through, and on another branch there is nothing of it
    // to take back. Both are reported as completed without a note.
    if (head != m.pre_merge || co_await current_branch(rt, ws) != m.target) {
        jf.save();
        out.kind = MergeSettlement::Kind::Completed;
        co_return out;
    }
    const auto merge_head = co_await rev(rt, ws, "MERGE_HEAD");
    const auto fetched = co_await rev(rt, ws, "FETCH_HEAD");
    auto unmerged = co_await git_out(rt, ws, "ls-files", "-u");
    // MERGE_HEAD equal to FETCH_HEAD shows that the merge comes from a fetch, and no unmerged
    // files means that no conflict waits for the user. Only then is it reset.
    if (!merge_head.empty() && merge_head == fetched && gitx::stdout_or_empty(unmerged).empty()) {
        auto reset = co_await git_out(rt, ws, "reset", "-q", "--merge");
        const bool undone = reset.ok() && reset->success;
        out.kind = undone ? MergeSettlement::Kind::RolledBack : MergeSettlement::Kind::Ended;
        out.note = undone ? what + " did not finish and has been taken back"
                          : what + " did not finish and could not be taken back: " +
                                (reset.ok() ? failure_text(*reset) : reset.error().to_string());
    } else {
        // Conflicts, or a merge from elsewhere, are the user's to finish; the record goes and the
        // files stay untouched.
        out.kind = MergeSettlement::Kind::Ended;
    }
    jf.save();
    if (out.note) log::warn(kMergeLog, "{}", *out.note);
    co_return out;
}

}  // namespace

// Records an action other than a merge before it starts. Nothing returned means that it may go
// ahead, and end_workspace_action then clears the entry; a text is the reason it must not start.
Task<std::optional<std::string>> journal_workspace_action(Runtime& rt, fs::path workspace, MergeInFlight entry) {
    auto earlier = co_await settle_merge(rt, workspace);
    JournalFile jf = co_await open_journal(rt, workspace);
    // What survives settling is an action still running or a stopped merge, and its record must
    // not be replaced.
    if (jf.j.active) {
        (void)earlier;
        co_return "another git action of this program is in progress in " + workspace.string() +
            "; finish or abort it first";
    }
    // Set here, so the caller's entry does not need an owner.
    entry.owner = this_process();
    jf.j.active = std::move(entry);
    if (auto ec = jf.save())
        co_return "its journal " + (jf.file.empty() ? std::string("(no git folder)") : jf.file.string()) +
            " cannot be written (" + ec.message() +
            ") and an action that a crash could leave half done is not started; "
            "nothing was changed";
    co_return std::nullopt;
}

Task<void> end_workspace_action(Runtime& rt, fs::path workspace) {
    JournalFile jf = co_await open_journal(rt, workspace);
    // A merge's entry can hold the user's stash, so it is left to the merge functions, which deal
    // with the stash as well.
    if (!jf.j.active || jf.j.active->action == JournalAction::Merge) co_return;
    jf.j.active.reset();
    jf.save();
}

// Brings an action left in the journal to an end, or tells why it stays. A live owner comes first,
// then picks and pulls with their own recovery. A merge is then tested as completed, as stopped,
// and otherwise taken back. Without an active entry the default result is returned.
Task<MergeSettlement> settle_merge(Runtime& rt, fs::path workspace) {
    MergeSettlement out;
    JournalFile jf = co_await open_journal(rt, workspace);
    if (!jf.j.active) co_return out;
    // Another process of this program is at it: not ours to end.
    if (owner_alive(jf.j.active->owner)) {
        out.kind = MergeSettlement::Kind::Busy;
        out.agent_id = jf.j.active->agent_id;
        co_return out;
    }
    if (jf.j.active->action == JournalAction::CherryPick) co_return co_await settle_file_pick(rt, workspace, jf);
    if (jf.j.active->action == JournalAction::Pull) co_return co_await settle_pull(rt, workspace, jf);
    MergeInFlight m = *jf.j.active;
    out.agent_id = m.agent_id;
    const std::string what = "The merge of " + m.branch + " into " + m.target;

    // Tested before the Stopped stage, because the user may have resolved the conflicts and
    // committed by hand.
    const std::string made = co_await completed_commit(rt, workspace, m);
    if (!made.empty()) {
        out.kind = MergeSettlement::Kind::Completed;
        out.pre_merge = m.pre_merge;
        out.merge_commit = made;
        if (!m.agent_id.empty()) {
            // The same two records as in merge_worktree_branch, so a merge completed later can
            // also be the base of the next squash.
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
            // Staged changes could belong to a squash the user is preparing now, and its message
            // is then left in place.
            if (nothing_staged) co_await remove_squash_msg(rt, workspace);
        }
        // Follows the save, so a settled merge is not settled again if the process ends here. A
        // note comes back only when the edits are not simply in place.
        out.note = co_await give_stash_back(rt, workspace, m.stash);
        log::info(kMergeLog, "{} was completed as {}", what, short_hash(made));
        co_return out;
    }
    if (m.step == MergeStage::Stopped) {
        auto mismatch = co_await stopped_mismatch(rt, workspace, m);
        // Foreign staged files on top do not end the merge; it stays stopped, and its record is
        // kept for a later abort.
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
                    std::string(kAutoStashMessage) + ", " + short_hash(m.stash) +
                    "); apply them with git stash apply " + m.stash;
        out.note = note;
        log::info(kMergeLog, "{}", note);
        co_return out;
    }
    // Cut short before it was done: whatever of it is in the workspace is taken back.
    const TakeBack back = co_await take_back(rt, workspace, jf);
    if (back.undone) {
        out.kind = MergeSettlement::Kind::RolledBack;
        // Three endings: the stash note when there is one, "your uncommitted changes are back"
        // when a recorded stash returned without trouble, and a plain full stop when none was
        // recorded.
        out.note = what + " was cut short and has been taken back" +
                   (back.stash_note ? "; " + *back.stash_note
                                    : std::string(m.stash.empty() ? "." : "; your uncommitted changes are back."));
    } else {
        // take_back has already turned the entry into a stopped merge, so this only reports it.
        out.kind = MergeSettlement::Kind::Stopped;
        out.note = what + " was cut short and could not be taken back: " + back.why +
                   ". It is kept as a stopped merge: abort it to end it" +
                   (back.stash_note ? "; " + *back.stash_note : "");
    }
    log::warn(kMergeLog, "{}", *out.note);
    co_return out;
}

Task<std::string> stopped_merge_agent(Runtime& rt, fs::path workspace) {
    JournalFile jf = co_await open_journal(rt, workspace);
    // Empty when no merge is stopped, and also when the stopped one was started without an agent
    // id.
    if (!jf.j.active || jf.j.active->step != MergeStage::Stopped) co_return std::string();
    co_return jf.j.active->agent_id;
}

Task<std::string> recorded_merge_commit(Runtime& rt, fs::path workspace, std::string agent_id) {
    JournalFile jf = co_await open_journal(rt, workspace);
    auto it = jf.j.undo.find(agent_id);
    // Reads the undo map alone, whether or not the commit is still on the target;
    // journalled_merge_of makes that check.
    co_return it == jf.j.undo.end() ? std::string() : it->second;
}

Task<void> forget_merge_commit(Runtime& rt, fs::path workspace, std::string agent_id) {
    JournalFile jf = co_await open_journal(rt, workspace);
    // Erased on its own line so that it happens in either case. Inside the "||" below it would be
    // skipped once the first erase succeeded, and half a record would stay.
    const bool had_tip = jf.j.merged_tips.erase(agent_id) > 0;
    if (jf.j.undo.erase(agent_id) || had_tip) jf.save();
}

// Answers the agent's recorded merge commit if it still covers all of the agent's work: both
// records exist, the worktree stands at the recorded tip, and the target still contains the merge.
Task<std::optional<std::string>> journalled_merge_of(Runtime& rt, fs::path workspace, std::string agent_id,
                                                     fs::path worktree, std::string target) {
    JournalFile jf = co_await open_journal(rt, workspace);
    const auto made = jf.j.undo.find(agent_id);
    const auto tip = jf.j.merged_tips.find(agent_id);
    if (made == jf.j.undo.end() || tip == jf.j.merged_tips.end() || tip->second.empty()) co_return std::nullopt;
    // The agent has made nothing since, and the merge is still on the target.
    const std::string head = co_await rev(rt, worktree, "HEAD");
    // A new, amended or rebased commit in the worktree gives another hash, and then the old merge
    // no longer covers the agent's work.
    if (head != tip->second) co_return std::nullopt;
    if (!gitx::plausible_ref_name(target)) co_return std::nullopt;
    GitArgs on_target = {"merge-base", "--is-ancestor", made->second, "refs/heads/" + target};
    auto r = co_await run_git_output(rt, workspace, std::move(on_target));
    if (!r.ok() || !r->success) co_return std::nullopt;
    co_return made->second;
}

// Ends a stopped merge and returns a note about the stash, if there is something to say. Refusals
// come before any change. If git fails, the journal entry stays active, so the abort can be tried
// again.
Task<AppResult<std::optional<std::string>>> abort_repo_merge(Runtime& rt, fs::path repo, bool restore_stash) {
    JournalFile jf = co_await open_journal(rt, repo);
    if (!jf.j.active || jf.j.active->step != MergeStage::Stopped)
        co_return Err{err::GitCommandFailed("There is no merge started by this program to abort in " + repo.string())};
    const MergeInFlight m = *jf.j.active;
    // Stricter than settle_merge: foreign staged files stop the abort too, as the reset would drop
    // them.
    if (auto mismatch = co_await stopped_mismatch(rt, repo, m))
        co_return Err{err::MergeInProgress("Cannot abort: " + mismatch->why + "; nothing was changed")};
    // A squash has no MERGE_HEAD, and "merge --abort" needs one, so it is undone by a reset.
    if (m.squash) {
        auto reset = co_await git_out(rt, repo, "reset", "-q", "--merge");
        if (!reset.ok() || !reset->success) {
            // Unstaged edits on top of a staged resolution make "--merge" refuse. They may be
            // thrown away only when they are all in the merge's own files.
            GitArgs changed_args = {"diff", "--ignore-submodules=none", "--name-only", "-z", "--no-renames", "HEAD",
                                    "--"};
            const auto foreign = co_await paths_outside_merge(rt, repo, m, std::move(changed_args));
            if (!foreign.empty())
                co_return Err{
                    err::MergeInProgress("Cannot abort: files the merge did not bring have uncommitted edits (" +
                                         joined_names(foreign) + "); nothing was changed")};
            // Drops staged and unstaged changes alike. The check above has shown that they lie in
            // files of the merge; pre_merge is where HEAD still stands.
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
    // Cleared only after git has undone the merge. `m` is a copy, so the stash hash is still at
    // hand below.
    jf.j.active.reset();
    jf.save();
    std::optional<std::string> note;
    if (!m.stash.empty()) {
        // restore_auto_stash gives its own note when the edits do not fit back. Without the
        // restore the entry stays in the list, and the note below says so.
        if (restore_stash) note = co_await restore_auto_stash(rt, repo, m.stash);
        else
            note = "Your uncommitted changes are kept in the stash (" + std::string(kAutoStashMessage) + ", " +
                   short_hash(m.stash) + ")";
    }
    co_return note;
}

}  // namespace vorn
