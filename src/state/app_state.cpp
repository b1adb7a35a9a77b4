#include "state/app_state.hpp"

#include <chrono>
#include <system_error>

namespace vorn {

void ActivityState::set_window_focused(bool focused) {
    // The old value from `exchange` decides: only a real flip moves the time, so repeating the
    // same state leaves `changed_at_secs` alone.
    if (window_focused.exchange(focused) != focused) changed_at_secs = unix_now_secs();
}

void ActivityState::set_agents_idle(bool idle) {
    if (agents_idle.exchange(idle) != idle) changed_at_secs = unix_now_secs();
}

AppState::AppState(asio::any_io_executor ex, SessionManager sm, std::shared_ptr<AgentExitChannel> agent_exit,
                   std::shared_ptr<SignalChannel> pr_signal, std::shared_ptr<ActivityState> act,
                   std::shared_ptr<TodosState> td)
    : agents(ex),
      shells(ex),
      chains(ex),
      session_manager(std::move(sm)),
      agent_exit_tx(std::move(agent_exit)),
      restored_agents(ex),
      pr_reconcile_tx(std::move(pr_signal)),
      activity(std::move(act)),
      todos(std::move(td)) {}

std::shared_ptr<Agent> find_agent(const std::vector<std::shared_ptr<Agent>>& list, std::string_view id) {
    for (const auto& a : list)
        if (a && a->id() == id) return a;
    return nullptr;
}

Task<std::shared_ptr<Agent>> agent_by_id(AppState& state, std::string id) {
    auto g = co_await state.agents.lock();
    co_return find_agent(*g, id);
}

std::shared_ptr<AsyncRwLock> repo_lock_for(AppState& state, const std::string& workspace_path) {
    std::error_code ec;
    auto canon = std::filesystem::canonical(workspace_path, ec);
    // `/r/./a` and `/r/a` both resolve to the key `/r/a`.
    const std::string key = ec ? workspace_path : canon.string();
    return state.repo_locks.get_or_insert_with(key, [] { return std::make_shared<AsyncRwLock>(); });
}

void signal_pr_reconcile(AppState& state) {
    // Without a channel the call does nothing.
    if (state.pr_reconcile_tx) state.pr_reconcile_tx->try_send(boost::system::error_code{});
}

}  // namespace vorn
