#include "worktree/changes.hpp"

#include <fmt/format.h>

#include <system_error>
#include <unordered_set>

#include "agent/agent.hpp"
#include "base/both.hpp"
#include "files/content.hpp"
#include "files/resolve.hpp"
#include "git_ops/git.hpp"
#include "base/text.hpp"
#include "worktree/claude_path.hpp"
#include "worktree/isolation_content.hpp"
#include "worktree/links.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

bool folder_exists(const fs::path& folder) {
    std::error_code ec;
    return fs::is_directory(folder, ec);
}

AppError gone(const fs::path& folder) { return err::WorktreeGone(folder.string()); }

std::unordered_set<std::string> paths_of(const std::vector<FileChange>& list) {
    std::unordered_set<std::string> set;
    set.reserve(list.size() * 2);
    for (const auto& c : list) set.insert(c.path);
    return set;
}

// Tracked files below .claude/ are the repository's own and count like any other;
// instruction files count only for what the agent changed in them.
Task<void> drop_isolation_only(Runtime& rt, const fs::path& folder, std::vector<FileChange>& list) {
    std::vector<FileChange> kept;
    kept.reserve(list.size());
    for (auto& c : list) {
        // Plain statements around co_await: g++ 12 mishandles it inside a condition.
        if (is_isolation_path(c.path)) {
            IsolationCheck check = co_await check_isolation_path(rt, folder, c.path);
            if (!check.agents_change) continue;
        }
        kept.push_back(std::move(c));
    }
    list = std::move(kept);
}

// Committed entries first (marked committed unless also changed in the working tree),
// then the uncommitted entries that are not among them.
std::vector<FileChange> combine(std::vector<FileChange> committed, std::vector<FileChange> uncommitted) {
    const auto u_paths = paths_of(uncommitted);
    const auto b_paths = paths_of(committed);
    for (auto& c : committed) c.committed = !u_paths.contains(c.path);
    for (auto& c : uncommitted) {
        if (!b_paths.contains(c.path)) committed.push_back(std::move(c));
    }
    return committed;
}

bool is_hex_hash(std::string_view h) {
    if (h.size() < 4 || h.size() > 40) return false;
    for (char c : h) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

}  // namespace

Task<AppResult<std::vector<FileChange>>> uncommitted_changes(Runtime& rt, fs::path folder) {
    if (!folder_exists(folder)) co_return Err{gone(folder)};
    // The two listings do not depend on each other: git runs both at once. A submodule
    // with anything changed inside, new files included, is a changed path whatever the
    // user's configuration says to hide. Counts and git's status letters come from one run.
    GitArgs diff_args = {"diff", "--raw", "--numstat", "-z", "--no-renames", "--ignore-submodules=none", "HEAD", "--"};
    GitArgs ls_args = {"ls-files", "-z", "--others", "--exclude-standard"};
    auto diff_task = run_git(rt, folder, std::move(diff_args));
    auto others_task = run_git_raw(rt, folder, std::move(ls_args));
    auto [diff, others] = co_await both(std::move(diff_task), std::move(others_task));
    if (!diff) co_return std::vector<FileChange>{};
    std::vector<FileChange> list = parse_raw_numstat_z(diff.value());

    if (!others || !others->success()) {
        co_await drop_isolation_only(rt, folder, list);
        co_return list;
    }
    const auto tracked = paths_of(list);
    for (std::string_view piece : split_nul(others->out)) {
        std::string path = utf8_lossy(piece);
        if (tracked.contains(path) || is_claude_path(path)) continue;
        FileChange c;
        c.path = std::move(path);
        c.status = FileStatus::Added;
        list.push_back(std::move(c));
    }
    co_await drop_isolation_only(rt, folder, list);
    // Instruction files are kept out of git's view in an agent's worktree (excluded, or
    // flagged skip-worktree when tracked); what the agent itself wrote into them still counts.
    const auto listed = paths_of(list);
    for (std::string_view p : isolation_paths()) {
        const std::string rel(p);
        std::error_code ec;
        if (listed.contains(rel) || !fs::is_regular_file(folder / rel, ec)) continue;
        IsolationCheck check = co_await check_isolation_path(rt, folder, rel);
        if (!check.agents_change) continue;
        GitArgs in_head = {"cat-file", "-e", "HEAD:" + rel};
        auto head = co_await run_git_raw(rt, folder, std::move(in_head));
        const bool tracked_file = head && head->success();
        if (!tracked_file && is_claude_path(rel)) continue;
        FileChange c;
        c.path = rel;
        c.status = tracked_file ? FileStatus::Modified : FileStatus::Added;
        list.push_back(std::move(c));
    }
    co_return list;
}

Task<IsolationCheck> check_isolation_path(Runtime& rt, fs::path folder, std::string rel) {
    IsolationCheck out;
    auto present = read_file_bytes(folder / rel);
    if (!present) {
        // Gone (or unreadable): the agent's deletion, staged as it is.
        out.agents_change = true;
        co_return out;
    }
    GitArgs show = {"cat-file", "blob", "HEAD:" + rel};
    auto head_out = co_await run_git_raw(rt, folder, std::move(show));
    std::optional<std::string> head;
    if (head_out && head_out->success()) head = head_out->out;
    out.content = agent_content(rel, *present, head);
    out.agents_change = out.content.has_value();
    co_return out;
}

