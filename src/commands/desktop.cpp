/*
 * Points the desktop's file manager at a file and ends the application. Both reveal commands
 * settle a root folder first, an agent's worktree or the given workspace, then share one helper
 * that resolves the relative path against it.
 */
#include "commands/desktop.hpp"

#include <fmt/format.h>

#include "agent/agent.hpp"
#include "agent/shell.hpp"
#include "base/args.hpp"
#include "commands/commands.hpp"
#include "files/resolve.hpp"

namespace vorn::commands {

namespace fs = std::filesystem;

namespace {

CommandResult reveal(Context& ctx, const fs::path& root, const std::string& rel) {
    auto resolved = resolve_in_worktree(root, rel);
    if (!resolved) return boundary(resolved.error());
    // The host receives the file itself; without a host, xdg-open gets only its parent folder.
    if (ctx.host) {
        ctx.host->reveal_in_file_manager(*resolved);
    } else {
        open_folder_with_xdg_open(resolved->parent_path());
    }
    return Json(nullptr);
}

}  // namespace

Task<CommandResult> reveal_in_os(Context& ctx, Args a) {
    CO_TRY(std::string agent_id, a.get<std::string>("agentId"));
    CO_TRY(std::string rel, a.get<std::string>("relPath"));
    // Copied out in its own block, so the agent-list lock is released before the path is resolved.
    std::optional<fs::path> worktree;
    {
        auto agents = co_await ctx.state.agents.lock();
        const std::shared_ptr<Agent> found = find_agent(*agents, agent_id);
        if (!found) co_return err_text(fmt::format("Agent {} not found", agent_id));
        worktree = found->worktree_path();
    }
    if (!worktree) co_return err_text("Agent has no worktree");
    co_return reveal(ctx, *worktree, rel);
}

Task<CommandResult> reveal_workspace_in_os(Context& ctx, Args a) {
    CO_TRY(std::string workspace, a.get<std::string>("workspacePath"));
    CO_TRY(std::string rel, a.get<std::string>("relPath"));
    co_return reveal(ctx, workspace, rel);
}

Task<CommandResult> exit_app(Context& ctx, Args) {
    // Awaited before the host is asked to exit, so ending the shells does not race with the
    // shutdown.
    co_await end_all_shells(ctx.runtime, ctx.state.shells);
    if (ctx.host) ctx.host->exit_app(0);
    co_return Json(nullptr);
}

}  // namespace vorn::commands
