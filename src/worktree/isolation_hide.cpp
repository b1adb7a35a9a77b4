#include "worktree/isolation_hide.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <set>
#include <string_view>

#include "base/folders.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "git_ops/git.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_edit.hpp"
#include "worktree/links.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIsolationHideLog = "vorn_lib::worktree";

Task<std::optional<std::string>> git_text(Runtime& rt, const fs::path& dir, GitArgs args) {
    auto r = co_await run_git_output(rt, dir, std::move(args));
    if (!r.ok() || !r->success) co_return std::nullopt;
    co_return r->stdout;
}

// Escapes a path for a gitignore line, anchored at the worktree's top.
std::string exclude_line(const std::string& rel) {
    std::string out = "/";
    for (char c : rel) {
        if (c == '*' || c == '?' || c == '[' || c == '\\' || c == '!' || c == '#' || c == ' ') out += '\\';
        out += c;
    }
    return out;
}

// The excludes file git would read here without ours: the last core.excludesFile of any
// configuration but this worktree's own, else git's default in the configuration folder.
Task<std::optional<fs::path>> users_excludes_file(Runtime& rt, const fs::path& worktree, const fs::path& own_config) {
    GitArgs args = {"config", "--type=path", "--show-origin", "--get-all", "core.excludesFile"};
    auto listed = co_await git_text(rt, worktree, std::move(args));
    std::optional<fs::path> found;
    if (listed) {
        std::size_t start = 0;
        const std::string& s = *listed;
        while (start < s.size()) {
            const std::size_t nl = std::min(s.find('\n', start), s.size());
            const std::string_view line(s.data() + start, nl - start);
            start = nl + 1;
            const auto tab = line.find('\t');
            if (tab == std::string_view::npos) continue;
            const std::string origin(line.substr(0, tab));
            if (origin == "file:" + own_config.string()) continue;
            found = fs::path(std::string(line.substr(tab + 1)));
        }
    }
    if (!found) {
        const std::string git_folder = "git";
        const std::string ignore = "ignore";
        if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
            found = fs::path(xdg) / git_folder / ignore;
        } else if (auto home = home_dir()) {
            found = *home / ".config" / git_folder / ignore;
        }
    }
    co_return found;
}

// The given paths that a -z listing of git names; none when git failed.
Task<std::optional<std::set<std::string>>> listed_paths(Runtime& rt, const fs::path& dir, GitArgs args,
                                                        const std::vector<std::string>& paths) {
    args.push_back("--");
    for (const auto& rel : paths) args.push_back(":(literal)" + rel);
    auto r = co_await run_git_raw(rt, dir, std::move(args));
    if (!r.ok() || !r->success()) co_return std::nullopt;
    std::set<std::string> out;
    for (auto piece : split_nul(r->out)) out.emplace(piece);
    co_return out;
}

}  // namespace

std::set<std::string> read_isolation_record(const fs::path& git_dir) {
    std::set<std::string> paths;
    auto record = read_file_bytes(git_dir / std::string(kIsolationHiddenFile));
    if (!record) return paths;
    std::string_view rest = *record;
    while (!rest.empty()) {
        const auto eol = std::min(rest.find('\n'), rest.size());
        if (eol > 0) paths.emplace(rest.substr(0, eol));
        rest.remove_prefix(std::min(eol + 1, rest.size()));
    }
    return paths;
}

