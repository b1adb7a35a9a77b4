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
#include "worktree/isolation.hpp"
#include "platform/file_edit.hpp"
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

// The file git would read here for `key` (core.excludesFile, core.attributesFile) without
// ours: the last value of any configuration but this worktree's own, else git's default
// `leaf` in the configuration folder.
Task<std::optional<fs::path>> users_config_file(Runtime& rt, const fs::path& worktree, const fs::path& own_config,
                                                std::string key, std::string leaf) {
    GitArgs args = {"config", "--type=path", "--show-origin", "--get-all", key};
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
        if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
            found = fs::path(xdg) / git_folder / leaf;
        } else if (auto home = home_dir()) {
            found = *home / ".config" / git_folder / leaf;
        }
    }
    co_return found;
}

// The user's own file of that kind first (it would no longer be read here), then ours.
Task<std::string> with_users_file(Runtime& rt, const fs::path& worktree, const fs::path& own_config, std::string key,
                                  std::string leaf, const fs::path& ours) {
    std::string content;
    auto users = co_await users_config_file(rt, worktree, own_config, std::move(key), std::move(leaf));
    if (users && *users != ours) {
        if (auto bytes = read_file_bytes(*users, kLinkStateLimit)) {
            content = "# The user's own (" + users->string() + ")\n" + *bytes;
            if (!content.empty() && content.back() != '\n') content += '\n';
        }
    }
    co_return content;
}

// Every git setting this program makes for one worktree alone goes through here, so that
// where such settings live is decided in one place. False when git refused them, or when
// they cannot be kept to this worktree (a core.worktree in the shared configuration would
// then apply to every worktree).
Task<bool> set_worktree_settings(Runtime& rt, const fs::path& worktree, const fs::path& common,
                                 std::vector<std::pair<std::string, std::string>> settings) {
    // Plain statements around co_await: g++ 12 mishandles it inside a condition.
    GitArgs shared_args = {"config", "--file", (common / "config").string(), "--get", "core.worktree"};
    auto shared_worktree = co_await git_text(rt, worktree, std::move(shared_args));
    if (shared_worktree) {
        log::warn(kIsolationHideLog, "Settings of {} not made: the repository sets core.worktree", worktree.string());
        co_return false;
    }
    GitArgs was_args = {"config",      "--file", (common / "config").string(),
                        "--type=bool", "--get",  "extensions.worktreeConfig"};
    const auto was = co_await git_text(rt, worktree, std::move(was_args));
    GitArgs enable_args = {"config", "extensions.worktreeConfig", "true"};
    auto enabled = co_await run_git_output(rt, worktree, std::move(enable_args));
    if (!enabled.ok() || !enabled->success) co_return false;
    // Turned on by us: taken out again with the last worktree that needs it.
    if (!was || *was != "true") {
        if (auto werr = write_file_atomic(common / std::string(kWorktreeConfigMarker), "extensions.worktreeConfig\n"))
            log::warn(kIsolationHideLog, "Could not note that extensions.worktreeConfig is ours: {}", werr.message());
    }
    for (auto& [key, value] : settings) {
        GitArgs set_args = {"config", "--worktree", key, value};
        auto set = co_await run_git_output(rt, worktree, std::move(set_args));
        if (!set.ok() || !set->success) co_return false;
    }
    co_return true;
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

std::string isolation_clean_command() {
    // awk, as every system has it: the lines from the start marker to the end marker go, with
    // the blank lines written before the block; a block left open stays as it is. git runs
    // this through the shell, so the program is in single quotes (it holds none).
    const std::string start(kIsolationStart), end(kIsolationEnd);
    return R"(awk 'b { k = k $0 "\n"; if ($0 == ")" + end + R"(" || $0 == ")" + end +
           R"(\r") { b = 0; k = "" }; next } )"
           R"($0 == ")" +
           start + R"(" || $0 == ")" + start +
           R"(\r" { b = 1; k = h $0 "\n"; h = ""; next } )"
           R"(/^[ \t\r]*$/ { h = h $0 "\n"; next } )"
           R"({ printf "%s%s\n", h, $0; h = "" } )"
           R"(END { printf "%s%s", h, k }')";
}

