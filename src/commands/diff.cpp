/*
 * Answers what changed in an agent's folder or a workspace by running git and turning its output
 * into JSON records or plain diff text. Agent commands first copy the agent's paths under a lock,
 * then run git with the lock released, in the worktree if there is one and otherwise in the
 * workspace. The list commands return counted changes per file, and the single-file commands
 * return diff text, falling back to a synthetic new-file diff for files git does not track. The
 * workspace commands compare a local branch with its remote-tracking branch instead.
 */
#include "commands/diff.hpp"

#include <system_error>
#include <unordered_set>

#include "agent/agent.hpp"
#include "base/args.hpp"
#include "base/raw_json.hpp"
#include "commands/commands.hpp"
#include "commands/git_actions.hpp"
#include "git_ops/git.hpp"
#include "git_ops/git_values.hpp"
#include "git_ops/history_repo.hpp"
#include "git_ops/repo.hpp"
#include "worktree/changes.hpp"
#include "base/text.hpp"

namespace vorn::commands {

namespace fs = std::filesystem;

namespace {

bool folder_exists(const fs::path& p) {
    // The error_code overload keeps a missing or unreadable path from throwing; it counts as no
    // folder.
    std::error_code ec;
    return fs::is_directory(p, ec);
}

Json empty_agent_record(const std::string& id) { return to_json(make_diff_result(id, "", {})); }

std::optional<std::string> text_of(const std::optional<fs::path>& p) {
    if (!p) return std::nullopt;
    return p->string();
}

enum class Collect { Uncommitted, Branch };

// Shared body of get_diff and get_branch_diff. An agent with neither worktree nor workspace gets
// an empty record rather than an error, so a caller can show it as having no changes.
Task<CommandResult> agent_diff(Context& ctx, const Args& a, Collect what) {
    CO_TRY(std::string id, a.get<std::string>("agentId"));
    CO_TRY(AgentPaths agent, co_await agent_paths(ctx, id));
    const auto& folder = agent.worktree ? agent.worktree : agent.workspace;
    if (!folder) co_return empty_agent_record(id);
    // Only a starting value: both branches below replace it.
    AppResult<DiffResult> result = Err{err::WorktreeGone(folder->string())};
    if (what == Collect::Uncommitted) {
        result = co_await worktree_diff(ctx.runtime, id, *folder);
    } else {
        // Whether this work is merged is decided from what the branch holds now.
        co_await recheck_git_status(ctx, id);
        result = co_await branch_diff(ctx.runtime, id, *folder, agent.source_branch.value_or("main"));
    }
    if (!result) co_return boundary(result.error());
    result->workspace_path = text_of(agent.workspace);
    // Turned into text here, so the structured result can be dropped before the answer leaves; the
    // order of the next lines matters for the memory given back.
    Json text = raw_json(to_json_text(result.value()));
    result.value() = DiffResult{};  // done with: free it before giving memory back
    release_freed_memory();
    co_return text;
}

// The git runner's failure to start, as the file-diff commands report it.
Err<std::string> diff_start_failure(const AppError& e) {
    return boundary(err::GitCommandFailed("git diff: " + e.to_string()));
}

// Whether git lists the file as untracked (and not ignored), or in its index.
struct FileTracking {
    bool untracked = false;
    bool in_index = false;
};

// With -z and -t each record is a status tag, a space and the path, ended by a NUL: "? a.txt" sets
// untracked, "H a.txt" sets in_index. If git cannot run or fails, both flags stay false and
// callers treat the file as unknown to git.
Task<FileTracking> file_tracking(Runtime& rt, const fs::path& folder, const std::string& rel) {
    // Literal pathspecs make a file really named "*.c" match itself and not every C file.
    GitArgs args = {"--literal-pathspecs", "ls-files", "-z", "-t", "--cached", "--others",
                    "--exclude-standard",  "--",       rel};
    auto out = co_await run_git_output(rt, folder, std::move(args));
    FileTracking t;
    if (!out || !out->success) co_return t;
    std::string_view text = out->stdout;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\0', start);
        // A last record without its NUL runs to the end of the text; start then passes the size
        // and the loop ends.
        if (end == std::string_view::npos) end = text.size();
        const std::string_view rec = text.substr(start, end - start);
        start = end + 1;
        // Tag, space and at least one path character make three; anything shorter names no file.
        if (rec.size() < 3) continue;
        if (rec[0] == '?') {
            t.untracked = true;
        } else {
            t.in_index = true;
        }
    }
    co_return t;
}

struct WorkspaceBase {
    std::string range;
};

// Builds the range both workspace commands hand to git diff, such as "main..origin/main". The
// local branch is the old side, so lines that exist only on the remote-tracking branch show as
// additions and lines that exist only locally as removals.
Task<Result<WorkspaceBase, std::string>> workspace_base(Context& ctx, const fs::path& workspace,
                                                        const std::optional<std::string>& target) {
    if (target) {
        // A name from the caller becomes part of a git argument, so it is validated before any git
        // command runs.
        auto checked = history::validate_branch_name(*target);
        if (!checked) co_return boundary(checked.error());
    }
    std::string branch;
    if (target) {
        branch = *target;
    } else {
        branch = co_await default_branch(ctx.runtime, workspace);
    }
    auto remote = co_await default_remote(ctx.runtime, workspace);
    // Without a usable default remote the range is still built, on the conventional name.
    const std::string remote_name = remote ? remote.value() : std::string("origin");
    // Checked after the git lookups, which fall back to defaults in a missing folder; this turns
    // that case into a clear error before a range is returned.
    if (!folder_exists(workspace)) co_return boundary(err::WorktreeGone(workspace.string()));
    co_return WorkspaceBase{branch + ".." + remote_name + "/" + branch};
}

}  // namespace

