/*
 * Ends agents and background work from a blocking thread; the agents come first, since their
 * shutdown command needs the runtime's threads still running.
 */
#include "app/ending.hpp"

#include <atomic>
#include <future>
#include <memory>

#include "app/core.hpp"
#include "base/log.hpp"
#include "platform/process.hpp"

namespace vorn {

void stop_agents_blocking(Core& core, std::chrono::milliseconds limit) {
    // Shared with the responder, which may fire after the wait has timed out; the flag keeps a
    // second answer from setting the promise again, which would throw.
    auto done = std::make_shared<std::promise<void>>();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto finished = done->get_future();
    Request req{"shutdown_agents", Json{{"preserveWorktrees", true}}, [done, answered](CommandResult r) {
                    if (!r.ok()) log::warn("vorn_lib::app", "ending the agents: {}", r.error());
                    if (!answered->exchange(true)) done->set_value();
                }};
    if (!core.dispatcher.invoke(std::move(req))) return;
    if (finished.wait_for(limit) != std::future_status::ready)
        log::warn("vorn_lib::app", "the agents did not end within {} ms", limit.count());
}

void end_background_work(Core& core) {
    // Before the join, so that no worker is still waiting on a program.
    end_outside_programs();
    core.runtime.shutdown();
}

}  // namespace vorn
