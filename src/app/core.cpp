#include "app/core.hpp"

#include "session/session.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <thread>

#include "agent/pty_session.hpp"
#include "agent/registry.hpp"
#include "base/fatal.hpp"
#include "base/folders.hpp"
#include "base/log.hpp"
#include "commands/agents.hpp"
#include "commands/session_chains.hpp"
#include "error/app_error.hpp"
#include "platform/atomic_file.hpp"

namespace vorn {

namespace {
unsigned default_workers() { return std::max(4u, std::thread::hardware_concurrency()); }

AppResult<SessionManager> make_session_manager() {
    auto dirs = project_dirs();
    if (!dirs) return Err{err::StaleSession("Could not determine app data directory")};
    std::error_code ec;
    std::filesystem::create_directories(dirs->data, ec);
    if (ec) return Err{err::StaleSession("Failed to create data dir: " + ec.message())};
    // Every settings and state file of ours lives here; a kill mid-write leaves its temporary.
    if (const auto n = remove_stale_temporaries(dirs->data))
        log::info("vorn_lib::app", "Removed {} stale temporary files", n);
    return SessionManager{dirs->data};
}
}  // namespace

Core::Core(SessionManager session_manager, unsigned workers)
    : runtime(workers ? workers : default_workers(), 32),
      agent_exit(std::make_shared<AgentExitChannel>(runtime.executor(), kAgentExitCapacity)),
      pr_signal(std::make_shared<SignalChannel>(runtime.executor(), kPrSignalCapacity)),
      activity(std::make_shared<ActivityState>()),
      todos(std::make_shared<TodosState>()),
      state(runtime.executor(), std::move(session_manager), agent_exit, pr_signal, activity, todos),
      registry(std::make_shared<AgentRegistry>()),
      emitter_owner(std::make_shared<ForwardingEmitter>()),
      emitter(*emitter_owner),
      ctx{runtime, state, registry, emitter, nullptr, emitter_owner},
      dispatcher(ctx) {
    commands::connect_agent_services();
    // The only reader of the agent-exit channel: without it, output readers would block once it fills.
    spawn_detached(runtime.executor(), commands::chain_trigger_task(ctx));
}

Core::~Core() {
    // A save of the session the page asked for last is in the file before the program ends.
    finish_session_saves();
    // Output readers hold channels of this runtime: they end first (agents still running are
    // ended with the state after this).
    if (!end_readers(&asio::query(runtime.executor(), asio::execution::context), std::chrono::seconds(5)))
        log::warn("vorn_lib::app", "output readers were still running when the runtime ended");
    runtime.shutdown();
}

SessionManager init_session_manager_or_die() {
    auto sm = make_session_manager();
    if (!sm.ok()) fatal("Failed to initialize session manager: " + sm.error().debug());
    return std::move(sm).value();
}

}  // namespace vorn
