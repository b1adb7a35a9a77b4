#include "worktree/isolation_hide.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <set>
#include <string_view>

#include "base/both.hpp"
#include "base/folders.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "git_ops/git.hpp"
#include "platform/atomic_file.hpp"
#include "worktree/links.hpp"
#include "worktree/worktree.hpp"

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

// git's default excludes file in the user's configuration folder.
std::optional<fs::path> default_excludes_file() {
    const std::string git_folder = "git";
    const std::string ignore = "ignore";
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) return fs::path(xdg) / git_folder / ignore;
    if (auto home = home_dir()) return *home / ".config" / git_folder / ignore;
    return std::nullopt;
}

bool same_file_path(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

bool git_true(std::string_view v) {
    std::string lower;
    for (char c : v) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return lower == "true" || lower == "yes" || lower == "on" || lower == "1";
}

// What the hiding needs of the configuration, read by one git.
struct HideConfig {
    bool shared_worktree = false;            // core.worktree in the shared configuration
    bool extension_on = false;               // extensions.worktreeConfig on in the shared configuration
    std::optional<fs::path> users_excludes;  // the excludes file git would read here without ours
};

// The old way, one question a git: when the single listing cannot be had (a value git cannot
// expand as a path makes the whole listing fail).
Task<HideConfig> hide_config_by_parts(Runtime& rt, const fs::path& worktree, const fs::path& common,
                                      const fs::path& own_config) {
    HideConfig out;
    GitArgs shared_args = {"config", "--file", (common / "config").string(), "--get", "core.worktree"};
    auto shared_worktree = co_await git_text(rt, worktree, std::move(shared_args));
    out.shared_worktree = shared_worktree.has_value();
    GitArgs args = {"config", "-z", "--show-origin", "--type=path", "--get-all", "core.excludesFile"};
    auto listed = co_await run_git_raw(rt, worktree, std::move(args));
    if (listed.ok() && listed->success()) {
        const auto fields = split_nul(listed->out);
        for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
            const std::string_view origin = fields[i];
            if (origin.starts_with("file:") && same_file_path(fs::path(std::string(origin.substr(5))), own_config)) continue;
            out.users_excludes = fs::path(std::string(fields[i + 1]));
        }
    }
    co_return out;
}

// One `git config --get-regexp` over every configuration: core.worktree and the extension as
// the shared file sets them, and the last core.excludesFile of any file but this worktree's
// own (git's default in the configuration folder when there is none).
Task<HideConfig> read_hide_config(Runtime& rt, const fs::path& worktree, const fs::path& common,
                                  const fs::path& own_config) {
    GitArgs args = {"config",       "-z",
                    "--show-origin", "--type=path",
                    "--get-regexp", "^(core\\.worktree|core\\.excludesfile|extensions\\.worktreeconfig)$"};
    auto r = co_await run_git_raw(rt, worktree, std::move(args));
    HideConfig out;
    // Exit 1: none of the keys is set anywhere.
    const bool listed = r.ok() && (r->success() || r->exit_code == 1);
    if (!listed) {
        out = co_await hide_config_by_parts(rt, worktree, common, own_config);
    } else {
        const fs::path shared = common / "config";
        const auto fields = split_nul(r->out);
        for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
            const std::string_view origin = fields[i];
            const std::string_view entry = fields[i + 1];
            const auto nl = entry.find('\n');
            const std::string_view key = entry.substr(0, nl);
            const std::string_view value = nl == std::string_view::npos ? std::string_view() : entry.substr(nl + 1);
            const bool from_file = origin.starts_with("file:");
            const fs::path file = from_file ? fs::path(std::string(origin.substr(5))) : fs::path();
            if (key == "core.worktree") {
                if (from_file && same_file_path(file, shared)) out.shared_worktree = true;
            } else if (key == "extensions.worktreeconfig") {
                if (from_file && same_file_path(file, shared)) out.extension_on = git_true(value);
            } else if (!(from_file && same_file_path(file, own_config))) {
                out.users_excludes = fs::path(std::string(value));
            }
        }
    }
    if (!out.users_excludes) out.users_excludes = default_excludes_file();
    co_return out;
}

// Every configuration this program writes for the hiding goes through here: per-worktree
// configuration turned on for the repository (once; skipped when it is on already) and the
// worktree's own core.excludesFile. True when both hold.
Task<bool> write_hide_config(Runtime& rt, const fs::path& worktree, const fs::path& exclude, bool extension_on) {
    if (!extension_on) {
        GitArgs enable_args = {"config", "extensions.worktreeConfig", "true"};
        auto enabled = co_await run_git_output(rt, worktree, std::move(enable_args));
        if (!enabled.ok() || !enabled->success) co_return false;
    }
    GitArgs set_args = {"config", "--worktree", "core.excludesFile", exclude.string()};
    auto set = co_await run_git_output(rt, worktree, std::move(set_args));
    co_return set.ok() && set->success;
}

