#pragma once
// The shared application state, reached by every command that needs agents, shells,
// chains, repositories or the TODO caches.
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/agent.hpp"
#include "agent/chain.hpp"
#include "agent/records.hpp"
#include "agent/services.hpp"
#include "agent/shell.hpp"
#include "base/async_lock.hpp"
#include "base/clock.hpp"
#include "base/sharded_map.hpp"
#include "todos/state.hpp"

namespace vorn {

struct SessionManager {
    std::filesystem::path data_dir;
};

struct ActivityState {
    std::atomic<std::uint64_t> changed_at_secs{0};
    std::atomic<bool> window_focused{true};
    std::atomic<bool> agents_idle{false};
    std::atomic<bool> webview_lowered{false};

    ActivityState() : changed_at_secs(unix_now_secs()) {}
    void set_window_focused(bool focused);
    void set_agents_idle(bool idle);
};

using SignalChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

inline constexpr std::size_t kAgentExitCapacity = 32;
inline constexpr std::size_t kPrSignalCapacity = 16;

struct AppState {
    AppState(asio::any_io_executor ex, SessionManager session_manager, std::shared_ptr<AgentExitChannel> agent_exit,
             std::shared_ptr<SignalChannel> pr_signal, std::shared_ptr<ActivityState> activity,
             std::shared_ptr<TodosState> todos);

    AsyncMutex<std::vector<std::shared_ptr<Agent>>> agents;
    ShellMap shells;
    AsyncMutex<std::unordered_map<std::string, std::vector<ChainLink>>> chains;
    const SessionManager session_manager;
    // One channel, shared by every sender; the receiver belongs to the chain trigger.
    std::shared_ptr<AgentExitChannel> agent_exit_tx;
    ShardedMap<std::string, std::shared_ptr<AsyncRwLock>> repo_locks;
    AsyncMutex<std::unordered_map<std::string, AgentInfo>> restored_agents;
    std::shared_ptr<SignalChannel> pr_reconcile_tx;
    std::shared_ptr<ActivityState> activity;
    std::shared_ptr<TodosState> todos;
};

// The first agent of the list with that id, or none.
std::shared_ptr<Agent> find_agent(const std::vector<std::shared_ptr<Agent>>& list, std::string_view id);
// Looks the agent up under the list's lock and hands it out with the lock released, for
// work that may wait on the agent's program.
Task<std::shared_ptr<Agent>> agent_by_id(AppState& state, std::string id);

// The repository's lock, keyed by the canonical path (the text itself when the folder
// does not exist), so that two spellings of one repository share one lock.
std::shared_ptr<AsyncRwLock> repo_lock_for(AppState& state, const std::string& workspace_path);

// Tries to signal the pull-request reconciliation without waiting; a full channel drops it.
void signal_pr_reconcile(AppState& state);

}  // namespace vorn