Task<void> hide_isolation_files(Runtime& rt, fs::path worktree, std::vector<std::string> rel_paths) {
    if (rel_paths.empty()) co_return;
    GitArgs dir_args = {"rev-parse", "--path-format=absolute", "--git-dir", "--git-common-dir"};
    const auto dirs = co_await git_text(rt, worktree, std::move(dir_args));
    const auto nl = dirs ? dirs->find('\n') : std::string::npos;
    if (nl == std::string::npos || dirs->find('\n', nl + 1) != std::string::npos) {
        log::warn(kIsolationHideLog, "Isolation files of {} not hidden from git: not a git worktree", worktree.string());
        co_return;
    }
    const fs::path git_dir = dirs->substr(0, nl);
    const fs::path common = dirs->substr(nl + 1);
    // The user's own checkout is left exactly as it is.
    if (git_dir.lexically_normal() == common.lexically_normal()) co_return;

    // Which of the files git tracks, and which of those our block or settings changed, each
    // asked once for all of them.
    GitArgs ls_args = {"ls-files", "-z"};
    const auto tracked = co_await listed_paths(rt, worktree, std::move(ls_args), rel_paths);
    std::vector<std::string> untracked, tracked_rels;
    for (const auto& rel : rel_paths) {
        if (tracked && tracked->contains(rel)) tracked_rels.push_back(rel);
        else untracked.push_back(rel);
    }
    if (!tracked_rels.empty()) {
        // Only a file that our block or settings changed needs hiding; the agent's own
        // later edits of it are still found and committed by this program's commit.
        GitArgs diff_args = {"diff", "--name-only", "-z"};
        const auto changed = co_await listed_paths(rt, worktree, std::move(diff_args), tracked_rels);
        std::vector<std::string> hide;
        for (const auto& rel : tracked_rels)
            if (!changed || changed->contains(rel)) hide.push_back(rel);
        if (!hide.empty()) {
            GitArgs flag_args = {"update-index", "--skip-worktree", "--"};
            flag_args.insert(flag_args.end(), hide.begin(), hide.end());
            auto flagged = co_await run_git_output(rt, worktree, std::move(flag_args));
            if (!flagged.ok() || !flagged->success) {
                log::warn(kIsolationHideLog, "Isolation files {} of {} not hidden from git", fmt::join(hide, ", "), worktree.string());
            } else {
                // Added to what an earlier start flagged (git no longer lists those as changed).
                const fs::path record = git_dir / std::string(kIsolationHiddenFile);
                // Read and written under the file's lock: two starts at once both keep theirs.
                const FileEdit add = [&](const std::optional<std::string>& cur) -> std::optional<std::string> {
                    std::set<std::string> all;
                    std::string_view rest = cur ? std::string_view(*cur) : std::string_view{};
                    while (!rest.empty()) {
                        const auto eol = std::min(rest.find('\n'), rest.size());
                        if (eol > 0) all.emplace(rest.substr(0, eol));
                        rest.remove_prefix(std::min(eol + 1, rest.size()));
                    }
                    all.insert(hide.begin(), hide.end());
                    std::string content;
                    for (const auto& rel : all) content += rel + "\n";
                    if (cur && *cur == content) return std::nullopt;
                    return content;
                };
                if (auto werr = edit_file_atomic(record, add).error)
                    log::warn(kIsolationHideLog, "Isolation record {} not written: {}", record.string(), werr.message());
            }
        }
    }
    if (untracked.empty()) co_return;

    // A core.worktree in the shared configuration would apply to every worktree once
    // per-worktree configuration is on; such a repository is left alone.
    // Plain statements around co_await: g++ 12 mishandles it inside a condition.
    GitArgs shared_args = {"config", "--file", (common / "config").string(), "--get", "core.worktree"};
    auto shared_worktree = co_await git_text(rt, worktree, std::move(shared_args));
    if (shared_worktree) {
        log::warn(kIsolationHideLog, "Isolation files of {} not hidden from git: the repository sets core.worktree",
                  worktree.string());
        co_return;
    }
    const fs::path own_config = git_dir / "config.worktree";
    const fs::path exclude = git_dir / std::string(kIsolationExcludeFile);
    std::string content;
    auto users = co_await users_excludes_file(rt, worktree, own_config);
    if (users && *users != exclude) {
        if (auto bytes = read_file_bytes(*users)) {
            content = "# The user's own excludes (" + users->string() + ")\n" + *bytes;
            if (!content.empty() && content.back() != '\n') content += '\n';
        }
    }
    content += "# Instruction files of the workbench, never committed from this worktree\n";
    for (const auto& rel : untracked) content += exclude_line(rel) + "\n";
    if (auto werr = write_file_atomic(exclude, content)) {
        log::warn(kIsolationHideLog, "Isolation exclude file {} not written: {}", exclude.string(), werr.message());
        co_return;
    }
    GitArgs enable_args = {"config", "extensions.worktreeConfig", "true"};
    auto enabled = co_await run_git_output(rt, worktree, std::move(enable_args));
    GitArgs set_args = {"config", "--worktree", "core.excludesFile", exclude.string()};
    auto set = co_await run_git_output(rt, worktree, std::move(set_args));
    if (!enabled.ok() || !enabled->success || !set.ok() || !set->success)
        log::warn(kIsolationHideLog, "Isolation files of {} not hidden from git: per-worktree configuration refused",
                  worktree.string());
}

}  // namespace vorn
