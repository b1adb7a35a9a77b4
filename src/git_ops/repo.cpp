/*
 * Answers basic questions about a repository by running git and reading its text output. The
 * branch lookups first ask where the remote's HEAD points, then probe a fixed list of names, and
 * at last settle for "main", so that answer does not prove such a branch exists. Conflicts take a
 * separate path: list_conflicts runs git status and hands the raw bytes to parse_conflicts, which
 * works on text alone and needs no repository.
 */
#include "git_ops/repo.hpp"

#include <algorithm>
#include <sstream>

#include "git_ops/git.hpp"
#include "git_ops/git_values.hpp"
#include "base/text.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

// Keeps git's order, which default_remote relies on when it takes the first line. A carriage
// return is removed before the empty check, so a line holding only that is dropped too.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

Task<bool> ref_exists(Runtime& rt, fs::path repo, std::string ref, std::optional<WslPath> wsl) {
    GitArgs args = {"rev-parse", "--verify", ref};
    auto r = co_await run_git_in(rt, std::move(repo), std::move(args), std::move(wsl));
    // Any failure counts as a missing ref, also when git itself could not run.
    co_return r.ok();
}

}  // namespace

std::string_view conflict_type_name(ConflictType t) {
    switch (t) {
        case ConflictType::BothModified: return "BothModified";
        case ConflictType::DeletedByUs: return "DeletedByUs";
        case ConflictType::DeletedByThem: return "DeletedByThem";
        case ConflictType::AddedByBoth: return "AddedByBoth";
        case ConflictType::AddedByUs: return "AddedByUs";
        case ConflictType::AddedByThem: return "AddedByThem";
        case ConflictType::BothDeleted: return "BothDeleted";
    }
    // Reached only by a number outside the enum; it gives the name of ConflictInfo's default type.
    return "BothModified";
}

Task<AppResult<std::string>> default_remote(Runtime& rt, fs::path repo) {
    GitArgs args = {"remote"};
    CO_TRY(std::string out, co_await run_git(rt, std::move(repo), std::move(args)));
    const auto lines = lines_of(out);
    for (const auto& l : lines) {
        if (l == "origin") co_return std::string("origin");
    }
    if (lines.empty()) co_return Err{err::NoRemote("No remote configured for this repository")};
    co_return lines.front();
}

Task<std::string> default_branch(Runtime& rt, fs::path repo) {
    auto remote = co_await default_remote(rt, repo);
    if (remote) {
        const std::string& r = *remote;
        GitArgs sym = {"symbolic-ref", "refs/remotes/" + r + "/HEAD"};
        auto head = co_await run_git(rt, repo, std::move(sym));
        const std::string prefix = "refs/remotes/" + r + "/";
        // Cutting the known prefix, rather than at the last slash, keeps branch names with slashes
        // whole: "refs/remotes/origin/release/next" gives "release/next".
        if (head && head->starts_with(prefix)) co_return head->substr(prefix.size());
        // With a remote, only its tracking branches are probed; local branches are not looked at.
        for (const char* name : {"main", "master"}) {
            if (co_await ref_exists(rt, repo, r + "/" + name, std::nullopt)) co_return std::string(name);
        }
        co_return std::string("main");
    }
    for (const char* name : {"main", "master", "trunk", "develop"}) {
        // The full "refs/heads/" form keeps a tag of the same name from passing for a branch.
        if (co_await ref_exists(rt, repo, std::string("refs/heads/") + name, std::nullopt)) co_return std::string(name);
    }
    co_return std::string("main");
}

