/*
 * Lowers the priority of the web view's child processes once all agents are idle, the window is
 * unfocused and the last recorded change is old enough, and restores it when that no longer holds.
 * A timer loop runs the check, which acts through PriorityOps and keeps its state in the shared
 * ActivityState, so children are looked up only on a transition. Separate functions sum memory
 * counters over a given child list and turn them into JSON.
 */
#include "metrics/mem_pressure.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <limits>

#include "app/log.hpp"
#include "platform/procfs.hpp"

namespace vorn {

namespace {
constexpr std::string_view kLoopTarget = "vorn_lib";
constexpr std::string_view kTarget = "vorn_lib::mem_pressure";

std::uint32_t saturate_u32(std::uint64_t v) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}
}  // namespace

std::string set_low_priority(pid_t pid) { return procfs::set_oom_score_adj(pid, kLoweredOomScoreAdj); }

std::string restore_priority(pid_t pid) {
    // An unprivileged process may not go below the value it started with, which is ours.
    const auto own = procfs::oom_score_adj(::getpid());
    // A non-empty string means failure; the check logs it and goes on with the next child.
    if (!own) return "reading this process's oom_score_adj failed";
    return procfs::set_oom_score_adj(pid, *own);
}

PriorityOps system_priority_ops() { return {procfs::find_webview_children, set_low_priority, restore_priority}; }

Task<void> mem_pressure_check(Context& ctx, ActivityState& activity, std::uint64_t now, const PriorityOps& ops) {
    bool idle = true;
    {
        // The inner block releases the agents lock before the process work below, so that work
        // does not hold up other users of the list.
        auto agents = co_await ctx.state.agents.lock();
        for (const auto& a : *agents) {
            if (a->info().state.type != AgentState::Type::Idle) {
                idle = false;
                break;
            }
        }
    }
    // Only a flip of the idle state restarts the quiet period; stamping every check would keep it
    // from ever elapsing.
    if (activity.agents_idle.exchange(idle) != idle) activity.changed_at_secs = now;

    const bool focused = activity.window_focused.load();
    const std::uint64_t changed = activity.changed_at_secs.load();
    const bool lowered = activity.webview_lowered.load();
    // Unsigned subtraction would wrap to a huge value if the clock stepped back; with now 100 and
    // changed 105 this gives 0.
    const std::uint64_t quiet_for = now > changed ? now - changed : 0;
    const bool quiet = idle && !focused && quiet_for >= kQuietSecs;

    if (quiet && !lowered) {
        const auto children = ops.find_children();
        for (pid_t pid : children) {
            if (auto failed = ops.lower(pid); !failed.empty())
                log::warn(kTarget, "mem_pressure: set_low_priority({}) failed: {}", pid, failed);
        }
        log::info(kLoopTarget, "mem_pressure: applied low priority to {} WebView2 children", children.size());
        activity.webview_lowered = true;
    } else if (!quiet && lowered) {
        const auto children = ops.find_children();
        for (pid_t pid : children) {
            if (auto failed = ops.restore(pid); !failed.empty())
                log::warn(kTarget, "mem_pressure: restore_priority({}) failed: {}", pid, failed);
        }
        log::info(kLoopTarget, "mem_pressure: restored normal priority to {} WebView2 children", children.size());
        activity.webview_lowered = false;
    }
}

Task<void> mem_pressure_task(Context& ctx, std::shared_ptr<ActivityState> activity, std::chrono::milliseconds interval) {
    const PriorityOps ops = system_priority_ops();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        // The wait starts after the previous check has finished, so checks never overlap and the
        // real period is interval plus the check's duration.
        timer.expires_after(interval);
        co_await timer.async_wait(asio::use_awaitable);
        co_await mem_pressure_check(ctx, *activity, unix_now_secs(), ops);
    }
}

ProcessMetrics collect_process_metrics(const std::vector<pid_t>& children) {
    ProcessMetrics m;
    if (auto own = procfs::memory_counters(::getpid())) {
        m.vorn_working_set_bytes = own->resident_bytes;
        m.vorn_page_fault_count = saturate_u32(own->page_faults);
    }
    std::uint64_t faults = 0;
    for (pid_t pid : children) {
        auto c = procfs::memory_counters(pid);
        if (!c) continue;  // ended meanwhile
        m.webview2_total_working_set_bytes += c->resident_bytes;
        // The sum is 64 bits wide and capped again at the end: two children with 3,000,000,000
        // faults each are reported as 4,294,967,295 instead of a wrapped number.
        faults += saturate_u32(c->page_faults);
    }
    m.webview2_total_page_fault_count = saturate_u32(faults);
    // Counts the children passed in, including those that ended before their counters were read.
    m.webview2_child_count = children.size();
    return m;
}

Json process_metrics_json(const ProcessMetrics& m) {
    Json o = Json::object();
    o["vorn_working_set_bytes"] = m.vorn_working_set_bytes;
    o["vorn_page_fault_count"] = m.vorn_page_fault_count;
    o["webview2_total_working_set_bytes"] = m.webview2_total_working_set_bytes;
    o["webview2_total_page_fault_count"] = m.webview2_total_page_fault_count;
    o["webview2_child_count"] = m.webview2_child_count;
    return o;
}

}  // namespace vorn
