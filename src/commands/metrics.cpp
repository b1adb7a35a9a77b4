/*
 * Gathers the process memory figures on the blocking pool, so that reading procfs does not hold up
 * the coroutine's thread.
 */
#include "commands/metrics.hpp"

#include "platform/process_metrics.hpp"
#include "platform/procfs.hpp"

namespace vorn::commands {

Task<CommandResult> get_process_metrics(Context& ctx, Args) {
    auto job = [] { return collect_process_metrics(procfs::find_webview_children()); };
    const ProcessMetrics m = co_await run_blocking(ctx.runtime.blocking(), std::move(job));
    co_return process_metrics_json(m);
}

}  // namespace vorn::commands
