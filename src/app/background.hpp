#pragma once
// The long-running tasks that every host starts once its services are in place. They are
// detached: nothing waits for them, and they end with the runtime.
namespace vorn {

struct Core;

// The pull-request reconciliation and the memory-pressure control.
void start_background_tasks(Core& core);

}  // namespace vorn