Task<Result<AgentPaths, std::string>> agent_paths(Context& ctx, const std::string& agent_id) {
    {
        // Live agents are asked first. This lock is released before the kept records are locked,
        // so the two are not held together here.
        auto agents = co_await ctx.state.agents.lock();
        if (const auto a = find_agent(*agents, agent_id))
            co_return AgentPaths{a->worktree_path(), a->workspace_path(), a->source_branch()};
    }
    // A stopped or saved agent's work stays reviewable while its worktree is there.
    auto kept = co_await ctx.state.restored_agents.lock();
    if (auto it = kept->find(agent_id); it != kept->end()) {
        const AgentInfo& r = it->second;
        AgentPaths out;
        if (r.worktree_path) out.worktree = fs::path(*r.worktree_path);
        if (r.workspace_path) out.workspace = fs::path(*r.workspace_path);
        out.source_branch = r.source_branch;
        co_return out;
    }
    co_return err_text("Agent " + agent_id + " not found");
}

Task<CommandResult> get_diff(Context& ctx, Args a) { co_return co_await agent_diff(ctx, a, Collect::Uncommitted); }

Task<CommandResult> get_branch_diff(Context& ctx, Args a) { co_return co_await agent_diff(ctx, a, Collect::Branch); }

Task<CommandResult> get_unified_diff(Context& ctx, Args) {
    // The pass over every agent's work is where a commit made or taken back in an agent's
    // terminal, or a merge settled by hand, shows while the agents run.
    co_await recheck_all_git_status(ctx);
    std::vector<DiffTarget> targets;
    {
        auto agents = co_await ctx.state.agents.lock();
        targets = unified_diff_targets(*agents);
    }
    {
        // Ids already covered by live targets. A kept record with the same id is skipped, so that
        // agent does not appear twice.
        std::unordered_set<std::string> live;
        for (const auto& t : targets) live.insert(t.agent_id);
        auto restored = co_await ctx.state.restored_agents.lock();
        for (const auto& [id, info] : *restored) {
            if (live.contains(id)) continue;
            const auto& folder = info.worktree_path ? info.worktree_path : info.workspace_path;
            if (!folder) continue;
            DiffTarget t;
            t.agent_id = id;
            t.folder = *folder;
            t.base = info.source_branch.value_or("main");
            if (info.workspace_path) t.workspace = fs::path(*info.workspace_path);
            // Mirrors the fields of a live target, so the loop below needs no knowledge of where a
            // target came from.
            t.merged = info.git_status == GitStatus::Merged;
            t.post_merge_hash = info.post_merge_worktree_hash;
            targets.push_back(std::move(t));
        }
    }

    Json records = Json::array();
    for (auto& t : targets) {
        if (t.folder.empty()) continue;
        AppResult<DiffResult> r = Err{err::WorktreeGone(t.folder.string())};
        // Three cases: a recorded post-merge hash limits the list to changes made after the merge;
        // a merged agent without one shows its uncommitted changes; the others are compared with
        // their base branch.
        if (t.post_merge_hash) {
            auto list = co_await post_merge_changes(ctx.runtime, t.folder, *t.post_merge_hash, t.base, GitRuns::InTurn);
            // If this listing fails, r keeps the error it was created with and the record is
            // dropped below.
            if (list) r = make_diff_result(t.agent_id, t.folder.string(), std::move(list).value());
        } else if (t.merged) {
            r = co_await worktree_diff(ctx.runtime, t.agent_id, t.folder, GitRuns::InTurn);
        } else {
            r = co_await worktree_diff_totals(ctx.runtime, t.agent_id, t.folder, t.base, GitRuns::InTurn);
        }
        // One agent whose folder is gone or whose git run fails is left out; the rest are still
        // reported.
        if (!r) continue;
        r->workspace_path = text_of(t.workspace);
        records.push_back(to_json(r.value()));
    }
    co_return records;
}

