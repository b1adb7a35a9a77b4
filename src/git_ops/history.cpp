/*
 * Turns git's text output into branch counts, commit lists, changed files and diffs. The parse
 * functions work on text alone, while the coroutines build argument lists, await run_git and hand
 * the output to a parser. Hashes, paths and target names given by the caller are checked before
 * they enter a command line. branch_status and branch_commits fetch first, and when that fetch
 * fails they go on with the remote refs the repository already holds. Several git failures are
 * read as "nothing there" instead of ending the call.
 */
#include "git_ops/history.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_map>

#include "base/both.hpp"
#include "git_ops/git.hpp"
#include "git_ops/git_values.hpp"
#include "git_ops/history_repo.hpp"
#include "base/text.hpp"

namespace vorn {

namespace fs = std::filesystem;

Json to_json(const BranchStatus& s) {
    Json j = Json::object();
    j["ahead"] = s.ahead;
    j["behind"] = s.behind;
    j["local_branch"] = s.local_branch;
    // Null stands for an upstream that could not be resolved, so has_remote can be true while this
    // is null: a remote exists, but the branch tracks nothing.
    j["remote_branch"] = s.remote_branch ? Json(*s.remote_branch) : Json(nullptr);
    j["has_remote"] = s.has_remote;
    return j;
}

Json to_json(const CommitInfo& c) {
    Json j = Json::object();
    j["hash"] = c.hash;
    j["short_hash"] = c.short_hash;
    j["message"] = c.message;
    j["body"] = c.body;
    j["author"] = c.author;
    j["timestamp"] = c.timestamp;
    return j;
}

Json to_json(const BranchCommits& c) {
    Json ahead = Json::array(), behind = Json::array();
    for (const auto& x : c.ahead) ahead.push_back(to_json(x));
    for (const auto& x : c.behind) behind.push_back(to_json(x));
    Json j = Json::object();
    j["ahead"] = std::move(ahead);
    j["behind"] = std::move(behind);
    return j;
}

namespace history {

namespace {

// Succeeds only when the number uses up the whole text: "12" passes, while "12x", " 12" and a
// value too large for N fail. After "12x" `out` already holds 12, so callers set their own
// fallback on failure.
template <class N>
bool parse_whole(std::string_view s, N& out) {
    if (s.empty()) return false;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc{} && p == s.data() + s.size();
}

std::vector<std::string_view> split_lines_nonempty(std::string_view text) {
    std::vector<std::string_view> out;
    for (auto line : split_lines(text)) {
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

}  // namespace

std::vector<CommitInfo> parse_history(std::string_view text) {
    // Empty fields count: a commit without a body has one.
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    // A NUL at the very end closes the last field without adding another, since start then equals
    // the size. "a", NUL, NUL, "b" gives "a", "" and "b".
    while (start < text.size()) {
        std::size_t end = text.find('\0', start);
        if (end == std::string_view::npos) end = text.size();
        fields.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // 40 digits is a SHA-1 name and 64 a SHA-256 one; git prints both in lower case.
    auto full_hash = [](std::string_view h) {
        if (h.size() != 40 && h.size() != 64) return false;
        return std::all_of(h.begin(), h.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    };
    std::vector<CommitInfo> out;
    // A trailing group with fewer than six fields is dropped: 13 fields give the groups at 0 and
    // 6, and 12 + 6 exceeds 13.
    for (std::size_t i = 0; i + 6 <= fields.size(); i += 6) {
        // Between records git writes a line feed before the next hash in some versions.
        const std::string_view hash = trim_whitespace(fields[i]);
        // Fields are matched to members by position alone, so a bad hash means the count has
        // slipped. Reading on would put text in the wrong members; the commits read so far are
        // kept.
        if (!full_hash(hash)) break;
        CommitInfo c;
        c.hash = hash;
        c.short_hash = fields[i + 1];
        c.message = fields[i + 2];
        c.author = fields[i + 3];
        // An unreadable time does not cost the commit; it is reset to 0 because the failed parse
        // may have left a partial number.
        if (!parse_whole(trim_whitespace(fields[i + 4]), c.timestamp)) c.timestamp = 0;
        c.body = trim_whitespace(fields[i + 5]);
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<std::string> parse_remote_branches(std::string_view text) {
    std::vector<std::string> names;
    for (auto line : split_lines_nonempty(text)) {
        if (line.find("HEAD") != std::string_view::npos) continue;
        const std::size_t slash = line.find('/');
        if (slash == std::string_view::npos) continue;
        // Only the first slash parts the remote from the branch, so "origin/feature/x" gives
        // "feature/x".
        names.emplace_back(line.substr(slash + 1));
    }
    // unique removes neighbours only, hence the sort before it. A branch that two remotes share is
    // listed once.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

std::pair<std::uint32_t, std::uint32_t> parse_left_right(std::string_view text) {
    std::uint32_t counts[2] = {0, 0};
    std::size_t pos = 0;
    for (int i = 0; i < 2; ++i) {
        // Without a tab the first turn sets pos one past the end, where substr would throw. So "3"
        // gives {3, 0}, and "3<TAB>5" gives {3, 5}.
        if (pos > text.size()) break;
        std::size_t tab = text.find('\t', pos);
        if (tab == std::string_view::npos) tab = text.size();
        if (!parse_whole(text.substr(pos, tab - pos), counts[i])) counts[i] = 0;
        pos = tab + 1;
    }
    return {counts[0], counts[1]};
}

std::vector<FileChange> parse_commit_files(std::string_view numstat_z, std::string_view name_status_z) {
    std::unordered_map<std::string, FileStatus> status_of;
    const auto fields = split_nul(name_status_z);
    // Code and paths are separate fields, so i steps over the code and then over one or two names.
    // For "R100", "old", "new", "M", "x" it goes from 0 to 3 to 5, and the first path taken is
    // "new".
    for (std::size_t i = 0; i < fields.size();) {
        const std::string_view code = fields[i++];
        if (code.empty()) continue;
        // Renames and copies name the old and the new path; the record carries the new one.
        const std::size_t names = (code[0] == 'R' || code[0] == 'C') ? 2 : 1;
        // A record cut off before its names ends the reading; the entries already stored still
        // count.
        if (i + names > fields.size()) break;
        const std::string path = utf8_lossy(fields[i + names - 1]);
        i += names;
        FileStatus s = FileStatus::Unknown;
        // The first letter decides, so the score in "R100" plays no part. Letters without a case
        // here, such as C and T, stay Unknown.
        switch (code[0]) {
            case 'A': s = FileStatus::Added; break;
            case 'M': s = FileStatus::Modified; break;
            case 'D': s = FileStatus::Deleted; break;
            case 'R': s = FileStatus::Renamed; break;
            default: break;
        }
        status_of[path] = s;
    }
    std::vector<FileChange> out = parse_numstat_z(numstat_z);
    for (auto& c : out) {
        // The key has to be spelled exactly as in the numstat record, or the file falls back to
        // Modified.
        const auto it = status_of.find(c.path);
        c.status = it == status_of.end() ? FileStatus::Modified : it->second;
        c.committed = true;
    }
    return out;
}

// Lists the remote-tracking refs as the last fetch left them; it does not fetch by itself.
Task<AppResult<std::vector<std::string>>> remote_branches(Runtime& rt, fs::path repo) {
    GitArgs args = {"branch", "-r", "--format=%(refname:short)"};
    CO_TRY(std::string out, co_await run_git(rt, repo, std::move(args)));
    co_return parse_remote_branches(out);
}

// Fills the status step by step and returns early with what is known so far. Only a failing "git
// remote" ends it with an error; other failures leave the defaults, such as counts of 0.
Task<AppResult<BranchStatus>> branch_status(Runtime& rt, fs::path repo) {
    BranchStatus s;
    GitArgs head_args = {"rev-parse", "--abbrev-ref", "HEAD"};
    auto head = co_await run_git(rt, repo, std::move(head_args));
    // "HEAD" is also what git prints here for a detached HEAD, so a failed lookup reads the same
    // to the caller.
    s.local_branch = head ? head.value() : std::string("HEAD");

    GitArgs remote_args = {"remote"};
    CO_TRY(std::string remotes, co_await run_git(rt, repo, std::move(remote_args)));
    if (trim_whitespace(remotes).empty()) co_return s;
    // Set before the upstream lookup, so that a branch without an upstream still reports that a
    // remote exists.
    s.has_remote = true;

    (void)co_await fetch_quietly(rt, repo);
    GitArgs upstream_args = {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{u}"};
    auto upstream = co_await run_git(rt, repo, std::move(upstream_args));
    if (!upstream) co_return s;
    s.remote_branch = upstream.value();

    // Three dots select commits reachable from one side but not both, and --left-right counts each
    // side. HEAD is on the left, so two local and three upstream commits print "2<TAB>3": ahead 2,
    // behind 3.
    GitArgs count_args = {"rev-list", "--left-right", "--count", "--end-of-options", "HEAD..." + upstream.value(),
                          "--"};
    auto counts = co_await run_git(rt, repo, std::move(count_args));
    const auto [ahead, behind] = parse_left_right(counts ? std::string_view(counts.value()) : std::string_view("0\t0"));
    s.ahead = ahead;
    s.behind = behind;
    co_return s;
}

// Compares HEAD with the target on the default remote. It lists both sides, or the unpushed
// commits alone when the remote has no such branch.
Task<AppResult<BranchCommits>> branch_commits(Runtime& rt, fs::path repo, std::optional<std::string> target) {
    if (target) {
        CO_TRY(Unit checked, validate_branch_name(*target));
        (void)checked;
    }
    std::string branch;
    if (target) {
        branch = *target;
    } else {
        branch = co_await default_branch(rt, repo);
    }
    CO_TRY(std::string remote, co_await default_remote(rt, repo));
    const std::string compared = remote + "/" + branch;

    (void)co_await fetch_quietly(rt, repo);
    const std::string format = "--format=" + std::string(kLogFormat);
    // Full ref names keep a tag or another ref of the same short name from matching. They are
    // looked up after the fetch, so a branch it just brought counts as known.
    GitArgs known_args = {"rev-parse", "-q", "--verify", "--end-of-options", "refs/remotes/" + compared};
    GitArgs local_args = {"rev-parse", "-q", "--verify", "--end-of-options", "refs/heads/" + branch};
    auto remote_tip = co_await run_git(rt, repo, std::move(known_args));
    auto local_tip = co_await run_git(rt, repo, std::move(local_args));
    // The local branch must exist too; a name unknown on both sides goes on to the ranges below,
    // which report git's error.
    if (!remote_tip && local_tip) {
        // Never pushed: everything the remote does not hold is ahead, nothing is behind.
        GitArgs unpushed = {"log", "-z", "--first-parent", format, "HEAD", "--not", "--remotes", "--"};
        BranchCommits out;
        CO_TRY(auto listed, co_await run_git(rt, repo, std::move(unpushed)));
        out.ahead = parse_history(listed);
        co_return out;
    }
    // "A..B" lists what B has and A lacks, so swapping the ends swaps ahead and behind. With
    // --first-parent a merge is listed without the commits it brought in, so a list can be shorter
    // than the count branch_status gives.
    GitArgs ahead_args = {"log", "-z", "--first-parent", format, "--end-of-options", compared + "..HEAD", "--"};
    GitArgs behind_args = {"log", "-z", "--first-parent", format, "--end-of-options", "HEAD.." + compared, "--"};
    auto ahead_task = run_git(rt, repo, std::move(ahead_args));
    auto behind_task = run_git(rt, repo, std::move(behind_args));
    auto [ahead, behind] = co_await both(std::move(ahead_task), std::move(behind_task));
    // One failed side is left empty and the other still shown; an error is returned only when both
    // fail.
    if (!ahead && !behind) co_return Err{std::move(ahead).error()};
    BranchCommits out;
    if (ahead) out.ahead = parse_history(ahead.value());
    if (behind) out.behind = parse_history(behind.value());
    co_return out;
}

Task<AppResult<std::vector<FileChange>>> commit_files(Runtime& rt, fs::path repo, std::string hash) {
    CO_TRY(Unit checked, validate_commit_hash(hash));
    (void)checked;
    // "-m --first-parent" would still list a merge against every parent; this form keeps
    // only the first.
    GitArgs numstat_args = {"diff-tree", "-z", "--no-commit-id", "-r", "--numstat", "--diff-merges=first-parent", hash};
    GitArgs status_args = {"diff-tree", "-z", "--no-commit-id", "-r", "--name-status", "--diff-merges=first-parent",
                           hash};
    auto numstat_task = run_git(rt, repo, std::move(numstat_args));
    auto status_task = run_git(rt, repo, std::move(status_args));
    auto [numstat, status] = co_await both(std::move(numstat_task), std::move(status_task));
    // Two empty outputs mean a commit without a parent or one that changed nothing. Both go on to
    // the --root form, which lists the files of the former.
    if (numstat && status && (!numstat->empty() || !status->empty())) {
        co_return parse_commit_files(numstat.value(), status.value());
    }
    // A commit without a parent has nothing to compare with unless told to use the empty tree.
    GitArgs root_numstat = {"diff-tree", "-z", "--root", "--no-commit-id", "-r", "--numstat", hash};
    auto n2 = co_await run_git(rt, repo, std::move(root_numstat));
    GitArgs root_status = {"diff-tree", "-z", "--root", "--no-commit-id", "-r", "--name-status", hash};
    auto s2 = co_await run_git(rt, repo, std::move(root_status));
    // A failure of these last two commands becomes empty text. Without the numstat the list is
    // empty; without the statuses each file counts as Modified.
    co_return parse_commit_files(n2 ? std::string_view(n2.value()) : std::string_view(),
                                 s2 ? std::string_view(s2.value()) : std::string_view());
}

Task<AppResult<std::string>> commit_file_diff(Runtime& rt, fs::path repo, std::string hash, std::string path) {
    CO_TRY(Unit checked, validate_commit_hash(hash));
    CO_TRY(Unit checked_path, check_git_value(GitValue::Path, path));
    (void)checked, (void)checked_path;
    // The path is one file's name, never a pattern.
    GitArgs args = {"--literal-pathspecs", "diff", hash + "^1", hash, "--", path};
    auto diff = co_await run_git(rt, repo, std::move(args));
    if (diff) co_return std::move(diff).value();
    // "^1" does not resolve for a commit without a parent, so the first diff fails and this one
    // compares with the empty tree. If it fails as well, its error is the one returned.
    GitArgs root_args = {"--literal-pathspecs", "diff-tree", "--root", "-p", hash, "--", path};
    co_return co_await run_git(rt, repo, std::move(root_args));
}

}  // namespace history
}  // namespace vorn
