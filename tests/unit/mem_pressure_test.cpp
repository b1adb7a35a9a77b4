// Memory-pressure control: the quiet rule over ActivityState and agents, the process search
// on a process table, and real /proc effects on a child of ours.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app/mem_pressure.hpp"
#include "platform/procfs.hpp"
#include "support/core_fixture.hpp"
#include "support/fake_agent.hpp"

// Handed to posix_spawn so that the child gets this process's environment.
extern char** environ;

namespace vorn::test {
namespace {

// Keeps the order of the calls, which the tests compare as well.
struct Calls {
    std::vector<pid_t> lowered, restored;
};

// Builds operations that record instead of touching processes. The list of children is copied, but
// calls is held by reference and must outlive the result. An empty string means success; pid 13 is
// recorded first and then reports a failure.
PriorityOps fake_ops(Calls& calls, std::vector<pid_t> children) {
    return {[children] { return children; },
            [&calls](pid_t p) {
                calls.lowered.push_back(p);
                return p == 13 ? std::string("refused") : std::string();
            },
            [&calls](pid_t p) {
                calls.restored.push_back(p);
                return std::string();
            }};
}

// Runs single checks against a fixed time, so the quiet period is set by arithmetic and not by
// waiting.
class MemPressure : public ::testing::Test {
protected:
    CoreFixture fx;
    ActivityState act;
    Calls calls;
    const std::uint64_t now = 1'000'000;

