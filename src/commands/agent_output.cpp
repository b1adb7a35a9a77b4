/*
 * Answers requests about agents' buffered output from the registry in the context. A context
 * without a registry gives a neutral answer instead of an error.
 */
#include "commands/agent_output.hpp"

#include "agent/registry.hpp"
#include "base/args.hpp"

namespace vorn::commands {

Task<CommandResult> get_agent_tail(Context& ctx, Args a) {
    CO_TRY(std::string id, a.get<std::string>("agentId"));
    if (!ctx.registry) co_return Json("");
    co_return Json(ctx.registry->tail(id));
}

Task<CommandResult> get_agent_buffer_stats(Context& ctx, Args a) {
    CO_TRY(std::string id, a.get<std::string>("agentId"));
    // agent_bytes is asked for the one id, the other two figures take no id. Without a registry
    // all three keep the struct's defaults.
    AgentBufferStats s;
    if (ctx.registry) {
        s.agent_bytes = ctx.registry->agent_bytes(id);
        s.total_bytes = ctx.registry->total_bytes();
        s.agent_count = ctx.registry->agent_count();
    }
    Json out = Json::object();
    out["agent_bytes"] = s.agent_bytes;
    out["total_bytes"] = s.total_bytes;
    out["agent_count"] = s.agent_count;
    co_return out;
}

Task<CommandResult> set_selected_agent(Context& ctx, Args a) {
    // agentId is optional here, so the registry can be handed an empty selection.
    CO_TRY(std::optional<std::string> id, a.opt<std::string>("agentId"));
    if (ctx.registry) ctx.registry->set_selected(std::move(id));
    co_return Json(nullptr);
}

}  // namespace vorn::commands
