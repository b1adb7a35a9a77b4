/*
 * Decides which worktrees git has registered on the program's branches may go. The sweep takes a
 * snapshot of what agents hold, passes each candidate through the liveness, claim and
 * current-directory checks, then asks git about commits and files: a folder with work is reported,
 * one without is removed together with its agent branch. Stale branches are pruned last, when
 * removed folders no longer keep theirs checked out. The single cleanup does not ask about work,
 * but first proves the folder's place and ownership. Doubt, such as a failed git run, counts as
 * work in the sweep.
 */
#include "commands/orphans.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>
#include <set>

#include "agent/agent.hpp"
#include "base/args.hpp"
#include "base/log.hpp"
#include "git_ops/git.hpp"
#include "git_ops/repo.hpp"
#include "worktree/changes.hpp"
#include "worktree/claims.hpp"
#include "worktree/claude_path.hpp"
#include "worktree/dep_links.hpp"
#include "worktree/isolation_content.hpp"
#include "worktree/links.hpp"
#include "worktree/worktree.hpp"
#include "wsl/path.hpp"

namespace vorn::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOrphansLog = "vorn_lib::commands";

// Component by component: "a/b/" and "a//b" name the same folder as "a/b".
std::vector<std::string> components(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p) {
        const std::string s = c.string();
        // A trailing slash gives an empty last element, and "." adds nothing. ".." is kept, so
        // "a/../b" does not equal "b" here.
        if (s.empty() || s == ".") continue;
        out.push_back(s);
    }
    return out;
}
bool same_components(const fs::path& a, const fs::path& b) { return components(a) == components(b); }
// Compares whole components: "/w/ab" does not start with "/w/a", though the text does. A path is a
// prefix of itself. The size test must come first, because std::equal reads as many elements of p
// as q has.
bool starts_with_components(const fs::path& path, const fs::path& prefix) {
    const auto p = components(path), q = components(prefix);
    return p.size() >= q.size() && std::equal(q.begin(), q.end(), p.begin());
}

// Resolves links, which needs the path to exist. None means it could not be resolved; test for
// that before comparing, since two empty optionals are equal to each other.
std::optional<fs::path> canonical_of(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

// lstat looks at the entry itself, so a link to a directory answers false.
bool is_real_directory(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The minimum stands for a file that cannot be read, such as a deleted one, and loses the
// comparison in last_activity.
std::int64_t mtime_secs(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::numeric_limits<std::int64_t>::min();
    return st.st_mtim.tv_sec;
}

// The whole text must be a number: "12x" and even "12\n" give none. std::stoll throws when there
// are no digits or the value overflows, and that gives none too.
std::optional<std::int64_t> parse_i64(const std::string& s) {
    if (s.empty()) return std::nullopt;
    std::size_t used = 0;
    try {
        const long long v = std::stoll(s, &used);
        if (used != s.size()) return std::nullopt;
        return static_cast<std::int64_t>(v);
    } catch (...) {
        return std::nullopt;
    }
}

std::string optional_text(const std::optional<fs::path>& p) {
    return p ? fmt::format("Some(\"{}\")", p->string()) : std::string("None");
}

// What agents hold at one moment. A matching path or a matching branch is each enough to spare a
// folder; a matching branch also spares the branch from pruning.
struct LiveSets {
    std::vector<std::string> ids;
    std::vector<fs::path> paths;
    std::set<std::string> branches;
};

// Copies the values out under the agents lock, which is released on return, so the slow git runs
// that follow do not hold it.
Task<LiveSets> collect_live(Context& ctx) {
    LiveSets live;
    auto agents = co_await ctx.state.agents.lock();
    for (const auto& a : *agents) {
        live.ids.push_back(a->id());
        if (a->worktree_path()) live.paths.push_back(*a->worktree_path());
        if (a->worktree_branch()) live.branches.insert(*a->worktree_branch());
    }
    co_return live;
}

// The comparison by components also works for folders that no longer exist; the canonical one
// finds the same folder under another spelling or through a link.
bool is_live_path(const LiveSets& live, const fs::path& c) {
    const auto canon_c = canonical_of(c);
    for (const auto& p : live.paths) {
        if (same_components(p, c)) return true;
        if (canon_c) {
            if (auto canon_p = canonical_of(p); canon_p && *canon_p == *canon_c) return true;
        }
    }
    return false;
}

// A folder without .git is not a worktree git can speak for (git would answer for the
// workspace around it), so it is judged by its content: files of its own, outside our
// .vorn folder and not links, are somebody's work. The newest of their times is returned.
std::optional<std::int64_t> loose_files_time(const fs::path& c) {
    std::optional<std::int64_t> newest;
    std::error_code ec;
    fs::recursive_directory_iterator it(c, fs::directory_options::skip_permission_denied, ec), end;
    // An error turns the iterator into the end and sets ec, so the walk stops there and the newest
    // time found so far is kept.
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        // Only a .vorn at the top is passed over; one deeper down is content. Without
        // disable_recursion_pending the next increment would still descend into it.
        if (it.depth() == 0 && it->path().filename() == ".vorn") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_symlink(sec) || it->is_directory(sec)) continue;
        struct stat st {};
        // A file whose time cannot be read counts with time 0 instead of being dropped, because
        // callers take the mere presence of a value as work.
        const std::int64_t t = ::lstat(it->path().c_str(), &st) == 0 ? st.st_mtim.tv_sec : 0;
        // The first file sets the value, later ones can only raise it: times 100, 250 and 180 give
        // 250.
        newest = std::max(newest.value_or(t), t);
    }
    // An unreadable folder may hold anything.
    if (ec && !newest) newest = 0;
    return newest;
}