std::set<std::string> read_isolation_record(const fs::path& git_dir) {
    std::set<std::string> paths;
    auto record = read_file_bytes(git_dir / std::string(kIsolationHiddenFile), kLinkStateLimit);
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
        log::warn(kIsolationHideLog, "Isolation files of {} not hidden from git: not a git worktree",
                  worktree.string());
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
    const fs::path own_config = git_dir / "config.worktree";
    std::vector<std::pair<std::string, std::string>> settings;

    // A tracked instruction file that holds our block: a clean filter takes the block out of
    // whatever git reads from the file here (status, diff, add), so the agent's own git sees
    // and commits its edits of the file and never the block.
    std::vector<std::string> filtered, hide;
    if (!tracked_rels.empty()) {
        std::vector<std::string> markdown;
        for (const auto& rel : tracked_rels) {
            if (fs::path(rel).extension() == ".json") continue;
            auto bytes = read_file_bytes(worktree / rel, kInstructionFileLimit);
            if (bytes && bytes->find(kIsolationStart) != std::string_view::npos) markdown.push_back(rel);
        }
        // A block that came with the repository is not ours to take out.
        GitArgs grep_args = {"grep", "--cached", "-z", "-l", "-F", "-e", std::string(kIsolationStart)};
        const auto shipped = co_await listed_paths(rt, worktree, std::move(grep_args), markdown);
        for (const auto& rel : markdown)
            if (!shipped || !shipped->contains(rel)) filtered.push_back(rel);

        // Only a file that our block or settings changed needs hiding; the agent's own
        // later edits of it are still found and committed by this program's commit.
        GitArgs diff_args = {"diff", "--name-only", "-z"};
        const auto changed = co_await listed_paths(rt, worktree, std::move(diff_args), tracked_rels);
        for (const auto& rel : tracked_rels) {
            if (std::find(filtered.begin(), filtered.end(), rel) != filtered.end()) continue;
            if (!changed || changed->contains(rel)) hide.push_back(rel);
        }
    }
    if (!filtered.empty()) {
        const fs::path attributes = git_dir / std::string(kIsolationAttributesFile);
        std::string content =
            co_await with_users_file(rt, worktree, own_config, "core.attributesFile", "attributes", attributes);
        content += "# Instruction files of the workbench: its block never reaches git from this worktree\n";
        for (const auto& rel : filtered)
            content += exclude_line(rel) + " filter=" + std::string(kIsolationFilter) + "\n";
        if (auto werr = write_file_atomic(attributes, content)) {
            log::warn(kIsolationHideLog, "Isolation attributes file {} not written: {}", attributes.string(),
                      werr.message());
            hide.insert(hide.end(), filtered.begin(), filtered.end());
            filtered.clear();
        } else {
            settings.emplace_back("core.attributesFile", attributes.string());
            settings.emplace_back("filter." + std::string(kIsolationFilter) + ".clean", isolation_clean_command());
        }
    }

    std::vector<std::pair<std::string, std::string>> exclude_settings;
    if (!untracked.empty()) {
        const fs::path exclude = git_dir / std::string(kIsolationExcludeFile);
        std::string content =
            co_await with_users_file(rt, worktree, own_config, "core.excludesFile", "ignore", exclude);
        content += "# Instruction files of the workbench, never committed from this worktree\n";
        for (const auto& rel : untracked) content += exclude_line(rel) + "\n";
        // This worktree's own core.excludesFile, so that any git run there (the user's own in a
        // terminal too) leaves them out.
        if (auto werr = write_file_atomic(exclude, content))
            log::warn(kIsolationHideLog, "Isolation exclude file {} not written: {}", exclude.string(), werr.message());
        else settings.emplace_back("core.excludesFile", exclude.string());
    }

    if (!settings.empty() && !(co_await set_worktree_settings(rt, worktree, common, settings))) {
        log::warn(kIsolationHideLog, "Isolation files of {} not hidden from git: per-worktree configuration refused",
                  worktree.string());
        hide.insert(hide.end(), filtered.begin(), filtered.end());
        filtered.clear();
    }

    // The filter is ours only where the repository's own attributes do not name another.
    std::set<std::string> ours;
    if (!filtered.empty()) {
        GitArgs attr_args = {"check-attr", "-z", "filter", "--"};
        attr_args.insert(attr_args.end(), filtered.begin(), filtered.end());
        if (auto listed = co_await run_git_raw(rt, worktree, std::move(attr_args)); listed.ok() && listed->success()) {
            const auto pieces = split_nul(listed->out);
            for (std::size_t i = 0; i + 2 < pieces.size(); i += 3)
                if (pieces[i + 2] == kIsolationFilter) ours.emplace(pieces[i]);
        }
    }
    std::set<std::string> record = read_isolation_record(git_dir);
    std::set<std::string> unflagged_rels;
    bool hide_flagged = false, record_changed = false;
    for (const auto& rel : filtered) {
        if (!ours.contains(rel)) {
            log::warn(kIsolationHideLog, "Isolation filter does not apply to {} in {}", rel, worktree.string());
            hide.push_back(rel);
            continue;
        }
        // Flagged by an earlier start: git must look at the file again.
        if (record.contains(rel)) {
            GitArgs unflag = {"update-index", "--no-skip-worktree", "--", rel};
            auto unflagged = co_await run_git_output(rt, worktree, std::move(unflag));
            if (!unflagged.ok() || !unflagged->success) {
                log::warn(kIsolationHideLog, "Isolation file {} of {} stays hidden from git", rel, worktree.string());
                continue;
            }
            record.erase(rel);
            unflagged_rels.insert(rel);
            record_changed = true;
        }
        // The filter must take the block out, or the file is hidden as before.
        GitArgs filtered_args = {"hash-object", "--", rel};
        GitArgs raw_args = {"hash-object", "--no-filters", "--", rel};
        auto with_filter = co_await git_text(rt, worktree, std::move(filtered_args));
        auto without = co_await git_text(rt, worktree, std::move(raw_args));
        if (!with_filter || !without || *with_filter == *without) {
            log::warn(kIsolationHideLog, "Isolation filter does not apply to {} in {}", rel, worktree.string());
            hide.push_back(rel);
            continue;
        }
        // git records the file's new size once it has read it: unchanged but for the block,
        // it is then unchanged to git.
        GitArgs same_args = {"diff", "--quiet", "--", rel};
        auto same = co_await run_git_output(rt, worktree, std::move(same_args));
        if (same.ok() && same->success) {
            GitArgs add_args = {"add", "--", rel};
            (void)co_await run_git_output(rt, worktree, std::move(add_args));
        }
    }

    if (!hide.empty()) {
        GitArgs flag_args = {"update-index", "--skip-worktree", "--"};
        flag_args.insert(flag_args.end(), hide.begin(), hide.end());
        auto flagged = co_await run_git_output(rt, worktree, std::move(flag_args));
        if (!flagged.ok() || !flagged->success) {
            log::warn(kIsolationHideLog, "Isolation files {} of {} not hidden from git", fmt::join(hide, ", "),
                      worktree.string());
        } else {
            // Added to what an earlier start flagged (git no longer lists those as changed).
            record.insert(hide.begin(), hide.end());
            hide_flagged = true;
            record_changed = true;
        }
    }
    if (record_changed) {
        // Read and written under the file's lock: two starts at once both keep theirs.
        const fs::path file = git_dir / std::string(kIsolationHiddenFile);
        const FileEdit change = [&](const std::optional<std::string>& cur) -> std::optional<std::string> {
            std::set<std::string> all;
            std::string_view rest = cur ? std::string_view(*cur) : std::string_view{};
            while (!rest.empty()) {
                const auto eol = std::min(rest.find('\n'), rest.size());
                if (eol > 0) all.emplace(rest.substr(0, eol));
                rest.remove_prefix(std::min(eol + 1, rest.size()));
            }
            for (const auto& rel : unflagged_rels) all.erase(rel);
            if (hide_flagged) all.insert(hide.begin(), hide.end());
            std::string content;
            for (const auto& rel : all) content += rel + "\n";
            if (cur && *cur == content) return std::nullopt;
            return content;
        };
        if (auto werr = edit_file_atomic(file, change).error)
            log::warn(kIsolationHideLog, "Isolation record {} not written: {}", file.string(), werr.message());
    }
}

