/*
 * Matches a run's error output against a worktree and its source folder on the blocking pool, then
 * answers the hits as a JSON array, empty when nothing matched.
 */
#include "commands/asset_errors.hpp"

#include "base/args.hpp"
#include "worktree/asset_errors.hpp"

namespace vorn::commands {

Task<CommandResult> match_asset_errors(Context& ctx, Args a) {
    CO_TRY(std::string error_output, a.get<std::string>("stderr"));
    CO_TRY(std::string worktree, a.get<std::string>("worktreePath"));
    CO_TRY(std::string source, a.get<std::string>("sourcePath"));
    // Name searches walk the workspace: on the blocking pool.
    auto job = [error_output = std::move(error_output), worktree = std::filesystem::path(worktree),
                source = std::filesystem::path(source)] {
        // The vorn:: is needed: inside this namespace the plain name finds the command itself.
        return vorn::match_asset_errors(error_output, worktree, source);
    };
    const auto hits = co_await run_blocking(ctx.runtime.blocking(), std::move(job));
    Json out = Json::array();
    for (const auto& h : hits) out.push_back(missing_file_hit_json(h));
    co_return out;
}

}  // namespace vorn::commands