// Files git ignores are not seen by `git status`, yet may be just what the user wants back
// (.env.local, notes, a key). Every one counts as work except the program's own: its .vorn
// folder and context file, the links it made (shared dependency folders, asset links and
// copies), instruction files and the agent tool's .claude folder (both judged as the change
// list judges them). Answers the newest of their times; none when there is none, 0 when git
// could not tell (which counts as work).
Task<std::optional<std::int64_t>> ignored_work_time(Runtime& rt, fs::path c) {
    // With -z, names holding quotes or newlines arrive unchanged. With --directory a wholly
    // ignored folder is one entry ending in a slash, so it is the folder's own time that counts,
    // not those of the files in it.
    GitArgs args = {"ls-files", "-z", "--others", "--ignored", "--exclude-standard", "--directory"};
    auto listed = co_await run_git_raw(rt, c, std::move(args));
    if (!listed || !listed->success()) co_return std::int64_t{0};
    std::set<std::string> dep_folders, own_assets;
    for (const DepLinkRow& row : DEP_LINK_TABLE) dep_folders.emplace(row.folder);
    // Normalized because these paths are compared as text with the relative paths git prints.
    for (const auto& [key, link] : load_worktree_state(c)) own_assets.insert(normalize_rel_path(link.rel_path));
    std::optional<std::int64_t> newest;
    for (std::string_view piece : split_nul(listed->out)) {
        std::string rel(piece);
        while (!rel.empty() && rel.back() == '/') rel.pop_back();
        if (rel.empty() || rel == ".vorn" || rel == ".vorn-issue-context.md" || rel == ".claude") continue;
        if (is_claude_path(rel) || is_isolation_path(rel) || own_assets.contains(rel)) continue;
        struct stat st {};
        // The entry vanished between the listing and this look, so nothing is left to protect.
        if (::lstat((c / rel).c_str(), &st) != 0) continue;
        // A dependency folder is the program's only while it is a link; a real folder of the same
        // name counts as work.
        if (S_ISLNK(st.st_mode) && dep_folders.contains(rel)) continue;
        newest = std::max<std::int64_t>(newest.value_or(st.st_mtim.tv_sec), st.st_mtim.tv_sec);
    }
    co_return newest;
}