Task<AppResult<std::vector<FileChange>>> branch_changed_files(Runtime& rt, fs::path folder, std::string base) {
    if (!folder_exists(folder)) co_return Err{gone(folder)};
    GitArgs three_dot = {"diff", "--ignore-submodules=none", "--raw",
                         "--numstat", "-z", "--no-renames", "--end-of-options", base + "...HEAD", "--"};
    auto diff = co_await run_git(rt, folder, std::move(three_dot));
    if (!diff) co_return co_await uncommitted_changes(rt, folder);
    std::vector<FileChange> list = parse_raw_numstat_z(diff.value());
    if (list.empty()) co_return list;

    // Both trees compared directly: a change that already reached the base (say through
    // a squash merge) is no longer a difference and is dropped.
    GitArgs two_tree = {"diff", "--ignore-submodules=none",
                        "--name-only", "-z", "--no-renames", "--end-of-options", base, "HEAD", "--"};
    // Raw: a trimmed list would lose the leading blank of a first name like " notes.txt".
    auto names = co_await run_git_raw(rt, folder, std::move(two_tree));
    if (!names || !names->success()) co_return list;
    std::unordered_set<std::string> still_differs;
    for (std::string_view n : split_nul(names->out)) still_differs.emplace(utf8_lossy(n));
    std::erase_if(list, [&](const FileChange& c) { return !still_differs.contains(c.path); });
    co_return list;
}

Task<AppResult<std::vector<FileChange>>> combined_changes(Runtime& rt, fs::path folder, std::string base) {
    if (!folder_exists(folder)) co_return Err{gone(folder)};
    CO_TRY(auto committed, co_await branch_changed_files(rt, folder, base));
    CO_TRY(auto uncommitted, co_await uncommitted_changes(rt, folder));
    co_return combine(std::move(committed), std::move(uncommitted));
}

Task<AppResult<std::vector<FileChange>>> post_merge_changes(Runtime& rt, fs::path folder, std::string hash,
                                                             std::string base) {
    if (!folder_exists(folder)) co_return Err{gone(folder)};
    bool known = false;
    if (is_hex_hash(hash)) {
        GitArgs verify = {"rev-parse", "--verify", "-q", hash + "^{commit}"};
        auto v = co_await run_git(rt, folder, std::move(verify));
        known = v.ok();
    }
    if (!known) co_return co_await combined_changes(rt, folder, std::move(base));

    std::vector<FileChange> since;
    GitArgs diff_args = {"diff", "--ignore-submodules=none", "--raw", "--numstat", "-z", "--no-renames", hash + "..HEAD",
                         "--"};
    auto diff = co_await run_git(rt, folder, std::move(diff_args));
    if (diff) since = parse_raw_numstat_z(diff.value());
    CO_TRY(auto uncommitted, co_await uncommitted_changes(rt, folder));
    co_return combine(std::move(since), std::move(uncommitted));
}

Task<AppResult<DiffResult>> worktree_diff(Runtime& rt, std::string agent_id, fs::path folder) {
    CO_TRY(auto list, co_await uncommitted_changes(rt, folder));
    co_return make_diff_result(std::move(agent_id), folder.string(), std::move(list));
}

Task<AppResult<DiffResult>> worktree_diff_totals(Runtime& rt, std::string agent_id, fs::path folder, std::string base) {
    CO_TRY(auto list, co_await combined_changes(rt, folder, std::move(base)));
    co_return make_diff_result(std::move(agent_id), folder.string(), std::move(list));
}

Task<AppResult<DiffResult>> branch_diff(Runtime& rt, std::string agent_id, fs::path folder, std::string base) {
    CO_TRY(auto list, co_await branch_changed_files(rt, folder, std::move(base)));
    co_return make_diff_result(std::move(agent_id), folder.string(), std::move(list));
}

std::string untracked_file_diff(const fs::path& folder, const std::string& rel) {
    auto content = read_file_content(folder, rel);
    if (!content) return {};
    const FileContent& c = content.value();
    switch (c.kind) {
        case FileKind::Text: break;
        case FileKind::TooLarge:
            return fmt::format("diff --git a/{0} b/{0}\nnew file mode 100644\nFile {0} added ({1} bytes, too large to show)",
                               rel, c.size_bytes);
        default: return fmt::format("diff --git a/{0} b/{0}\nnew file mode 100644\nBinary file {0} added", rel);
    }
    const auto lines = split_lines(c.bytes);
    std::string out = fmt::format("diff --git a/{0} b/{0}\nnew file mode 100644\n--- /dev/null\n+++ b/{0}\n@@ -0,0 +1,{1} @@\n",
                                  rel, lines.size());
    out.reserve(out.size() + c.bytes.size() + lines.size() * 2);
    for (std::string_view line : lines) {
        out.push_back('+');
        out.append(line);
        out.push_back('\n');
    }
    return out;
}

std::vector<DiffTarget> unified_diff_targets(const std::vector<std::shared_ptr<Agent>>& agents) {
    std::vector<DiffTarget> targets;
    for (const auto& a : agents) {
        const auto& folder = a->worktree_path() ? a->worktree_path() : a->workspace_path();
        if (!folder) continue;
        DiffTarget t;
        t.agent_id = a->id();
        t.folder = *folder;
        t.base = a->source_branch().value_or("main");
        t.workspace = a->workspace_path();
        t.merged = a->git_status() == GitStatus::Merged;
        t.post_merge_hash = a->post_merge_worktree_hash();
        targets.push_back(std::move(t));
    }
    return targets;
}

}  // namespace vorn
