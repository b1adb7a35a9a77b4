/*
 * Lists the files under a worktree or workspace and reads one of them. The agent commands look up
 * the worktree through agent_paths, the workspace commands take the folder from their arguments,
 * and both then meet in two shared helpers. Listing awaits its text directly, while reading a file
 * runs on the blocking pool.
 */
#include "commands/files.hpp"

#include "base/args.hpp"
#include "base/raw_json.hpp"
#include "commands/commands.hpp"
#include "commands/diff.hpp"
#include "files/content.hpp"
#include "files/listing.hpp"

namespace vorn::commands {

namespace fs = std::filesystem;

namespace {

Task<CommandResult> listing(Context& ctx, fs::path folder, bool show_hidden) {
    auto r = co_await list_files_json_text(ctx.runtime, std::move(folder), show_hidden);
    if (!r) co_return boundary(r.error());
    // The listing is already JSON text, so it is passed on without being parsed into a tree.
    Json text = raw_json(std::move(r).value());
    release_freed_memory();  // git's output and the entries are freed by now
    co_return text;
}

Task<CommandResult> reading(Context& ctx, fs::path root, std::string rel) {
    // The job owns both values, so it does not depend on this coroutine's parameters while running
    // on the pool.
    auto read = [root = std::move(root), rel = std::move(rel)] { return read_file_content(root, rel); };
    auto r = co_await run_blocking(ctx.runtime.blocking(), std::move(read));
    if (!r) co_return boundary(r.error());
    co_return to_json(r.value());
}

}  // namespace

Task<CommandResult> list_worktree_files(Context& ctx, Args a) {
    CO_TRY(std::string id, a.get<std::string>("agentId"));
    CO_TRY(std::optional<bool> hidden, a.opt<bool>("showHidden"));
    CO_TRY(AgentPaths agent, co_await agent_paths(ctx, id));
    // No worktree means an empty listing here, while read_file reports an error because a
    // particular file was asked for.
    if (!agent.worktree) co_return to_json(ListFilesResult{});
    co_return co_await listing(ctx, *agent.worktree, hidden.value_or(false));
}

Task<CommandResult> list_workspace_files(Context& ctx, Args a) {
    CO_TRY(std::string workspace, a.get<std::string>("workspacePath"));
    CO_TRY(std::optional<bool> hidden, a.opt<bool>("showHidden"));
    co_return co_await listing(ctx, fs::path(workspace), hidden.value_or(false));
}

Task<CommandResult> read_file(Context& ctx, Args a) {
    CO_TRY(std::string id, a.get<std::string>("agentId"));
    CO_TRY(std::string rel, a.get<std::string>("relPath"));
    CO_TRY(AgentPaths agent, co_await agent_paths(ctx, id));
    if (!agent.worktree) co_return err_text("Agent has no worktree");
    co_return co_await reading(ctx, *agent.worktree, std::move(rel));
}

Task<CommandResult> read_workspace_file(Context& ctx, Args a) {
    CO_TRY(std::string workspace, a.get<std::string>("workspacePath"));
    CO_TRY(std::string rel, a.get<std::string>("relPath"));
    co_return co_await reading(ctx, fs::path(workspace), std::move(rel));
}

}  // namespace vorn::commands