// The entries of `parent` that git has registered as worktrees of this repository on the
// program's branches, real folders only: no other folder there is ever taken for an orphan.
std::vector<fs::path> registered_candidates(const fs::path& parent,
                                            const std::vector<std::pair<fs::path, std::string>>& registered,
                                            const std::optional<WslPath>& wsl) {
    std::vector<fs::path> out;
    std::error_code ec;
    // A missing or unreadable parent sets ec and gives an empty list, hence no candidates.
    fs::directory_iterator it(parent, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path c = it->path();
        // Links are not worktrees of ours: whatever they lead to is left alone.
        if (!is_real_directory(c)) continue;
        const auto canon_c = canonical_of(c);
        std::optional<fs::path> linux_c;
        if (wsl) {
            // For a WSL workspace the registered paths are Linux paths, while the listing yields
            // paths as seen from this side. Without the translation no entry would match; a path
            // that cannot be translated is no candidate.
            if (auto l = parse_wsl_path(c)) linux_c = fs::path(l->linux_path).lexically_normal();
        }
        for (const auto& [path, branch] : registered) {
            (void)branch;
            const bool same = wsl ? (linux_c && *linux_c == path.lexically_normal())
                                  : (same_components(path, c) || (canon_c && canonical_of(path) == canon_c));
            if (same) {
                // The folder goes out as the listing spells it, not as git does. Leaving the loop
                // here keeps a folder from being listed twice.
                out.push_back(c);
                break;
            }
        }
    }
    return out;
}

// Whether `c` is a worktree this program made in the workspace: the worktrees folder is
// usable and git knows `c` as a worktree of the repository on one of the program's branches.
Task<AppResult<bool>> is_agent_worktree_of(Runtime& rt, fs::path w, fs::path c, std::optional<WslPath> wsl) {
    // The caller must have shown that c lies directly in the worktrees folder, since below just
    // c's own parent is searched. An unusable folder is an error with its reason; a failed git
    // listing answers false, which the caller also refuses.
    if (!wsl) {
        auto usable = co_await check_worktrees_folder(rt, w, false);
        if (!usable) co_return Err{usable.error()};
    }
    const auto registered = co_await registered_agent_worktrees(rt, w, wsl);
    if (!registered) co_return false;
    const auto found = registered_candidates(c.parent_path(), *registered, wsl);
    co_return std::ranges::any_of(found, [&](const fs::path& p) { return same_components(p, c); });
}

// Only agent branches are ever deleted with an orphan: a worktree that was switched to
// another branch (even the default one) must not take that branch with it.
bool is_agent_branch(const std::optional<std::string>& branch) { return branch && branch->starts_with("vorn/"); }

// The .git test comes first because in a folder without one git would climb to the workspace and
// answer with that branch. A detached HEAD gives the text "HEAD", which is_agent_branch rejects.
Task<std::optional<std::string>> branch_of(Runtime& rt, fs::path c, std::optional<WslPath> wsl) {
    if (!entry_exists(c / ".git")) co_return std::nullopt;
    GitArgs args = {"rev-parse", "--abbrev-ref", "HEAD"};
    auto r = co_await run_git_in(rt, c, std::move(args), wsl);
    if (!r || r->empty()) co_return std::nullopt;
    co_return *r;
}

// true when the run failed or printed anything.
Task<bool> git_says_something(Runtime& rt, fs::path folder, GitArgs args, std::optional<WslPath> wsl) {
    auto r = co_await run_git_in(rt, folder, std::move(args), wsl);
    // Callers take false as a step towards deletion, so a failed run must not look like empty
    // output.
    co_return !r || !r->empty();
}

// Starts from the commit time git prints for HEAD's newest reflog entry, or for HEAD itself when
// that gives no positive number, and raises it to the newest time among changed files. With a
// commit at 1000 and files at 900, 1500 and 1200 the answer is 1500.
Task<std::int64_t> last_activity(Runtime& rt, fs::path c, std::optional<WslPath> wsl) {
    std::int64_t git_time = 0;
    GitArgs reflog = {"reflog", "show", "--format=%ct", "-1", "HEAD"};
    auto r = co_await run_git_in(rt, c, std::move(reflog), wsl);
    std::optional<std::int64_t> t;
    if (r) t = parse_i64(*r);
    if (t && *t > 0) {
        git_time = *t;
    } else {
        GitArgs log_args = {"log", "-1", "--format=%ct", "HEAD"};
        auto l = co_await run_git_in(rt, c, std::move(log_args), wsl);
        if (l) git_time = parse_i64(*l).value_or(0);
    }
    fs::path folder = c;
    GitArgs status_args = {"status", "--porcelain", "-z"};
    // Raw output is needed: NULs separate the records, and the space a record may begin with is
    // part of its status.
    auto st = co_await run_git_raw(rt, folder, std::move(status_args));
    if (!st || !st->success()) co_return git_time;
    std::int64_t latest = git_time;
    const std::string& out = st->out;
    std::vector<std::string> records;
    std::size_t start = 0;
    // The text after the last NUL is taken as a record too: " M a.txt\0" gives " M a.txt" and an
    // empty one, which the length test below drops.
    while (start <= out.size()) {
        std::size_t end = out.find('\0', start);
        if (end == std::string::npos) end = out.size();
        records.push_back(out.substr(start, end - start));
        start = end + 1;
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
        const std::string& rec = records[i];
        // The shortest usable record has two status characters, a space and a path of one
        // character.
        if (rec.size() < 4) continue;
        const std::string status = rec.substr(0, 2);
        const std::string path = rec.substr(3);
        // With -z a rename or copy is followed by its old name as a record of its own: "R  new",
        // then "old". Without the extra step "old" would be read as a status and a path.
        if (status.find('R') != std::string::npos || status.find('C') != std::string::npos) ++i;
        if (path.empty()) continue;
        const std::int64_t m = mtime_secs(c / path);
        if (m > git_time) latest = std::max(latest, m);
    }
    co_return latest;
}

