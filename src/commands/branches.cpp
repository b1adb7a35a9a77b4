/*
 * Answers questions about a workspace's branches, status and commits by awaiting the history
 * functions and turning their results into JSON. Listing branches and reading the status hold the
 * repository's read lock while they run; the three commit queries take no lock here. Errors from
 * the history functions go through boundary before they reach the caller.
 */
#include "commands/branches.hpp"

#include "base/args.hpp"
#include "commands/commands.hpp"
#include "git_ops/history.hpp"

namespace vorn::commands {

namespace fs = std::filesystem;

Task<CommandResult> list_branches(Context& ctx, Args a) {
    CO_TRY(std::string workspace, a.get<std::string>("workspacePath"));
    auto lock = repo_lock_for(ctx.state, workspace);
    // The guard stays alive across the await below and until the coroutine ends, so the read lock
    // covers the whole query. It is declared after lock and so is destroyed first, while lock
    // still exists.
    auto guard = co_await lock->read();
    auto names = co_await history::remote_branches(ctx.runtime, fs::path(workspace));
    if (!names) co_return boundary(names.error());
    Json out = Json::array();
    for (auto& n : names.value()) out.push_back(std::move(n));
    co_return out;
}

Task<CommandResult> get_branch_status(Context& ctx, Args a) {
    CO_TRY(std::string workspace, a.get<std::string>("workspacePath"));
    auto lock = repo_lock_for(ctx.state, workspace);
    auto guard = co_await lock->read();
    auto status = co_await history::branch_status(ctx.runtime, fs::path(workspace));
    if (!status) co_return boundary(status.error());
    co_return to_json(status.value());
}

Task<CommandResult> get_branch_commits(Context& ctx, Args a) {
    CO_TRY(std::string workspace, a.get<std::string>("workspacePath"));
    CO_TRY(std::optional<std::string> target, a.opt<std::string>("targetBranch"));
    // The target branch is optional: when the caller leaves it out, the empty value is handed on
    // and branch_commits settles what to compare with.
    auto commits = co_await history::branch_commits(ctx.runtime, fs::path(workspace), std::move(target));
    if (!commits) co_return boundary(commits.error());
    co_return to_json(commits.value());
}

Task<CommandResult> get_commit_files(Context& ctx, Args a) {
    CO_TRY(std::string workspace, a.get<std::string>("workspacePath"));
    CO_TRY(std::string hash, a.get<std::string>("commitHash"));
    // The arguments are owned by the coroutine frame, so the hash can be moved out; it is not used
    // again after this call.
    auto files = co_await history::commit_files(ctx.runtime, fs::path(workspace), std::move(hash));
    if (!files) co_return boundary(files.error());
    co_return to_json(files.value());
}

Task<CommandResult> get_commit_file_diff(Context& ctx, Args a) {
    CO_TRY(std::string workspace, a.get<std::string>("workspacePath"));
    CO_TRY(std::string hash, a.get<std::string>("commitHash"));
    CO_TRY(std::string path, a.get<std::string>("filePath"));
    auto diff = co_await history::commit_file_diff(ctx.runtime, fs::path(workspace), std::move(hash), std::move(path));
    if (!diff) co_return boundary(diff.error());
    co_return Json(std::move(diff).value());
}

}  // namespace vorn::commands
