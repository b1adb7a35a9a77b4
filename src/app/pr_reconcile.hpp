#pragma once
// Keeps agents' pull-request states in step with the forge. One long-running task that
// sleeps until woken through AppState::pr_reconcile_tx (window focus, refresh_pr_states).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "state/context.hpp"
#include "git_ops/forge/mod.hpp"

namespace vorn {

struct ReconcileCandidate {
    std::string agent_id;
    std::filesystem::path workspace_path;
    std::string pr_url;
};

// The new git status for a forge answer; none leaves the agent alone. "Merged" and
// "closed" move it, and so does the forge's own word that the pull request does not exist
// (a deleted one): the clients keep that word for a definite answer, while a refused login
// or a network failure is another error and changes nothing.
std::optional<GitStatus> reconciled_status(const AppResult<PrView>& answer);

// One pass over the live agents whose pull request is pending.
Task<void> reconcile_pass(Context& ctx);

// Waits for wake-ups, drains a burst into one pass, and ends when the channel closes.
Task<void> pr_reconcile_task(Context& ctx, std::shared_ptr<SignalChannel> rx);

}  // namespace vorn