// Saturates instead of wrapping: 4294967301 becomes 4294967295, where a bare cast would give 5.
std::uint32_t clamp_u32(std::uint64_t v) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

// Deletes a folder with its content; links inside are removed as links, never entered, and
// a folder reached through a link (the worktree or a folder above it) is not deleted at all.
void remove_tree(const fs::path& c) {
    if (!worktree_folders_are_plain(c)) {
        log::warn(kOrphansLog, "Not deleting {}: a link leads there", c.string());
        return;
    }
    std::error_code ec;
    // The error is dropped here; both commands look afterwards whether the folder still exists.
    fs::remove_all(c, ec);
}

// Forces the deletion under WSL even when commits are unmerged, so the decision must be made
// before the call. The worktree has to be gone first, as git refuses to delete a branch that is
// checked out. failure_text is a run-time format and takes the branch and then the error; a text
// with more placeholders would throw.
Task<void> delete_branch(Runtime& rt, fs::path workspace, std::string branch, std::optional<WslPath> wsl,
                         std::string_view failure_text) {
    AppResult<Unit> done = Unit{};
    if (wsl) {
        GitArgs args = {"branch", "-D", "--", branch};
        auto r = co_await run_git_in(rt, workspace, std::move(args), wsl);
        if (!r) done = Err{r.error()};
    } else {
        done = co_await delete_local_branch(rt, workspace, branch);
    }
    if (!done) log::warn(kOrphansLog, fmt::runtime(failure_text), branch, done.error().to_string());
}

// Removes an orphan's folder the way its kind needs; failures are logged with the texts given.
Task<void> remove_orphan_folder(Runtime& rt, fs::path workspace, fs::path c, std::optional<WslPath> wsl,
                                bool delete_on_git_failure, std::string_view wsl_failure_text,
                                std::string_view native_failure_text) {
    if (wsl) {
        // git inside WSL needs the Linux form of the path. If there is none, nothing is removed
        // and the caller learns it just by finding the folder still there.
        auto linux_form = parse_wsl_path(c);
        if (!linux_form) {
            log::warn(kOrphansLog, "Orphan cleanup path translation failed for {}: {}", c.string(),
                      linux_form.error().to_string());
            co_return;
        }
        GitArgs args = {"worktree", "remove", "--force", linux_form->linux_path};
        auto r = co_await run_git_in(rt, workspace, std::move(args), wsl);
        if (!r) log::warn(kOrphansLog, fmt::runtime(wsl_failure_text), c.string(), r.error().to_string());
        // What is left after git's run is deleted directly, whatever delete_on_git_failure says.
        if (entry_exists(c)) remove_tree(c);
    } else if (entry_exists(c / ".git")) {
        auto r = co_await remove_worktree(rt, c);
        if (!r) {
            log::warn(kOrphansLog, fmt::runtime(native_failure_text), c.string(), r.error().to_string());
            // The sweep passes false and leaves a folder git would not remove for a later run. The
            // user's own request passes true and goes on to delete it.
            if (delete_on_git_failure) remove_tree(c);
        }
    } else {
        // git does not remove a worktree whose .git is missing, so the folder is deleted directly.
        // Its entry and branch then remain for prune_stale_branches, because branch_of finds no
        // branch without .git.
        remove_tree(c);
    }
}