    // The failing pid 13 sits in the middle, so a check that gave up on the first error would miss
    // 12. Waiting for the coroutine keeps the local ops alive while it is in use.
    void check(const std::vector<pid_t>& children = {11, 13, 12}) {
        auto ops = fake_ops(calls, children);
        await(fx.core().runtime, mem_pressure_check(fx.core().ctx, act, now, ops));
    }
    void add_agent(AgentState::Type t) {
        // The id is made from the state's number, so two agents added in the same state would
        // share an id.
        auto a = std::make_shared<FakeAgent>("a" + std::to_string(static_cast<int>(t)), "x");
        a->run_state.type = t;
        // The agent is passed as a parameter and not captured. Parameters live in the coroutine
        // frame, whereas captures would die with the temporary lambda.
        await(fx.core().runtime, [](Core& c, std::shared_ptr<FakeAgent> agent) -> Task<void> {
            auto g = co_await c.state.agents.lock();
            g->push_back(std::move(agent));
        }(fx.core(), std::move(a)));
    }
    // Sets the idle flag along with the time. If the flag disagreed with the agents, the check
    // would flip it and restart the clock.
    void quiet_since(std::uint64_t secs_ago) {
        act.window_focused = false;
        act.agents_idle = true;
        act.changed_at_secs = now - secs_ago;
    }
};

TEST_F(MemPressure, LowersAfterThirtyQuietSecondsAndRestoresOnFocus) {
    // One second short of the limit; the next block uses exactly 30, so the limit itself counts as
    // quiet.
    quiet_since(29);
    check();
    EXPECT_TRUE(calls.lowered.empty());
    EXPECT_FALSE(act.webview_lowered);

    quiet_since(30);
    check();
    // A failing child does not stop the others.
    EXPECT_EQ(calls.lowered, (std::vector<pid_t>{11, 13, 12}));
    EXPECT_TRUE(act.webview_lowered);
    check();
    EXPECT_EQ(calls.lowered.size(), 3u);  // already lowered: nothing more

    act.set_window_focused(true);
    // Restoring needs no waiting time; the first check after focus returns does it.
    check();
    EXPECT_EQ(calls.restored, (std::vector<pid_t>{11, 13, 12}));
    EXPECT_FALSE(act.webview_lowered);
}

// One agent in Init outweighs the idle one. The flag goes from true to false, and that change
// stamps the current time over the 100 quiet seconds.
TEST_F(MemPressure, BusyAgentPreventsLoweringAndRestartsTheClock) {
    add_agent(AgentState::Type::Idle);
    add_agent(AgentState::Type::Init);
    quiet_since(100);
    check();
    EXPECT_TRUE(calls.lowered.empty());
    EXPECT_FALSE(act.agents_idle);
    EXPECT_EQ(act.changed_at_secs, now);
}

TEST_F(MemPressure, IdleAgentsCountAsQuietAndAFutureChangeDoesNot) {
    add_agent(AgentState::Type::Idle);
    act.window_focused = false;
    // The flag is stale, since the only agent is idle. The check corrects it, and the 100 seconds
    // already passed do not count.
    act.agents_idle = false;
    act.changed_at_secs = now - 100;
    check();
    // The flag just changed: the quiet starts now.
    EXPECT_TRUE(act.agents_idle);
    EXPECT_EQ(act.changed_at_secs, now);
    EXPECT_TRUE(calls.lowered.empty());

    quiet_since(0);
    // The change lies 500 seconds ahead of now. A plain unsigned subtraction would wrap to a huge
    // number and look like a very long quiet time.
    act.changed_at_secs = now + 500;
    check();
    EXPECT_TRUE(calls.lowered.empty());
}

// Names in the table are lower case and at most 15 characters, the length to which Linux cuts a
// command name.
TEST(WebviewSearch, DescendantsWithinFiveGenerations) {
    using E = procfs::ProcEntry;
    const pid_t self = 100;
    // 100 -> 101 -> 102 -> 103 -> 104 -> 105 -> 106
    std::vector<E> table = {{100, 1, "vorn"}};
    // Pid 105 is the fifth generation below 100 and is still found; 106 is the sixth and is not.
    for (pid_t p = 101; p <= 106; ++p) table.push_back({p, p - 1, "webkitwebproces"});
    table.push_back({200, 1, "webkitwebproces"});     // another program's
    table.push_back({201, 999, "webkitnetworkpr"});   // parent not in the table
    table.push_back({202, 202, "webkitwebproces"});   // its own parent
    table.push_back({203, 100, "bash"});              // ours, but not a web view
    table.push_back({204, 203, "webkitgpuprocess"});  // a grandchild through a shell
    // The shell 203 is not reported itself, but the search passes through it to reach 204.
    EXPECT_EQ(procfs::descendants_named(table, self, "webkit"), (std::vector<pid_t>{101, 102, 103, 104, 105, 204}));
}

// A child of ours whose command name is WebKitWebProcess.
class FakeWebProcess {
public:
    // Linux takes the command name from the file that is executed, so a copy of sleep under this
    // name is enough.
    explicit FakeWebProcess(const fs::path& dir) {
        const fs::path exe = dir / "WebKitWebProcess";
        fs::copy_file("/bin/sleep", exe);
        fs::permissions(exe, fs::perms(0755));
        std::string a0 = exe.string(), a1 = "60";
        // The child ends by itself after 60 seconds should the destructor not run.
        char* argv[] = {a0.data(), a1.data(), nullptr};
        // On failure the pid is reset to 0, which the loop and the destructor both take as "no
        // child". The wait for the name is bounded at 200 rounds of 10 ms, about two seconds.
        if (posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = 0;
        // The name shows once the program has been executed.
        for (int i = 0; i < 200 && pid_ && procfs::oom_score_adj(pid_) && !named(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The zero check matters because kill with pid 0 signals the whole process group of the test.
    // Waiting reaps the child, so it does not linger as a zombie in later searches.
    ~FakeWebProcess() {
        if (!pid_) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    bool named() const {
        // The snapshot holds the name in lower case and cut to 15 characters, hence the missing
        // "s".
        for (const auto& e : procfs::snapshot())
            if (e.pid == pid_) return e.name == "webkitwebproces";
        return false;
    }
    pid_t pid_ = 0;
};

TEST(WebviewProcesses, FoundMeasuredLoweredAndRestored) {
    TempDir tmp;
    FakeWebProcess child(tmp.path());
    ASSERT_NE(child.pid(), 0);
    const auto found = procfs::find_webview_children();
    // Expects exactly one hit, so a web process left over from another test would fail this one.
    ASSERT_EQ(found, std::vector<pid_t>{child.pid()});

    const auto m = collect_process_metrics(found);
    EXPECT_EQ(m.webview2_child_count, 1u);
    EXPECT_GT(m.webview2_total_working_set_bytes, 0u);
    EXPECT_GT(m.vorn_working_set_bytes, m.webview2_total_working_set_bytes);
    EXPECT_GT(m.vorn_page_fault_count, 0u);

    EXPECT_EQ(set_low_priority(child.pid()), "");
    EXPECT_EQ(procfs::oom_score_adj(child.pid()), kLoweredOomScoreAdj);
    EXPECT_EQ(restore_priority(child.pid()), "");
    // Restoring brings the child to this process's own value and not to a fixed number.
    EXPECT_EQ(procfs::oom_score_adj(child.pid()), procfs::oom_score_adj(::getpid()));
    // The pid is above the highest one Linux hands out, so the call has to report an error as
    // text.
    EXPECT_NE(set_low_priority(999'999'999), "");
}

TEST(WebviewProcesses, MetricsCommandWithoutChildren) {
    CoreFixture fx;
    auto r = fx.call("get_process_metrics");
    ASSERT_TRUE(r.ok()) << r.error();
    std::vector<std::string> keys;
    // The fields are compared in the order the object yields them, which is not alphabetical, so
    // the order in which they were inserted matters.
    for (auto it = r->begin(); it != r->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"vorn_working_set_bytes", "vorn_page_fault_count",
                                              "webview2_total_working_set_bytes", "webview2_total_page_fault_count",
                                              "webview2_child_count"}));
    EXPECT_GT((*r)["vorn_working_set_bytes"].get<std::uint64_t>(), 0u);
    EXPECT_EQ((*r)["webview2_total_working_set_bytes"], 0);
    EXPECT_EQ((*r)["webview2_total_page_fault_count"], 0);
    EXPECT_EQ((*r)["webview2_child_count"], 0);
}

// The loop itself: with nobody focused and nothing running it lowers (here: no children)
// at its first check, and the runtime's shutdown ends it while it sleeps.
TEST(MemPressureTask, RunsOnItsIntervalAndEndsWithTheRuntime) {
    CoreFixture fx;
    // Shared with the detached task, which may still hold it when this function returns.
    auto act = std::make_shared<ActivityState>();
    act->window_focused = false;
    act->agents_idle = true;  // no agents: unchanged at the first check
    // With the last change at time zero the quiet limit is long past, so the first check can lower
    // at once.
    act->changed_at_secs = 0;
    spawn_detached(fx.core().runtime.executor(), mem_pressure_task(fx.core().ctx, act, std::chrono::milliseconds(20)));
    // Polls for at most 500 rounds of 10 ms, about five seconds, so a task that does not run fails
    // the test instead of hanging it.
    for (int i = 0; i < 500 && !act->webview_lowered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(act->webview_lowered);
    act->set_window_focused(true);
    for (int i = 0; i < 500 && act->webview_lowered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(act->webview_lowered);
    fx.core().runtime.shutdown();
}

}  // namespace
}  // namespace vorn::test
