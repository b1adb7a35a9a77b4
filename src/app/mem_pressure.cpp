/*
 * Switches the web view helpers between two oom_score_adj values as the program falls quiet or
 * becomes busy again. The task sleeps, then passes the current time and the system operations to
 * the check, which compares the wanted state with ActivityState::webview_lowered and acts only
 * when they differ. The start of the present idle state and the last applied priority live in
 * ActivityState, so a check keeps nothing of its own between runs. Process access goes through
 * PriorityOps and the time through a parameter, so a check can run with substitutes for both.
 */
#include "app/mem_pressure.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <limits>

#include "base/log.hpp"
#include "platform/procfs.hpp"

namespace vorn {

namespace {
constexpr std::string_view kLoopTarget = "vorn_lib";
constexpr std::string_view kMemPressureLog = "vorn_lib::mem_pressure";
}  // namespace

std::string set_low_priority(pid_t pid) { return procfs::set_oom_score_adj(pid, kLoweredOomScoreAdj); }

std::string restore_priority(pid_t pid) {
    // An unprivileged process may not go below the value it started with, which is ours.
    const auto own = procfs::oom_score_adj(::getpid());
    if (!own) return "reading this process's oom_score_adj failed";
    return procfs::set_oom_score_adj(pid, *own);
}

PriorityOps system_priority_ops() { return {procfs::find_webview_children, set_low_priority, restore_priority}; }

Task<void> mem_pressure_check(Context& ctx, ActivityState& activity, std::uint64_t now, const PriorityOps& ops) {
    bool idle = true;
    {
        auto agents = co_await ctx.state.agents.lock();
        for (const auto& a : *agents) {
            if (a->info().state.type != AgentState::Type::Idle) {
                idle = false;
                break;
            }
        }
    }
    // exchange returns the previous value, so the time is stored only when idleness flips; storing
    // it on every check would hold quiet_for at 0.
    if (activity.agents_idle.exchange(idle) != idle) activity.changed_at_secs = now;

    const bool focused = activity.window_focused.load();
    const std::uint64_t changed = activity.changed_at_secs.load();
    const bool lowered = activity.webview_lowered.load();
    // The subtraction is unsigned and would wrap if the clock stepped back behind changed, so that
    // case counts as 0 seconds. With changed at 100, a check at 129 gives 29 and is not yet quiet,
    // while one at 130 gives 30 and is.
    const std::uint64_t quiet_for = now > changed ? now - changed : 0;
    const bool quiet = idle && !focused && quiet_for >= kQuietSecs;

    if (quiet && !lowered) {
        const auto children = ops.find_children();
        for (pid_t pid : children) {
            if (auto failed = ops.lower(pid); !failed.empty())
                log::warn(kMemPressureLog, "mem_pressure: set_low_priority({}) failed: {}", pid, failed);
        }
        log::info(kLoopTarget, "mem_pressure: applied low priority to {} web view processes", children.size());
        // Set even after a failed call, so a failure is logged once per transition and not at
        // every check.
        activity.webview_lowered = true;
    } else if (!quiet && lowered) {
        const auto children = ops.find_children();
        for (pid_t pid : children) {
            if (auto failed = ops.restore(pid); !failed.empty())
                log::warn(kMemPressureLog, "mem_pressure: restore_priority({}) failed: {}", pid, failed);
        }
        log::info(kLoopTarget, "mem_pressure: restored normal priority to {} web view processes", children.size());
        activity.webview_lowered = false;
    }
}

Task<void> mem_pressure_task(Context& ctx, std::shared_ptr<ActivityState> activity,
                             std::chrono::milliseconds interval) {
    const PriorityOps ops = system_priority_ops();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(interval);
        co_await timer.async_wait(asio::use_awaitable);
        co_await mem_pressure_check(ctx, *activity, unix_now_secs(), ops);
    }
}

}  // namespace vorn