// Deletes agent branches that no agent holds, no remaining worktree has checked out and that add
// no commit to the default branch. live is held by reference across the suspensions, so the caller
// must keep it alive until the task ends.
Task<void> prune_stale_branches(Runtime& rt, fs::path w, const LiveSets& live) {
    const auto wsl = wsl_path_of(w);
    const std::string d = co_await detect_default_branch(rt, w, wsl);
    std::set<std::string> checked_out;
    // git's entries for worktree folders of ours deleted by hand ("prunable") go first: their
    // branches are then no longer checked out anywhere.
    struct Entry {
        // branch stays empty for an entry without a branch line, such as a detached worktree.
        std::string path, branch;
        bool prunable = false, locked = false;
    };
    std::vector<Entry> entries;
    GitArgs list = {"worktree", "list", "--porcelain"};
    if (auto r = co_await run_git_in(rt, w, std::move(list), wsl)) {
        std::size_t start = 0;
        const std::string& out = *r;
        while (start < out.size()) {
            std::size_t end = out.find('\n', start);
            if (end == std::string::npos) end = out.size();
            std::string_view line(out.data() + start, end - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            constexpr std::string_view kPrefix = "branch refs/heads/";
            // Advanced before the continue statements below, which would otherwise read the same
            // line forever.
            start = end + 1;
            // This line opens an entry and the lines after it describe that entry: "worktree /w/x"
            // followed by "branch refs/heads/vorn/x" gives path "/w/x" and branch "vorn/x".
            if (line.starts_with("worktree ")) {
                entries.push_back(Entry{std::string(line.substr(9)), {}, false, false});
                continue;
            }
            if (entries.empty()) continue;
            if (line.starts_with(kPrefix)) entries.back().branch = std::string(line.substr(kPrefix.size()));
            // Both forms are accepted because git may add a reason after the word, as it may for
            // "locked".
            if (line == "prunable" || line.starts_with("prunable ")) entries.back().prunable = true;
            if (line == "locked" || line.starts_with("locked ")) entries.back().locked = true;
        }
    }
    const fs::path ours = worktrees_parent(w);
    for (const auto& e : entries) {
        bool dropped = false;
        const fs::path p(e.path);
        // The deleted folder itself can no longer be resolved, but its parent can, so the parents
        // are compared, as text or in canonical form.
        const auto parent = canonical_of(p.parent_path());
        const auto ours_canon = canonical_of(ours);
        // False for WSL workspaces, so no entry is dropped there and the branches listed still
        // count as checked out.
        const bool below_ours = !wsl && (p.parent_path().lexically_normal() == ours.lexically_normal() ||
                                         (parent && ours_canon && *parent == *ours_canon));
        // git's word is not enough: the folder must also be missing on disk, belong to no live
        // agent and not be locked, which is how git marks a worktree to be kept while its folder
        // is away.
        if (e.prunable && !e.locked && below_ours && !entry_exists(p) && !is_live_path(live, p)) {
            GitArgs drop = {"worktree", "remove", "--force", "--end-of-options", e.path};
            auto r = co_await run_git_in(rt, w, std::move(drop), wsl);
            dropped = r.ok();
            if (dropped) log::info(kOrphansLog, "Dropped git's entry for the deleted worktree {}", e.path);
            else
                log::warn(kOrphansLog, "git's entry for the deleted worktree {} stays: {}", e.path,
                          r.error().to_string());
        }
        // An entry that stays keeps its branch from being pruned below; a dropped one releases it.
        if (!dropped && !e.branch.empty()) checked_out.insert(e.branch);
    }
    GitArgs branches = {"branch", "--list", "vorn/*", "--format=%(refname:short)"};
    auto listed = co_await run_git_in(rt, w, std::move(branches), wsl);
    // Without a list of branches nothing is pruned.
    if (!listed) co_return;
    std::vector<std::string> names;
    {
        std::size_t start = 0;
        const std::string& out = *listed;
        while (start <= out.size()) {
            std::size_t end = out.find('\n', start);
            if (end == std::string::npos) end = out.size();
            std::string name = out.substr(start, end - start);
            while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
            while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front()))) name.erase(0, 1);
            if (!name.empty()) names.push_back(std::move(name));
            start = end + 1;
        }
    }
    for (const std::string& b : names) {
        if (live.branches.count(b) || checked_out.count(b)) continue;
        // Lists commits the branch has and the default branch lacks, as in "main..vorn/x". Any
        // output keeps the branch, and so does a failed run, for instance when the default branch
        // does not exist.
        GitArgs own = {"log", fmt::format("{}..{}", d, b), "--oneline"};
        if (co_await git_says_something(rt, w, std::move(own), wsl)) continue;
        log::info(kOrphansLog, "Pruning stale branch: {}", b);
        co_await delete_branch(rt, w, b, wsl, "Stale branch delete failed for {}: {}");
    }
}

}  // namespace

