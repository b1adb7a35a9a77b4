#include "commands/title.hpp"

#include "agent/generate.hpp"
#include "app/args.hpp"
#include "platform/text.hpp"
#include "title/title.hpp"

namespace vorn::commands {

Task<CommandResult> infer_title(Context& ctx, Json args) {
    const Args a("infer_title", args);
    CO_TRY(std::string agent_id, a.get<std::string>("agentId"));
    CO_TRY(std::string message, a.get<std::string>("message"));
    if (trim_whitespace(message).empty()) co_return Json(nullptr);
    std::string program = "claude";
    {
        auto agents = co_await ctx.state.agents.lock();
        for (const auto& agent : *agents) {
            if (agent->id() == agent_id) {
                program = generation_program(agent->agent_type());
                break;
            }
        }
    }
    TitleRequest req{std::move(agent_id), std::move(message), std::move(program)};
    spawn_detached(ctx.runtime.executor(), infer_title_task(ctx.runtime, ctx.emitter, std::move(req)));
    co_return Json(nullptr);
}

}  // namespace vorn::commands
