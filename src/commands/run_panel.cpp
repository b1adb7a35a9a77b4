/*
 * Answers two requests with JSON: what project detection finds in a folder, and whether a port
 * number is available.
 */
#include "commands/run_panel.hpp"

#include "base/args.hpp"
#include "agent/run_project.hpp"

namespace vorn::commands {

Task<CommandResult> detect_project(Context& ctx, Args a) {
    CO_TRY(std::string folder, (a.get<std::string>("worktreePath")));
    // The job keeps its own copy of the path, as it runs away from this coroutine.
    auto job = [folder = std::filesystem::path(folder)] { return vorn::detect_project(folder); };
    const ProjectInfo info = co_await run_blocking(ctx.runtime.blocking(), std::move(job));
    co_return project_info_json(info);
}

Task<CommandResult> check_port(Context&, Args a) {
    CO_TRY(std::uint16_t port, (a.get<std::uint16_t>("port")));
    co_return port_status_json(port_available(port));
}

}  // namespace vorn::commands