Json to_json(const CleanupResult& r) {
    Json out;
    out["deleted_count"] = r.deleted_count;
    // Set before the loop so that an empty result carries an empty array, not a missing key. A
    // worktree without a known branch carries null.
    out["recoverable"] = Json::array();
    for (const auto& w : r.recoverable) {
        Json e;
        e["worktree_path"] = w.worktree_path;
        e["workspace_path"] = w.workspace_path;
        e["animal_slug"] = w.animal_slug;
        e["branch"] = w.branch ? Json(*w.branch) : Json(nullptr);
        e["last_activity"] = w.last_activity;
        e["has_uncommitted"] = w.has_uncommitted;
        e["has_unmerged_commits"] = w.has_unmerged_commits;
        e["insertions"] = w.insertions;
        e["deletions"] = w.deletions;
        out["recoverable"].push_back(std::move(e));
    }
    return out;
}

// Once the arguments are read, trouble with one workspace or folder is logged and passed over, so
// the others are still handled and the answer is still a result.
Task<CommandResult> cleanup_orphan_worktrees(Context& ctx, Args a) {
    CO_TRY(std::vector<std::string> workspaces, a.get<std::vector<std::string>>("workspacePaths"));
    CO_TRY(std::vector<std::string> active_ids, a.get<std::vector<std::string>>("activeAgentIds"));
    CO_TRY(std::optional<std::vector<std::string>> active_paths,
           a.opt<std::vector<std::string>>("activeWorktreePaths"));
    Runtime& rt = ctx.runtime;

    LiveSets live = co_await collect_live(ctx);
    // Paths named by the caller are spared just like those of registered agents.
    if (active_paths) {
        for (const auto& p : *active_paths) live.paths.emplace_back(p);
    }
    for (const auto& id : live.ids) {
        if (std::find(active_ids.begin(), active_ids.end(), id) == active_ids.end()) active_ids.push_back(id);
    }
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    // Resolved so that it can be compared with resolved candidates: a folder this process stands
    // in must not be deleted under it.
    const std::optional<fs::path> canon_cwd = ec ? std::nullopt : canonical_of(cwd);
    log::info(kOrphansLog, "Orphan cleanup: CWD={}, canon_CWD={}, workspaces={}, active_ids={}", cwd.string(),
              optional_text(canon_cwd), workspaces, active_ids);

    CleanupResult result;
    for (const std::string& ws : workspaces) {
        const fs::path w = ws;
        if (!entry_exists(w / ".worktrees")) continue;
        const auto wsl = wsl_path_of(w);
        if (!wsl) {
            // A worktrees folder the repository brought (a link, tracked files) is not searched.
            if (auto usable = co_await check_worktrees_folder(rt, w, false); !usable) {
                log::warn(kOrphansLog, "Orphan cleanup: not searching {}: {}", w.string(), usable.error().to_string());
                continue;
            }
        }
        const auto registered = co_await registered_agent_worktrees(rt, w, wsl);
        // A failed listing is kept apart from an empty one, so the log tells why nothing was
        // searched.
        if (!registered) {
            log::warn(kOrphansLog, "Orphan cleanup: git could not list the worktrees of {}", w.string());
            continue;
        }
        const std::string d = co_await detect_default_branch(rt, w, wsl);
        // Collected before the loop starts, so removing folders does not disturb a directory
        // listing in progress.
        const std::vector<fs::path> candidates = registered_candidates(worktrees_parent(w), *registered, wsl);

        for (const fs::path& c : candidates) {
            if (is_live_path(live, c)) continue;
            // Being prepared for an agent that is not registered yet.
            if (is_worktree_claimed(c)) continue;
            if (canon_cwd) {
                // A current directory of "/w/x/src" spares the worktree "/w/x", and so does "/w/x"
                // itself.
                if (auto canon_c = canonical_of(c); canon_c && starts_with_components(*canon_cwd, *canon_c)) {
                    log::info(kOrphansLog, "Skipping worktree containing CWD: {}", c.string());
                    continue;
                }
            }
            const std::optional<std::string> branch = co_await branch_of(rt, c, wsl);
            // Protects an agent's branch even when its recorded path does not match this folder.
            if (branch && live.branches.count(*branch)) {
                log::info(kOrphansLog, "Skipping orphan with active branch: {} ({})", c.string(), *branch);
                continue;
            }
            const bool has_git = entry_exists(c / ".git");
            bool unmerged = false, uncommitted = false;
            std::optional<std::int64_t> loose_time, ignored_time;
            if (has_git) {
                // Run inside the worktree, so HEAD is its own: commits it has and the default
                // branch lacks are unmerged.
                GitArgs log_args = {"log", fmt::format("{}..HEAD", d), "--oneline"};
                unmerged = co_await git_says_something(rt, c, std::move(log_args), wsl);
                // New files count whatever the user's configuration says to show.
                GitArgs status_args = {"status", "--porcelain", "--ignore-submodules=none", "--untracked-files=normal"};
                auto status = co_await run_git_in(rt, c, std::move(status_args), wsl);
                // A folder git cannot read counts as work.
                uncommitted = !status || !status->empty();
                // The second look can only clear changes git has named. A failed status skips it
                // and stays counted as work.
                if (status && uncommitted && !wsl) {
                    // Judged like the change list: the program's own files are not work.
                    auto pending = co_await uncommitted_changes(rt, c);
                    uncommitted = !pending.ok() || !pending->empty();
                }
                if (!uncommitted && !wsl) {
                    // Asked last, when status has nothing to show, since status does not list
                    // ignored files. The presence of a value decides, so a time of 0 still
                    // preserves the folder.
                    ignored_time = co_await ignored_work_time(rt, c);
                    uncommitted = ignored_time.has_value();
                }
            } else {
                loose_time = loose_files_time(c);
                uncommitted = loose_time.has_value();
            }

            if (unmerged || uncommitted) {
                RecoverableWorktree rec;
                rec.worktree_path = c.string();
                rec.workspace_path = ws;
                rec.animal_slug = c.filename().string();
                if (rec.animal_slug.empty()) rec.animal_slug = "unknown";
                rec.branch = branch;
                rec.has_uncommitted = uncommitted;
                rec.has_unmerged_commits = unmerged;
                if (has_git) {
                    // Ignored files are not in the status output last_activity reads, so their
                    // time is merged in here: 1000 and 1500 give 1500.
                    rec.last_activity = std::max(co_await last_activity(rt, c, wsl), ignored_time.value_or(0));
                    std::string no_agent;
                    auto totals = co_await worktree_diff_totals(rt, no_agent, c, d);
                    // When the totals fail the counts stay 0 and the worktree is still reported.
                    if (totals) {
                        rec.insertions = clamp_u32(totals->total_insertions);
                        rec.deletions = clamp_u32(totals->total_deletions);
                    }
                } else {
                    rec.last_activity = loose_time.value_or(0);
                }
                log::info(kOrphansLog,
                          "Preserving recoverable orphan: {} (unmerged={}, uncommitted={}, slug={}, +{}/-{})",
                          c.string(), unmerged, uncommitted, rec.animal_slug, rec.insertions, rec.deletions);
                result.recoverable.push_back(std::move(rec));
                continue;
            }

            log::info(kOrphansLog, "Cleaning up orphaned worktree: {}", c.string());
            co_await remove_orphan_folder(rt, w, c, wsl, false, "Orphan cleanup failed for {}: {}",
                                          "Orphan cleanup failed for {}: {}");
            if (is_agent_branch(branch))
                co_await delete_branch(rt, w, *branch, wsl, "Orphan branch delete failed for {}: {}");
            // Only what is really gone counts.
            if (!entry_exists(c)) ++result.deleted_count;
        }
    }

    // Covers workspaces passed over above too, since branches can outlive the worktrees folder.
    for (const std::string& ws : workspaces) co_await prune_stale_branches(rt, ws, live);
    co_return to_json(result);
}

