/*
 * Asks the forge about the pull request of each unsettled agent and records a merge or a closure.
 * A wake-up on the channel starts a pass, which copies what it needs from the agents under the
 * lock, queries the forge with the lock released, then takes the lock again to apply the answer.
 * Since agents can change between the two locks, the second one looks the agent up afresh and
 * checks its status again. A changed agent is announced through the emitter once the lock is gone.
 */
#include "app/pr_reconcile.hpp"

#include <boost/asio/as_tuple.hpp>

#include "base/log.hpp"

namespace vorn {

namespace {

constexpr std::string_view kPrReconcileLog = "vorn_lib::pr_reconcile";

// Both states are final here: such an agent is not queried, and an answer that arrives late does
// not overwrite them.
bool settled(GitStatus s) { return s == GitStatus::Merged || s == GitStatus::PrClosed; }

// Returns copies, so the pass holds neither the lock nor references into the agent list during its
// slow forge calls.
Task<std::vector<ReconcileCandidate>> collect(Context& ctx) {
    std::vector<ReconcileCandidate> out;
    auto g = co_await ctx.state.agents.lock();
    for (const auto& a : *g) {
        if (settled(a->git_status()) || !a->workspace_path() || !a->pr_url()) continue;
        out.push_back({a->id(), *a->workspace_path(), *a->pr_url()});
    }
    co_return out;
}

// Runs view_pr on the blocking pool; an exception there becomes the task's failure text.
Task<Result<AppResult<PrView>, std::string>> view_blocking(Runtime& rt, std::unique_ptr<Forge> forge, std::string url) {
    // The closure shares ownership of the forge and holds its own copy of the URL, so both stay
    // valid on the pool thread; a shared pointer also keeps the closure copyable, which a
    // unique_ptr capture would not.
    std::shared_ptr<Forge> f(std::move(forge));
    auto fn = [f, url]() -> Result<AppResult<PrView>, std::string> {
        try {
            return f->view_pr(url);
        } catch (const std::exception& e) {
            return err_text(e.what());
        } catch (...) {
            return err_text("unknown failure");
        }
    };
    co_return co_await run_blocking(rt.blocking(), std::move(fn));
}

}  // namespace

std::optional<GitStatus> reconciled_status(const AppResult<PrView>& answer) {
    if (!answer.ok()) {
        if (answer.error().kind() == ErrorKind::BranchNotFound) return GitStatus::PrClosed;
        return std::nullopt;
    }
    switch (answer->state) {
        case PrState::Merged: return GitStatus::Merged;
        case PrState::Closed: return GitStatus::PrClosed;
        // An open pull request, like other states not listed, leaves the stored status as it is.
        default: return std::nullopt;
    }
}

Task<void> reconcile_pass(Context& ctx) {
    auto candidates = co_await collect(ctx);
    if (candidates.empty()) {
        log::debug(kPrReconcileLog, "pr_reconcile: no PR-pending agents");
        co_return;
    }
    log::info(kPrReconcileLog, "pr_reconcile: checking {} agent(s)", candidates.size());
    for (auto& c : candidates) {
        auto forge = co_await detect_forge(ctx.runtime, c.workspace_path);
        if (!forge) {
            log::debug(kPrReconcileLog, "pr_reconcile: no forge detected for agent {} (workspace {})", c.agent_id,
                       c.workspace_path.string());
            continue;
        }
        auto answer = co_await view_blocking(ctx.runtime, std::move(forge), c.pr_url);
        // Two results are nested: the outer one fails when the call threw, the inner one when the
        // forge answered with an error. Either failure skips this agent and the pass goes on to
        // the next.
        if (!answer.ok()) {
            log::error(kPrReconcileLog, "pr_reconcile: spawn_blocking panicked for agent {}: {}", c.agent_id,
                       answer.error());
            continue;
        }
        const auto& view = *answer;
        if (!view.ok()) {
            // BranchNotFound falls through on purpose, because reconciled_status turns it into
            // PrClosed.
            if (view.error().kind() != ErrorKind::BranchNotFound) {
                log::warn(kPrReconcileLog, "pr_reconcile: view_pr failed for agent {}: {}", c.agent_id,
                          view.error().to_string());
                continue;
            }
            log::info(kPrReconcileLog, "pr_reconcile: treating gone PR as PrClosed for {} ({})", c.agent_id,
                      view.error().text());
        }
        auto next = reconciled_status(view);
        if (!next) continue;

        // Filled only when the status was really changed, so an empty value after the block means
        // there is nothing to announce.
        std::optional<AgentInfo> info;
        GitStatus old = GitStatus::None;
        {
            auto g = co_await ctx.state.agents.lock();
            const std::shared_ptr<Agent> agent = find_agent(*g, c.agent_id);
            if (!agent) {
                log::debug(kPrReconcileLog, "pr_reconcile: agent {} removed during reconciliation", c.agent_id);
            } else if (settled(agent->git_status())) {
                log::debug(kPrReconcileLog, "pr_reconcile: agent {} state changed locally during reconcile, skipping",
                           c.agent_id);
            } else {
                old = agent->git_status();
                agent->set_git_status(*next);
                info = agent->info();
            }
        }
        if (!info) continue;
        log::info(kPrReconcileLog, "pr_reconcile: agent {} transitioned {} \u2192 {}", c.agent_id, git_status_name(old),
                  git_status_name(*next));
        auto j = agent_info_to_json(*info);
        if (j.ok()) ctx.emitter.emit("git-status-changed", *j);
    }
}

Task<void> pr_reconcile_task(Context& ctx, std::shared_ptr<SignalChannel> rx) {
    for (;;) {
        // as_tuple delivers a closed channel as an error code instead of an exception, which lets
        // the loop end normally.
        auto [ec] = co_await rx->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            log::info(kPrReconcileLog, "pr_reconcile: task shutting down (channel closed)");
            co_return;
        }
        // A burst of wake-ups gives one pass.
        while (rx->try_receive([](boost::system::error_code) {})) {
        }
        co_await reconcile_pass(ctx);
    }
}

}  // namespace vorn