// Tries sources in order and returns the first that applies: the uncommitted diff, an isolated
// instruction file, a synthetic diff for an untracked file, then what the branch committed.
// Nothing to show is an empty string, not an error.
Task<CommandResult> get_file_diff(Context& ctx, Args a) {
    CO_TRY(std::string id, a.get<std::string>("agentId"));
    CO_TRY(std::string rel, a.get<std::string>("filePath"));
    CO_TRY(AgentPaths agent, co_await agent_paths(ctx, id));
    const auto& folder_opt = agent.worktree ? agent.worktree : agent.workspace;
    if (!folder_opt) co_return Json("");
    const fs::path folder = *folder_opt;
    if (!folder_exists(folder)) co_return boundary(err::WorktreeGone(folder.string()));

    // Raw: a trimmed text would lose a last context line that is a single blank.
    GitArgs diff_args = {"--literal-pathspecs", "diff", "HEAD", "--", rel};
    auto diff = co_await run_git_raw(ctx.runtime, folder, std::move(diff_args));
    // This is git failing to start. Git starting and exiting with an error is handled further
    // down, since that also happens when HEAD names no commit yet.
    if (!diff) co_return diff_start_failure(diff.error());
    if (diff->success() && !diff->out.empty()) co_return Json(utf8_lossy(diff->out));
    // An instruction file of an agent's worktree, which git does not show there.
    if (agent.worktree) {
        if (auto shown = co_await isolation_file_diff(ctx.runtime, folder, rel)) co_return Json(utf8_lossy(*shown));
    }

    // No uncommitted difference. A file git does not track gets the synthetic new-file
    // diff (in a repository without a first commit, so does everything in the index); a
    // tracked file shows what its branch committed, else nothing.
    const FileTracking tracking = co_await file_tracking(ctx.runtime, folder, rel);
    // In a repository without commits, "diff HEAD" fails while a staged file has in_index set, so
    // it is shown as new. With a working HEAD, the same flag alone leads on to the branch
    // comparison.
    if (tracking.untracked || (!diff->success() && tracking.in_index)) {
        auto make = [folder, rel] { return untracked_file_diff(folder, rel); };
        co_return Json(co_await run_blocking(ctx.runtime.blocking(), make));
    }
    if (!diff->success() || !tracking.in_index) co_return Json("");
    const std::string base = agent.source_branch.value_or("main");
    // Three dots compare HEAD with its merge base, so commits added to the base branch since then
    // stay out. The end-of-options mark keeps a base name that starts with a dash from being read
    // as an option.
    GitArgs branch_args = {
        "--literal-pathspecs", "diff", "--no-renames", "--end-of-options", base + "...HEAD", "--", rel};
    auto committed = co_await run_git_raw(ctx.runtime, folder, std::move(branch_args));
    if (committed && committed->success()) co_return Json(utf8_lossy(committed->out));
    co_return Json("");
}

Task<CommandResult> get_workspace_branch_diff(Context& ctx, Args a) {
    CO_TRY(std::string workspace_text, a.get<std::string>("workspacePath"));
    CO_TRY(std::optional<std::string> target, a.opt<std::string>("targetBranch"));
    const fs::path workspace(workspace_text);
    CO_TRY(WorkspaceBase base, co_await workspace_base(ctx, workspace, target));
    GitArgs diff_args = {"diff", "--numstat", "-z", "--no-renames", "--end-of-options", base.range, "--"};
    auto diff = co_await run_git(ctx.runtime, workspace, std::move(diff_args));
    std::vector<FileChange> changes;
    // A git failure leaves the list empty, and the command still answers a valid record.
    if (diff) changes = parse_numstat_z(diff.value());
    co_return to_json(make_diff_result("", workspace.string(), std::move(changes)));
}

Task<CommandResult> get_workspace_branch_file_diff(Context& ctx, Args a) {
    CO_TRY(std::string workspace_text, a.get<std::string>("workspacePath"));
    CO_TRY(std::string rel, a.get<std::string>("filePath"));
    CO_TRY(std::optional<std::string> target, a.opt<std::string>("targetBranch"));
    if (auto checked = check_git_value(GitValue::Path, rel); !checked) co_return boundary(checked.error());
    const fs::path workspace(workspace_text);
    CO_TRY(WorkspaceBase base, co_await workspace_base(ctx, workspace, target));
    GitArgs diff_args = {"--literal-pathspecs", "diff", "--end-of-options", base.range, "--", rel};
    auto diff = co_await run_git_raw(ctx.runtime, workspace, std::move(diff_args));
    if (!diff) co_return diff_start_failure(diff.error());
    // Unlike the listing above, a failed git run is reported here with git's own error text.
    if (!diff->success())
        co_return boundary(
            err::GitCommandFailed("git diff failed: " + std::string(trim_whitespace(utf8_lossy(diff->err)))));
    if (!diff->out.empty()) co_return Json(utf8_lossy(diff->out));
    const FileTracking tracking = co_await file_tracking(ctx.runtime, workspace, rel);
    // The range shows no difference, so only an untracked file still has content to show.
    if (!tracking.untracked) co_return Json("");
    // Folder and name are captured by value because the job runs on another thread.
    auto make = [workspace, rel] { return untracked_file_diff(workspace, rel); };
    co_return Json(co_await run_blocking(ctx.runtime.blocking(), make));
}

}  // namespace vorn::commands