// The given paths as one `ls-files -t -c -m` names them: tracked (any tag) and, among those,
// changed against the index (tag C, what `git diff --name-only` lists); none when git failed.
struct TrackedPaths {
    std::set<std::string> tracked, changed;
};
Task<std::optional<TrackedPaths>> tracked_paths(Runtime& rt, const fs::path& dir, const std::vector<std::string>& paths) {
    GitArgs args = {"ls-files", "-z", "-t", "-c", "-m", "--"};
    for (const auto& rel : paths) args.push_back(":(literal)" + rel);
    auto r = co_await run_git_raw(rt, dir, std::move(args));
    if (!r.ok() || !r->success()) co_return std::nullopt;
    TrackedPaths out;
    for (auto piece : split_nul(r->out)) {
        if (piece.size() < 3 || piece[1] != ' ') continue;
        const std::string rel(piece.substr(2));
        if (piece[0] == 'C') out.changed.insert(rel);
        else out.tracked.insert(rel);
    }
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
    // The worktree's git folders, read from its .git file as git finds them.
    const auto own = own_git_dir(worktree);
    const auto shared = common_git_dir(worktree);
    if (!own || !shared) {
        log::warn(kIsolationHideLog, "Isolation files of {} not hidden from git: not a git worktree", worktree.string());
        co_return;
    }
    const fs::path git_dir = own->lexically_normal();
    const fs::path common = shared->lexically_normal();
    // The user's own checkout is left exactly as it is.
    if (git_dir == common) co_return;
    const fs::path own_config = git_dir / "config.worktree";

    // Which of the files git tracks and which of those our block or settings changed, and
    // what the configuration holds: two gits, side by side.
    auto listing = tracked_paths(rt, worktree, rel_paths);
    auto config_read = read_hide_config(rt, worktree, common, own_config);
    auto [tracked, config] = co_await both(std::move(listing), std::move(config_read));
    std::vector<std::string> untracked, tracked_rels;
    for (const auto& rel : rel_paths) {
        if (tracked && tracked->tracked.contains(rel)) tracked_rels.push_back(rel);
        else untracked.push_back(rel);
    }
    if (!tracked_rels.empty()) {
        // Only a file that our block or settings changed needs hiding; the agent's own
        // later edits of it are still found and committed by this program's commit.
        std::vector<std::string> hide;
        for (const auto& rel : tracked_rels)
            if (tracked->changed.contains(rel)) hide.push_back(rel);
        if (!hide.empty()) {
            GitArgs flag_args = {"update-index", "--skip-worktree", "--"};
            flag_args.insert(flag_args.end(), hide.begin(), hide.end());
            auto flagged = co_await run_git_output(rt, worktree, std::move(flag_args));
            if (!flagged.ok() || !flagged->success) {
                log::warn(kIsolationHideLog, "Isolation files {} of {} not hidden from git", fmt::join(hide, ", "), worktree.string());
            } else {
                // Added to what an earlier start flagged (git no longer lists those as changed).
                const fs::path record = git_dir / std::string(kIsolationHiddenFile);
                std::set<std::string> all = read_isolation_record(git_dir);
                all.insert(hide.begin(), hide.end());
                std::string content;
                for (const auto& rel : all) content += rel + "\n";
                if (auto werr = write_file_atomic(record, content))
                    log::warn(kIsolationHideLog, "Isolation record {} not written: {}", record.string(), werr.message());
            }
        }
    }
    if (untracked.empty()) co_return;

    // A core.worktree in the shared configuration would apply to every worktree once
    // per-worktree configuration is on; such a repository is left alone.
    if (config.shared_worktree) {
        log::warn(kIsolationHideLog, "Isolation files of {} not hidden from git: the repository sets core.worktree",
                  worktree.string());
        co_return;
    }
    const fs::path exclude = git_dir / std::string(kIsolationExcludeFile);
    std::string content;
    const auto& users = config.users_excludes;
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
    const bool written = co_await write_hide_config(rt, worktree, exclude, config.extension_on);
    if (!written)
        log::warn(kIsolationHideLog, "Isolation files of {} not hidden from git: per-worktree configuration refused",
                  worktree.string());
}

}  // namespace vorn
