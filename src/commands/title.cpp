/*
 * Queues a title request for an agent's message and answers null at once, without waiting for a
 * title. The agent, if found, decides the program and the folder.
 */
#include "commands/title.hpp"

#include "agent/generate.hpp"
#include "base/args.hpp"
#include "base/text.hpp"
#include "agent/title.hpp"

namespace vorn::commands {

Task<CommandResult> infer_title(Context& ctx, Args a) {
    CO_TRY(std::string agent_id, a.get<std::string>("agentId"));
    CO_TRY(std::string message, a.get<std::string>("message"));
    // A blank message gives nothing to name, so no request is made.
    if (trim_whitespace(message).empty()) co_return Json(nullptr);
    std::string program = "claude";
    std::filesystem::path workdir;
    {
        auto agents = co_await ctx.state.agents.lock();
        if (const auto agent = find_agent(*agents, agent_id)) {
            program = generation_program(agent->agent_type());
            if (agent->worktree_path()) {
                // The worktree is preferred over the workspace; with neither, workdir stays empty.
                workdir = *agent->worktree_path();
            } else if (agent->workspace_path()) {
                workdir = *agent->workspace_path();
            }
        }
    }
    TitleRequest req{std::move(agent_id), std::move(message), std::move(program), std::move(workdir)};
    request_title(ctx.runtime, ctx.emitter, std::move(req));
    co_return Json(nullptr);
}

}  // namespace vorn::commands
