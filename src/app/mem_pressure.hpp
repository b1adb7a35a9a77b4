#pragma once
// Lowers the web view's helper processes in the kernel's memory priority while nobody needs
// them (window unfocused and every agent idle for 30 seconds), and restores them after.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/process_metrics.hpp"
#include "state/context.hpp"

namespace vorn {

// oom_score_adj of a lowered helper: the first to go when memory runs out.
inline constexpr int kLoweredOomScoreAdj = 1000;
inline constexpr std::uint64_t kQuietSecs = 30;

// Empty on success, else the failure text.
std::string set_low_priority(pid_t pid);
// Back to this process's own value, which every helper inherited at its start.
std::string restore_priority(pid_t pid);

struct PriorityOps {
    std::function<std::vector<pid_t>()> find_children;
    std::function<std::string(pid_t)> lower;
    std::function<std::string(pid_t)> restore;
};
PriorityOps system_priority_ops();

// One check of the task at time `now` (Unix seconds).
Task<void> mem_pressure_check(Context& ctx, ActivityState& activity, std::uint64_t now, const PriorityOps& ops);

// Checks every `interval`, the first one an interval after the start; never ends.
Task<void> mem_pressure_task(Context& ctx, std::shared_ptr<ActivityState> activity,
                             std::chrono::milliseconds interval = std::chrono::seconds(5));

}  // namespace vorn