void add_isolation_excludes_env(std::vector<std::string>& env, const fs::path& folder) {
    const auto git_dir = own_git_dir(folder);
    if (!git_dir) return;
    const fs::path exclude = *git_dir / std::string(kIsolationExcludeFile);
    std::error_code ec;
    if (!fs::is_regular_file(exclude, ec)) return;
    // git reads GIT_CONFIG_KEY_<n>/VALUE_<n> for n below GIT_CONFIG_COUNT: ours goes after
    // the ones already given.
    std::size_t count = 0;
    auto it =
        std::find_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("GIT_CONFIG_COUNT="); });
    if (it != env.end()) {
        const std::string given = it->substr(17);
        if (!given.empty() && given.size() < 6 && given.find_first_not_of("0123456789") == std::string::npos)
            count = std::stoul(given);
        env.erase(it);
    }
    env.push_back("GIT_CONFIG_KEY_" + std::to_string(count) + "=core.excludesFile");
    env.push_back("GIT_CONFIG_VALUE_" + std::to_string(count) + "=" + exclude.string());
    env.push_back("GIT_CONFIG_COUNT=" + std::to_string(count + 1));
}

Task<void> drop_unused_worktree_config(Runtime& rt, fs::path common, bool earlier_version) {
    const fs::path& repo = common;
    const fs::path marker = common / std::string(kWorktreeConfigMarker);
    std::error_code marker_ec;
    if (!earlier_version && !fs::exists(marker, marker_ec)) co_return;
    GitArgs get_args = {"config",      "--file", (common / "config").string(),
                        "--type=bool", "--get",  "extensions.worktreeConfig"};
    const auto on = co_await git_text(rt, repo, std::move(get_args));
    if (!on || *on != "true") co_return;
    std::error_code ec;
    if (fs::exists(common / "config.worktree", ec)) co_return;
    for (const auto& entry : fs::directory_iterator(common / "worktrees", ec)) {
        std::error_code e2;
        if (fs::exists(entry.path() / "config.worktree", e2)) co_return;
    }
    GitArgs unset_args = {"config", "--file", (common / "config").string(), "--unset", "extensions.worktreeConfig"};
    auto unset = co_await run_git_output(rt, repo, std::move(unset_args));
    if (!unset.ok() || !unset->success) {
        log::warn(kIsolationHideLog, "extensions.worktreeConfig left in {}: it could not be taken out",
                  (common / "config").string());
        co_return;
    }
    fs::remove(marker, marker_ec);
    log::info(kIsolationHideLog, "Took extensions.worktreeConfig out of {}: no worktree uses it any more",
              (common / "config").string());
}

}  // namespace vorn
