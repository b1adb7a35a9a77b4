/*
 * Hands two detached tasks to the core's executor, so the core must be fully constructed before
 * the call.
 */
#include "app/background.hpp"

#include "app/core.hpp"
#include "app/mem_pressure.hpp"
#include "app/pr_reconcile.hpp"

namespace vorn {

void start_background_tasks(Core& core) {
    auto ex = core.runtime.executor();
    spawn_detached(ex, pr_reconcile_task(core.ctx, core.pr_signal));
    spawn_detached(ex, mem_pressure_task(core.ctx, core.activity));
}

}  // namespace vorn
