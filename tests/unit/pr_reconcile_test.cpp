/*
 * Runs reconciliation passes against a scripted `gh` and checks how its answers change an agent's
 * git status and which events go out. The fixture registers one spawned agent that has a pull
 * request URL; a test sets the status and the answer first and only then starts a pass. Three
 * tests drive `reconcile_pass` directly, while the last one goes through the refresh command, a
 * signal channel and the long-running task. An agent in PrClosed is not asked about again, so a
 * test that runs several passes has to reset the status between them.
 */
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include "app/dispatcher.hpp"
#include "forge_test_support.hpp"
#include "merge_test_support.hpp"
#include "commands/forge.hpp"
#include "app/pr_reconcile.hpp"

namespace vorn::test {
namespace {

class ReconcileTest : public ::testing::Test {
protected:
    TempDir tmp;
    // Built from `tmp`, so it must stay declared after it: members are initialized in declaration
    // order.
    fs::path repo = repo_with_remote(tmp / "r", "https://github.com/o/r.git");
    ForgeFakes fakes{{"gh"}};
    CoreFixture fx;
    std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
    std::shared_ptr<FakeAgent> agent = std::make_shared<FakeAgent>("a1", "Agent One");

    // The agent joins the shared list only after it has both a workspace and a URL; a pass skips
    // an agent without a workspace.
    void SetUp() override {
        fx.core().emitter.attach(events);
        auto ws = repo;
        const AgentServices services = agent_services(fx.core().ctx);
        ASSERT_TRUE(await(fx.core().runtime, agent->spawn(ws, "", services)).ok());  // records the workspace
        agent->set_pr_url("https://github.com/o/r/pull/5");
        add(agent);
    }
    void add(std::shared_ptr<FakeAgent> a) {
        // The agent goes in as a parameter, not as a capture, so the coroutine frame owns it while
        // it waits for the agents lock.
        await(fx.core().runtime, [](Core& c, std::shared_ptr<FakeAgent> added) -> Task<void> {
            auto g = co_await c.state.agents.lock();
            g->push_back(std::move(added));
        }(fx.core(), std::move(a)));
    }
    void pass() { await(fx.core().runtime, reconcile_pass(fx.core().ctx)); }
};

TEST_F(ReconcileTest, OnlyADefiniteAnswerMovesTheState) {
    struct Case {
        std::string out, err;
        int exit;
        GitStatus want;
    };
    // MERGED has to stay the last case, because the checks after the loop read the newest event.
    const std::vector<Case> cases = {
        {R"({"state":"OPEN"})", "", 0, GitStatus::PrCreated},
        {R"({"state":"SOMETHING"})", "", 0, GitStatus::PrCreated},
        // The forge's own word that the pull request is gone (deleted), in the letter case
        // gh writes it, is final; a refused login or an unreachable host is not.
        {"", "GraphQL: Could not resolve to a PullRequest with the number of 5. (repository.pullRequest)\n", 1,
         GitStatus::PrClosed},
        {"", "could not resolve to a PullRequest", 1, GitStatus::PrClosed},
        {"", "HTTP 401: auth failed", 1, GitStatus::PrCreated},
        {"", "HTTP 401: Bad credentials (https://api.github.com/graphql)\n", 1, GitStatus::PrCreated},
        {"", "error connecting to api.github.com\ncheck your internet connection\n", 1, GitStatus::PrCreated},
        {R"({"state":"CLOSED"})", "", 0, GitStatus::PrClosed},
        {R"({"state":"MERGED"})", "", 0, GitStatus::Merged},
    };
    for (const auto& c : cases) {
        // Without this reset the first case that ends in PrClosed would settle the agent, and the
        // 401 case after it would find PrClosed instead of PrCreated.
        agent->set_git_status(GitStatus::PrCreated);
        // Counted after the reset, so that only events from the pass itself enter the difference.
        const auto before = events->named("git-status-changed").size();
        fakes.answer("gh", "pr", "view", c.out, c.err, c.exit);
        pass();
        EXPECT_EQ(agent->git_status(), c.want) << c.out << c.err;
        const auto sent = events->named("git-status-changed").size() - before;
        // A status that stays PrCreated must send nothing; a real change sends exactly one event.
        EXPECT_EQ(sent, c.want == GitStatus::PrCreated ? 0u : 1u) << c.out << c.err;
    }
    auto last = events->named("git-status-changed").back();
    EXPECT_EQ(last["id"], "a1");
    EXPECT_EQ(last["git_status"], "Merged");
    EXPECT_EQ(fakes.calls("gh").back(),
              (std::vector<std::string>{"pr", "view", "https://github.com/o/r/pull/5", "--json",
                                        "state,title,number,url,headRefName,isCrossRepository"}));
}

TEST_F(ReconcileTest, SettledAgentsAndAgentsWithoutWorkspaceAreNotAsked) {
    // With a MERGED answer ready, an agent asked by mistake would also show it in its status.
    fakes.answer("gh", "pr", "view", R"({"state":"MERGED"})");
    agent->set_git_status(GitStatus::PrClosed);
    // Never spawned, so it has a URL but no recorded workspace.
    auto loose = std::make_shared<FakeAgent>("a2", "No workspace");
    loose->set_pr_url("https://github.com/o/r/pull/6");
    add(loose);
    pass();
    EXPECT_TRUE(fakes.calls("gh").empty());
    EXPECT_EQ(agent->git_status(), GitStatus::PrClosed);
    EXPECT_EQ(loose->git_status(), GitStatus::None);
}

TEST_F(ReconcileTest, AgentOpenedFromAPullRequestIsFollowedToo) {
    fakes.answer("gh", "pr", "view", R"({"state":"MERGED"})");
    // None does not count as settled: with a URL present the agent is asked, and it goes straight
    // to Merged without passing through PrCreated.
    agent->set_git_status(GitStatus::None);
    pass();
    EXPECT_EQ(agent->git_status(), GitStatus::Merged);
}

TEST_F(ReconcileTest, RefreshWakesTheTaskAndClosingEndsIt) {
    fakes.answer("gh", "pr", "view", R"({"state":"MERGED"})");
    agent->set_git_status(GitStatus::PrCreated);
    auto rx = std::make_shared<SignalChannel>(fx.core().runtime.executor(), kPrSignalCapacity);
    // The command and the task must share this one channel, so it is put into the state before the
    // refresh is called.
    fx.core().state.pr_reconcile_tx = rx;
    auto done = asio::co_spawn(fx.core().runtime.executor(), pr_reconcile_task(fx.core().ctx, rx), asio::use_future);
    ASSERT_TRUE(await(fx.core().runtime,
                      commands::refresh_pr_states(fx.core().ctx, command_args("refresh_pr_states", Json::object())))
                    .ok());
    // Closing after the wake-up was taken ends the task once its pass is over.
    for (int i = 0; i < 400 && agent->git_status() != GitStatus::Merged; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The loop above gives up after 400 waits of 50 ms, about 20 seconds, so a lost wake-up fails
    // here instead of hanging.
    EXPECT_EQ(agent->git_status(), GitStatus::Merged);
    rx->close();
    // Blocks until the task has returned and rethrows an exception that escaped from it.
    done.get();
}

}  // namespace
}  // namespace vorn::test