// Removes one worktree even if it holds uncommitted or unmerged work. Place, ownership and
// liveness are checked in that order before anything is deleted. The answer is null when the
// folder is gone, including when it was gone already.
Task<CommandResult> cleanup_single_orphan_worktree(Context& ctx, Args a) {
    CO_TRY(std::string ws, a.get<std::string>("workspacePath"));
    CO_TRY(std::string wt, a.get<std::string>("worktreePath"));
    Runtime& rt = ctx.runtime;
    const fs::path w = ws, c = wt;
    const fs::path parent = worktrees_parent(w);

    // Only a real folder directly in <workspace>/.worktrees/vorn, judged in canonical form:
    // not the folder itself, nothing nested, nothing reached through a link.
    fs::path plain = c.lexically_normal();
    // Normalizing keeps a trailing slash: "/w/x/" has no filename and becomes "/w/x". With the
    // slash left on, lstat would follow a link instead of seeing it.
    if (!plain.has_filename()) plain = plain.parent_path();
    const bool exists = entry_exists(plain);
    bool inside = false;
    if (exists) {
        const auto canon_c = canonical_of(plain), canon_parent = canonical_of(parent);
        // The resolved parent must be the worktrees folder itself, so "x/src" fails with parent
        // "x", and the worktrees folder fails as well.
        inside = is_real_directory(plain) && canon_c && canon_parent && canon_c->parent_path() == *canon_parent;
    } else {
        // A missing path cannot be resolved, so it is compared by components: it must repeat those
        // of the parent and add exactly one.
        const auto parts = components(plain), base = components(parent);
        inside = parts.size() == base.size() + 1 && std::equal(base.begin(), base.end(), parts.begin());
    }
    if (!inside) co_return err_text(fmt::format("refusing to cleanup path outside workspace's .worktrees: {}", wt));
    if (exists) {
        // Only a worktree git knows on one of the program's branches, in a worktrees folder
        // the repository did not bring: never a folder of the user's that merely lies there.
        auto ours = co_await is_agent_worktree_of(ctx.runtime, w, plain, wsl_path_of(w));
        if (!ours) co_return err_text(fmt::format("refusing to cleanup {}: {}", wt, ours.error().to_string()));
        if (!*ours) co_return err_text(fmt::format("refusing to cleanup {}: not a worktree this program made", wt));
    }

    {
        // Asked for missing folders too, so a path a live agent holds is refused rather than
        // reported as done.
        LiveSets live = co_await collect_live(ctx);
        if (is_live_path(live, c) || is_worktree_claimed(c))
            co_return err_text(fmt::format("refusing to cleanup worktree owned by a live agent: {}", wt));
    }
    if (!exists) co_return Json(nullptr);

    const auto wsl = wsl_path_of(w);
    // Read before the removal, because it comes from the folder itself.
    const std::optional<std::string> branch = co_await branch_of(rt, c, wsl);
    log::info(kOrphansLog, "Force-cleaning orphan (user-initiated): {}", wt);
    if (wsl) {
        auto linux_form = parse_wsl_path(c);
        // remove_orphan_folder would just log this failure; checking here gives the user the
        // reason.
        if (!linux_form)
            co_return err_text(fmt::format("WSL path translation failed: {}", linux_form.error().to_string()));
    }
    co_await remove_orphan_folder(rt, w, c, wsl, true, "WSL worktree remove failed for {}: {}",
                                  "Worktree remove failed for {}: {}");
    // The removal returns no outcome, so the folder's existence decides. Returning here also
    // leaves the branch of a folder that stayed untouched.
    if (entry_exists(c)) {
        co_return err_text(fmt::format(
            "Failed to remove worktree at {} \u2014 likely held open by another process. Close any agents using this "
            "worktree, then try again.",
            wt));
    }
    if (is_agent_branch(branch)) co_await delete_branch(rt, w, *branch, wsl, "Orphan branch delete failed for {}: {}");
    co_return Json(nullptr);
}

}  // namespace vorn::commands