Task<std::string> detect_default_branch(Runtime& rt, fs::path repo, std::optional<WslPath> wsl) {
    GitArgs sym = {"symbolic-ref", "refs/remotes/origin/HEAD"};
    auto head = co_await run_git_in(rt, repo, std::move(sym), wsl);
    const std::string prefix = "refs/remotes/origin/";
    if (head && head->starts_with(prefix)) co_return head->substr(prefix.size());
    // Both places are tried for one name before the next name, so a local "main" wins over
    // "origin/master".
    for (const char* name : {"main", "master", "trunk", "develop"}) {
        if (co_await ref_exists(rt, repo, std::string("origin/") + name, wsl)) co_return std::string(name);
        if (co_await ref_exists(rt, repo, name, wsl)) co_return std::string(name);
    }
    co_return std::string("main");
}

std::vector<ConflictInfo> parse_conflicts(std::string_view porcelain) {
    std::vector<ConflictInfo> out;
    // git's -z form ends every record with NUL and writes names as they are (no quoting,
    // no trimming); the plain form is one line per entry.
    const bool nul = porcelain.find('\0') != std::string_view::npos;
    const char sep = nul ? '\0' : '\n';
    std::size_t start = 0;
    bool skip_next = false;
    while (start < porcelain.size()) {
        std::size_t end = porcelain.find(sep, start);
        if (end == std::string_view::npos) end = porcelain.size();
        std::string_view line = porcelain.substr(start, end - start);
        start = end + 1;
        // In the -z form a rename is two records, the new name with its status and then the bare
        // old name. Read as an entry, an old name such as "UU x" would show up as a conflict.
        if (skip_next) {
            skip_next = false;  // the source name of a rename or copy
            continue;
        }
        // Two status letters, a space and at least one character of name make four.
        if (line.size() < 4) continue;
        const char x = line[0];
        const char y = line[1];
        if (nul && (x == 'R' || x == 'C')) skip_next = true;
        std::optional<ConflictType> type;
        // Every pair git counts as unmerged, read as git documents it; a pair with U that
        // git does not document is still a conflict, shown as both modified.
        if (x == 'A' && y == 'A') {
            type = ConflictType::AddedByBoth;
        } else if (x == 'A' && y == 'U') {
            type = ConflictType::AddedByUs;
        } else if (x == 'U' && y == 'A') {
            type = ConflictType::AddedByThem;
        } else if (x == 'D' && y == 'D') {
            type = ConflictType::BothDeleted;
        } else if (x == 'U' && y == 'D') {
            type = ConflictType::DeletedByThem;
        } else if (x == 'D' && y == 'U') {
            type = ConflictType::DeletedByUs;
        } else if (x == 'U' || y == 'U') {
            // Must stay the last test: placed earlier, it would also catch AU, UA, UD and DU.
            type = ConflictType::BothModified;
        }
        if (!type) continue;
        if (nul) {
            // The name starts after the two letters and the space. Its bytes need not be valid
            // UTF-8, hence the lossy conversion.
            out.push_back(ConflictInfo{utf8_lossy(line.substr(3)), *type});
            continue;
        }
        std::string path(line.substr(3));
        while (!path.empty() && (path.back() == ' ' || path.back() == '\r' || path.back() == '\t')) path.pop_back();
        // Only the plain form is trimmed: "UU  a.txt " gives "a.txt", so a name that really begins
        // or ends with a space survives only in the -z form.
        std::size_t lead = 0;
        while (lead < path.size() && (path[lead] == ' ' || path[lead] == '\t')) ++lead;
        out.push_back(ConflictInfo{path.substr(lead), *type});
    }
    return out;
}

Task<std::vector<ConflictInfo>> list_conflicts(Runtime& rt, fs::path repo) {
    // Untracked files cannot be unmerged, so git is spared listing them.
    GitArgs args = {"status", "--porcelain", "-z", "--untracked-files=no"};
    auto out = co_await run_git_raw(rt, std::move(repo), std::move(args));
    // The caller cannot tell this empty list from a repository without conflicts.
    if (!out || !out->success()) co_return std::vector<ConflictInfo>{};
    co_return parse_conflicts(out->out);
}

AppResult<Unit> validate_commit_hash(std::string_view text) { return check_git_value(GitValue::Commit, text); }

}  // namespace vorn
