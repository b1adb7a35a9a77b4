/*
 * Runs real programs on pseudo-terminals and checks the session from start to shutdown. The
 * PtySession fixture supplies requests that share one emitter, registry and exit channel; a test
 * passes a request to spawn_pty, talks to the program through the handle and shuts it down before
 * the fixture stops the runtime. Output arrives from another thread, so tests wait for a text or
 * event before they look at results. The remaining tests work below that level: the input sender
 * without a writer, the guard after its owner is killed, and spawn_on_pty by itself.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/pty_session.hpp"
#include "platform/fd_limit.hpp"
#include "platform/pty.hpp"
#include "support/fixtures.hpp"
#include "unit/pty_test_support.hpp"

namespace vorn {
namespace {
using test::RecordingEmitter;

const std::string kFakes = VORN_FAKES_DIR;

// The guard built with these tests, as the program would find it beside itself.
struct GuardEnv {
    // The last argument replaces a value inherited from the environment, so the tests use the
    // guard they were built with.
    GuardEnv() { setenv("VORN_PTY_GUARD", VORN_PTY_GUARD_PATH, 1); }
};
// A namespace-scope object, so the variable is set before any test runs.
const GuardEnv guard_env;

// Waits for processes to go away; the bound only keeps a broken build from hanging.
bool all_gone(const std::vector<pid_t>& pids) {
    // 1000 rounds of 20 ms give the processes about 20 seconds before the answer is no.
    for (int i = 0; i < 1000; ++i) {
        bool any = false;
        for (pid_t p : pids) any = any || test::process_alive(p);
        if (!any) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Returns up to three numbers following the first "pids:". While the line is missing or incomplete
// the result is shorter, so callers poll until it has three entries.
std::vector<pid_t> parse_pids(const std::string& text) {
    const auto at = text.find("pids:");
    std::vector<pid_t> out;
    if (at == std::string::npos) return out;
    std::istringstream in(text.substr(at + 5));
    for (int i = 0; i < 3; ++i) {
        pid_t p;
        if (in >> p) out.push_back(p);
    }
    return out;
}

class PtySession : public ::testing::Test {
protected:
    // Declared before the exit channel, which is built from its executor.
    Runtime rt{2, 2};
    std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
    std::shared_ptr<AgentRegistry> registry = std::make_shared<AgentRegistry>();
    std::shared_ptr<AgentExitChannel> exits = std::make_shared<AgentExitChannel>(rt.executor(), 32);
    test::TempDir dir;

    // The body runs before the members are destroyed, so the runtime is stopped while the emitter,
    // registry, channel and folder still exist.
    ~PtySession() override { rt.shutdown(); }

    // The handle's program runs in the fixture's temporary folder with 100 columns and 40 rows.
    // Everything not set here keeps its default, which means an agent that reports through
    // agent-output.
    PtySpawnRequest request(const std::string& program, std::vector<std::string> args = {}) {
        PtySpawnRequest r;
        r.executor = rt.executor();
        r.emitter = emitter;
        r.registry = registry;
        r.owner.id = "a1";
        r.owner.name = "Agent";
        r.owner.cols = 100;
        r.owner.rows = 40;
        r.program = program;
        r.args = std::move(args);
        r.cwd = dir.path().string();
        r.exit_tx = exits;
        return r;
    }
    std::string output() { return emitter->data_of("agent-output"); }
    // Blocks the test thread until the coroutine has finished on the runtime, so the result is
    // known when the next line runs.
    AppResult<Unit> send(PtyHandle& h, std::string s) { return test::await(rt, send_pty_input(h, std::move(s))); }
    void shutdown(PtyHandle& h) { ASSERT_TRUE(test::await(rt, h.shutdown_clean()).ok()); }
};

TEST_F(PtySession, RunsTheProgramWithItsSizeTermAndFolderAndEndsIdle) {
    PtyHandle h;
    ASSERT_TRUE(spawn_pty(h, request(kFakes + "/fake-agent-print", {"one", "two words"})).ok());
    EXPECT_TRUE(h.child_pid.has_value());
    // The end event follows the last output, so the text collected after this wait is complete.
    ASSERT_TRUE(emitter->wait_for_event("agent-state-changed")) << output();
    const std::string out = output();
    EXPECT_NE(out.find("args:one two words"), std::string::npos) << out;
    // The program prints rows before columns, the reverse of the order in which the request sets
    // them.
    EXPECT_NE(out.find("size:40 100"), std::string::npos) << out;
    EXPECT_NE(out.find("term:xterm-256color"), std::string::npos) << out;
    EXPECT_NE(out.find("cwd:" + dir.path().string()), std::string::npos) << out;
    EXPECT_NE(out.find("colorterm:truecolor"), std::string::npos) << out;
    // The output is the program's own, nothing of ours added at its end.
    EXPECT_EQ(out.find("[vorn"), std::string::npos) << out;
    EXPECT_EQ(h.state().type, AgentState::Type::Idle);
    EXPECT_NE(registry->tail("a1").find("args:one two words"), std::string::npos);
    // The agent became the selection, since none was set.
    EXPECT_TRUE(registry->is_selected("a1"));
    const AgentExit got = test::await(rt, exits->async_receive(asio::use_awaitable));
    EXPECT_EQ(got.agent_id, "a1");
    EXPECT_TRUE(got.succeeded);
    shutdown(h);
}

// Both programs run under the same agent id, so their output lands in one registry buffer. The
// reset has to stand between them, or the second would draw over modes and text left by the first;
// before the first there is nothing to reset.
TEST_F(PtySession, AProgramStartedAgainForTheAgentBeginsOnAResetTerminal) {
    for (const std::string word : {"first", "second"}) {
        PtyHandle h;
        ASSERT_TRUE(spawn_pty(h, request(kFakes + "/fake-agent-print", {word})).ok());
        ASSERT_TRUE(emitter->wait_for_text("agent-output", "args:" + word)) << output();
        (void)test::await(rt, exits->async_receive(asio::use_awaitable));
        shutdown(h);
    }
    const std::string tail = registry->tail("a1");
    const auto first = tail.find("args:first");
    // The literal is split because a hex escape takes every hex digit that follows: "\x1bc" would
    // be read as the single value 1bc instead of ESC and the letter c.
    const auto reset = tail.find(
        "\x1b"
        "c");
    const auto second = tail.find("args:second");
    // Nothing before the first program's output; the reset between the two programs.
    EXPECT_EQ(tail.rfind("\x1b"
                         "c",
                         first),
              std::string::npos)
        << tail;
    // Checked with an assertion that ends the test, since the comparisons below mean nothing if
    // the reset was not found.
    ASSERT_NE(reset, std::string::npos) << tail;
    EXPECT_LT(first, reset);
    EXPECT_LT(reset, second);
}

TEST_F(PtySession, InputIsWrittenAndResizeReachesTheProgram) {
    PtyHandle h;
    // Set before the start, because spawning an agent takes the selection only when there is none.
    registry->set_selected("someone-else");
    ASSERT_TRUE(spawn_pty(h, request(kFakes + "/fake-agent-echo")).ok());
    EXPECT_TRUE(registry->is_selected("someone-else"));
    // Not selected: output goes to the registry only. The reader handles chunks in order, so once
    // the answer to the first input is in the tail, "ready" was already judged unselected.
    ASSERT_TRUE(send(h, "hello there\n").ok());
    // Polls the registry for up to about 30 seconds, because an unselected agent gives no output
    // event to wait for.
    for (int i = 0; i < 1500 && registry->tail("a1").find("got:hello there") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(registry->tail("a1").find("ready"), std::string::npos);
    registry->set_selected("a1");
    ASSERT_TRUE(send(h, "again\n").ok());
    ASSERT_TRUE(emitter->wait_for_text("agent-output", "got:again"));
    // resize takes columns first, while the program reports rows first: 132 and 50 come back as
    // "size:50 132".
    ASSERT_TRUE(h.resize(132, 50).ok());
    ASSERT_TRUE(send(h, "size\n").ok());
    ASSERT_TRUE(emitter->wait_for_text("agent-output", "size:50 132"));
    // Empty input succeeds and must not close anything; the "quit" after it still has to arrive.
    ASSERT_TRUE(send(h, "").ok());
    ASSERT_TRUE(send(h, "quit\n").ok());
    ASSERT_TRUE(emitter->wait_for_event("agent-state-changed"));
    // Selecting the agent does not send its earlier output again, so "ready" stays in the registry
    // only.
    EXPECT_EQ(output().find("ready"), std::string::npos);
    shutdown(h);
}

TEST_F(PtySession, TheAnswerToInputLeavesAtOnceWhatTheProgramPrintsByItselfIsBatched) {
    PtyHandle h;
    ASSERT_TRUE(spawn_pty(h, request(kFakes + "/fake-agent-echo")).ok());
    ASSERT_TRUE(emitter->wait_for_text("agent-output", "ready"));
    // Input through the writer, and input the sender writes itself (nothing queued before it).
    ASSERT_TRUE(send(h, "typed\n").ok());
    ASSERT_TRUE(emitter->wait_for_text("agent-output", "got:typed"));
    // The outer optional tells whether the input was taken at all. Empty means that it must go
    // through the queue instead; a value holds the result of the write.
    const auto direct = write_input_now(h.input_tx, "direct\n");
    ASSERT_TRUE(direct.has_value());
    ASSERT_TRUE(direct->ok());
    ASSERT_TRUE(emitter->wait_for_text("agent-output", "got:direct"));
    // Each starts as the opposite of what is expected, so a text that is not found in any event
    // fails the test as well.
    bool banner_now = true, answer_now = false, direct_now = false;
    for (const auto& e : emitter->events()) {
        if (e.event != "agent-output") continue;
        const std::string data = e.payload.at("data").get<std::string>();
        if (data.find("ready") != std::string::npos) banner_now = e.now;
        if (data.find("got:typed") != std::string::npos) answer_now = e.now;
        if (data.find("got:direct") != std::string::npos) direct_now = e.now;
    }
    EXPECT_FALSE(banner_now);
    EXPECT_TRUE(answer_now);
    EXPECT_TRUE(direct_now);
    ASSERT_TRUE(send(h, "quit\n").ok());
    ASSERT_TRUE(emitter->wait_for_event("agent-state-changed"));
    shutdown(h);
}

TEST_F(PtySession, InputWrittenAtOnceNeverOvertakesQueuedInput) {
    // The program takes nothing until told, so the terminal's buffer fills.
    PtyHandle h;
    // Raw mode without echo lets the bytes through unchanged and without a line length limit. The
    // shell waits for a file named go before it reads, and then takes 100001 bytes: the 100000 of
    // the large input and the single "B".
    ASSERT_TRUE(spawn_pty(h, request("/bin/sh", {"-c",
                                                 "stty raw -echo; echo ready; "
                                                 "while [ ! -e go ]; do sleep 0.02; done; "
                                                 "head -c 100001 > taken; echo done"}))
                    .ok());
    ASSERT_TRUE(emitter->wait_for_text("agent-output", "ready"));
    const std::string big(100000, 'a');
    // Part of it fits; the rest goes to the writer, which waits for room.
    const auto first = write_input_now(h.input_tx, big);
    // A value comes back even though only part was written, because the sender has taken charge of
    // the rest.
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(first->ok());
    // Input is queued ahead: this one is not written at once but goes the writer's way.
    EXPECT_FALSE(write_input_now(h.input_tx, "B").has_value());
    ASSERT_TRUE(send(h, "B").ok());
    // Creating the file lets the program start reading, which makes room for the writer to go on.
    test::write_file(dir / "go", "");
    ASSERT_TRUE(emitter->wait_for_text("agent-output", "done")) << output();
    std::ifstream in(dir / "taken", std::ios::binary);
    const std::string taken((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(taken.size(), big.size() + 1);
    // Compared inside EXPECT_TRUE, since a failing EXPECT_EQ would print both strings of 100 KB.
    // The "B" must come last, after every "a".
    EXPECT_TRUE(taken == big + "B");
    // All written: the next keystroke is written at once again.
    const auto after = write_input_now(h.input_tx, "x");
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(after->ok());
    shutdown(h);
    // A handle that was shut down takes no direct input either, although nothing is queued.
    EXPECT_FALSE(write_input_now(h.input_tx, "x").has_value());
}

TEST(PtyInput, AWriteAtOnceWaitsBehindInputAlreadyQueued) {
    Runtime rt{1, 1};
    auto pair = platform::open_pty(24, 80);
    ASSERT_TRUE(pair.ok()) << pair.error();
    auto master = std::make_shared<platform::UniqueFd>(std::move(pair->master));
    // Each call gives a sender with its own queue, order and shared state, but all of them write
    // to the same terminal. What waits in one sender's queue therefore does not hold up the other.
    auto sender = [&] {
        return std::make_shared<InputSenderCore>(std::make_shared<InputChannel>(rt.executor(), kInputCapacity),
                                                 std::make_shared<InputOrder>(), master, std::make_shared<PtyShared>());
    };
    // No writer runs here, so what is queued stays queued while the terminal has room.
    const InputSender behind = sender();
    // Stays in the channel for the whole test, which is what forces the next direct write to be
    // refused.
    ASSERT_TRUE(behind->queue_now("A\n"));
    EXPECT_FALSE(write_input_now(behind, "B\n").has_value());
    // Refused input was not written, so output that follows must not be treated as its echo.
    EXPECT_FALSE(behind->shared->input_written.load());
    // Nothing queued: written at once, and the output that follows counts as its echo.
    const InputSender idle = sender();
    const auto written = write_input_now(idle, "C\n");
    ASSERT_TRUE(written.has_value());
    EXPECT_TRUE(written->ok());
    EXPECT_TRUE(idle->shared->input_written.load());
    char got[8] = {};
    // The slave end is still in line mode, so the read returns one finished line. Exactly two
    // bytes show that neither "A" nor "B" reached the terminal.
    ASSERT_EQ(::read(pair->slave.get(), got, sizeof got), 2);
    EXPECT_EQ(std::string(got, 2), "C\n");
    rt.shutdown();
}

TEST_F(PtySession, ResumedAgentGetsTheCursorAnswer) {
    PtyHandle h;
    auto req = request(kFakes + "/fake-agent-cursor");
    // Needs to be asked for: the pipeline answers a cursor query only when it was given a sender
    // for the reply.
    req.answer_cursor_query = true;
    ASSERT_TRUE(spawn_pty(h, std::move(req)).ok());
    // The program prints the answer it received, here row 1 and column 1, without the ESC in
    // front.
    ASSERT_TRUE(emitter->wait_for_text("agent-output", "cursor:[1;1R")) << output();
    shutdown(h);
}

TEST_F(PtySession, ProgramLookupFailures) {
    // Written without execute permission, so the file is found but cannot be run. That must give a
    // different error from a file that does not exist.
    test::write_file(dir / "not-executable", "#!/bin/sh\necho hi\n");
    struct Case {
        std::string program;
        std::string error;
    };
    const Case cases[] = {
        {"vorn-no-such-program", "Agent binary not found: vorn-no-such-program CLI not found in PATH"},
        {(dir / "missing").string(),
         "Agent binary not found: " + (dir / "missing").string() + " CLI not found in PATH"},
        {(dir / "not-executable").string(),
         "Permission denied: Cannot execute " + (dir / "not-executable").string() + " binary"},
    };
    for (const auto& c : cases) {
        PtyHandle h;
        auto r = spawn_pty(h, request(c.program));
        ASSERT_FALSE(r.ok()) << c.program;
        EXPECT_EQ(r.error().to_string(), c.error);
        // A failed start leaves the handle without a sender, as if it had never been used.
        EXPECT_FALSE(h.input_tx);
    }
}

// By convention an empty PATH entry, here the one before the first colon, means the current
// folder. The lookup must pass over it, or a file in a repository could run in place of an
// installed program.
TEST_F(PtySession, AnEmptyPathEntryNeverFindsAProgramInTheWorkingFolder) {
    test::write_file(dir / "only-here", "#!/bin/sh\necho ran-from-folder\n");
    // Made executable so that only the lookup rule can be the cause of the failure.
    std::filesystem::permissions(dir / "only-here", std::filesystem::perms::owner_all);
    const test::EnvVar path("PATH", ":/usr/bin:/bin");
    PtyHandle h;
    auto r = spawn_pty(h, request("only-here"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Agent binary not found: only-here CLI not found in PATH");
}

TEST_F(PtySession, ARelativePathEntryNeverRunsTheRepositorysOwnProgram) {
    // A program of the same name in three places: relative to the workbench's folder, in the
    // folder the agent runs in (a repository's worktree), and in an absolute PATH folder.
    test::TempDir app, abs;
    // Each copy prints its word and also leaves a file in the folder it runs in, so a wrong choice
    // shows even if its output is lost.
    auto tool = [](const std::filesystem::path& p, const std::string& word) {
        test::write_file(p, "#!/bin/sh\necho ran-" + word + "\ntouch \"$PWD/ran-" + word + "\"\n");
        std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    };
    tool(app / "relbin/vorn-tool", "app");
    tool(dir / "relbin/vorn-tool", "repo");
    tool(abs / "vorn-tool", "abs");
    const test::WorkingFolder cwd(app.path());
    // "relbin" would resolve against the app folder in this process and against the repository
    // once the child has changed folder. Both hold a matching program, and after them comes an
    // empty entry; only the absolute folder may be used.
    const test::EnvVar path("PATH", "relbin::" + abs.path().string() + ":/usr/bin:/bin");
    PtyHandle h;
    ASSERT_TRUE(spawn_pty(h, request("vorn-tool")).ok());
    ASSERT_TRUE(emitter->wait_for_event("agent-state-changed")) << output();
    EXPECT_NE(output().find("ran-abs"), std::string::npos) << output();
    // Both marks are looked for in the repository folder, because whichever copy was started would
    // run there.
    EXPECT_FALSE(std::filesystem::exists(dir / "ran-repo"));
    EXPECT_FALSE(std::filesystem::exists(dir / "ran-app"));
    shutdown(h);
}

TEST_F(PtySession, MissingFolderFailsBeforeAnythingStarts) {
    PtyHandle h;
    auto req = request(kFakes + "/fake-agent-print");
    req.cwd = (dir / "gone").string();
    auto r = spawn_pty(h, std::move(req));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidPath);
    EXPECT_EQ(r.error().text(), (dir / "gone").string());
    // A start that fails must not take the selection, even though none was set.
    EXPECT_FALSE(registry->selected().has_value());
}

// A handle that was never used and one that was shut down behave alike: input and resize fail with
// a message, and the state is idle. Shutting down the unused one succeeds too. to_string adds the
// kind of error in front, while text gives the bare message.
TEST_F(PtySession, NeverSpawnedOrShutDownHandlesRefuseInputAndResize) {
    PtyHandle fresh;
    EXPECT_EQ(send(fresh, "x").error().to_string(), "Pipe broken to agent process: No PTY writer channel available");
    EXPECT_EQ(fresh.resize(10, 10).error().text(), "No PTY master available");
    shutdown(fresh);
    EXPECT_EQ(fresh.state().type, AgentState::Type::Idle);

    PtyHandle h;
    ASSERT_TRUE(spawn_pty(h, request(kFakes + "/fake-agent-echo")).ok());
    shutdown(h);
    EXPECT_EQ(send(h, "x").error().text(), "No PTY writer channel available");
    EXPECT_EQ(h.resize(10, 10).error().text(), "No PTY master available");
    EXPECT_EQ(h.state().type, AgentState::Type::Idle);
}

TEST_F(PtySession, StoppingAStubbornTreeLeavesNothingAndAnnouncesNothing) {
    PtyHandle h;
    ASSERT_TRUE(spawn_pty(h, request(kFakes + "/fake-agent-spawner")).ok());
    // Waits until the program has printed all three process ids, for up to about 30 seconds.
    for (int k = 0; k < 1500 && parse_pids(registry->tail("a1")).size() < 3; ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto pids = parse_pids(registry->tail("a1"));
    ASSERT_EQ(pids.size(), 3u);
    // Without this check, processes that had ended by themselves would make the stop look
    // successful.
    for (pid_t p : pids) EXPECT_TRUE(test::process_alive(p)) << p;
    shutdown(h);
    EXPECT_TRUE(all_gone(pids));
    EXPECT_EQ(h.state().type, AgentState::Type::Idle);
    // A requested stop is not an end to report: neither a state event nor an exit may follow.
    // try_receive returns false when the channel is empty.
    EXPECT_TRUE(emitter->payloads("agent-state-changed").empty());
    EXPECT_FALSE(exits->try_receive([](boost::system::error_code, AgentExit) {}));
}

TEST_F(PtySession, DroppingAHandleEndsTheTree) {
    std::vector<pid_t> pids;
    {
        // Lives in a scope of its own, so that its destructor has to end the program without a
        // call to shutdown_clean.
        PtyHandle h;
        ASSERT_TRUE(spawn_pty(h, request(kFakes + "/fake-agent-stubborn")).ok());
        ASSERT_TRUE(emitter->wait_for_text("agent-output", "ready"));
        // Copied out now, because the handle is gone by the time the process is checked.
        pids.push_back(static_cast<pid_t>(*h.child_pid));
    }
    EXPECT_TRUE(all_gone(pids));
    EXPECT_TRUE(emitter->payloads("agent-state-changed").empty());
}

// No agent is selected, and the session must still leave the selection empty. A null exit_tx goes
// with this, since a shell reports its end only through its exit event.
TEST_F(PtySession, ShellSessionsUseTheirOwnEventsAndNeverSelect) {
    PtyHandle h;
    auto req = request(kFakes + "/fake-agent-print");
    req.owner.id = "sh1";
    req.output_event = "shell-output";
    req.exit_event = "shell-exited";
    req.exit_tx = nullptr;
    req.is_agent = false;
    ASSERT_TRUE(spawn_pty(h, std::move(req)).ok());
    ASSERT_TRUE(emitter->wait_for_event("shell-exited"));
    EXPECT_NE(emitter->data_of("shell-output").find("args:"), std::string::npos);
    EXPECT_FALSE(registry->selected().has_value());
    shutdown(h);
}

// The program raises its own descriptor limit; what it starts gets the one it was given.
TEST_F(PtySession, ProgramsStartWithTheDescriptorLimitTheWorkbenchWasGiven) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // A soft limit cannot be raised above the hard one, so with a hard limit of 512 or less both
    // values would look the same.
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max <= 512) GTEST_SKIP() << "hard limit too low to tell apart";
    rlimit low = saved;
    // 512 plays the limit this process was given. The call below raises it for the process itself,
    // and the program started afterwards has to see 512 again.
    low.rlim_cur = 512;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    EXPECT_GT(raise_open_file_limit(), 512u);
    PtyHandle h;
    // Results are kept in variables instead of being asserted, because an assertion that leaves
    // the test here would skip restoring the limit for the tests that follow.
    const bool spawned = spawn_pty(h, request("/bin/sh", {"-c", "echo nofile:$(ulimit -n):"})).ok();
    const bool exited = spawned && emitter->wait_for_event("agent-state-changed");
    (void)::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(exited) << output();
    // The colon after the number keeps a larger limit such as 5120 from matching.
    EXPECT_NE(output().find("nofile:512:"), std::string::npos) << output();
    shutdown(h);
}

// A process that started PTY programs is killed outright; the guards end every program
// and every descendant, including one that moved to a session of its own.
TEST(PtyGuard, KilledOwnerLeavesNoSurvivors) {
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    const pid_t owner = ::fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
        ::close(pipefd[0]);
        // Created after the fork, because a forked child has only the thread that called fork; a
        // runtime made earlier would have no working threads here.
        Runtime rt(1, 1);
        auto emitter = std::make_shared<RecordingEmitter>();
        auto registry = std::make_shared<AgentRegistry>();
        // Kept until the process is killed, since dropping a handle would end its programs in the
        // ordinary way and prove nothing about the guard.
        std::vector<std::unique_ptr<PtyHandle>> handles;
        std::string report;
        for (int i = 0; i < 2; ++i) {
            PtySpawnRequest r;
            r.executor = rt.executor();
            r.emitter = emitter;
            r.registry = registry;
            r.owner.id = "g" + std::to_string(i);
            r.program = kFakes + "/fake-agent-spawner";
            r.cwd = "/";
            r.is_agent = false;
            r.output_event = "shell-output";
            handles.push_back(std::make_unique<PtyHandle>());
            // Leaves the forked copy at once, without running the test framework's remaining code
            // or exit handlers a second time.
            if (!spawn_pty(*handles.back(), std::move(r)).ok()) ::_exit(2);
        }
        for (int i = 0; i < 2; ++i) {
            const std::string id = "g" + std::to_string(i);
            for (int k = 0; k < 1500 && parse_pids(registry->tail(id)).size() < 3; ++k)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            for (pid_t p : parse_pids(registry->tail(id))) report += std::to_string(p) + " ";
        }
        // The line end tells the parent that the report is complete, as one read may return only
        // part of it.
        report += "\n";
        [[maybe_unused]] auto w = ::write(pipefd[1], report.data(), report.size());
        while (true) ::pause();
    }
    ::close(pipefd[1]);
    std::string text;
    char buf[256];
    while (text.find('\n') == std::string::npos) {
        const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipefd[0]);
    std::vector<pid_t> pids;
    std::istringstream in(text);
    for (pid_t p; in >> p;) pids.push_back(p);
    // Two programs with three processes each. Fewer means that the owner failed or did not see all
    // of them in time.
    ASSERT_EQ(pids.size(), 6u) << text;
    for (pid_t p : pids) EXPECT_TRUE(test::process_alive(p)) << p;
    // SIGKILL cannot be caught, so no destructor or handler of the owner runs and the clean-up is
    // left to the guards.
    ASSERT_EQ(::kill(owner, SIGKILL), 0);
    int st;
    ASSERT_EQ(::waitpid(owner, &st, 0), owner);
    EXPECT_TRUE(all_gone(pids));
    for (pid_t p : pids) EXPECT_FALSE(test::process_alive(p)) << p;
}

// The start itself, with and without the guard: the program runs in its folder with the
// terminal as its controlling one, and a failure in the started child comes back as its errno.
TEST(PtyStart, TheChildRunsOnTheTerminalOrReportsWhyNot) {
    test::TempDir dir;
    test::write_file(dir.path() / "not-executable", "#!/bin/sh\necho hi\n");
    // Each failure is tried directly and through the guard, and must give the same errno both
    // ways: EACCES for a file without execute permission and ENOENT for a missing folder.
    struct Case {
        bool guarded;
        std::string program;
        std::string cwd;
        int error;  // 0: runs
    };
    const std::string folder = dir.path().string();
    const Case cases[] = {
        {false, "/bin/sh", folder, 0},
        {true, "/bin/sh", folder, 0},
        {false, (dir.path() / "not-executable").string(), folder, EACCES},
        {true, (dir.path() / "not-executable").string(), folder, EACCES},
        {false, "/bin/sh", (dir.path() / "gone").string(), ENOENT},
        {true, "/bin/sh", (dir.path() / "gone").string(), ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program + (c.guarded ? " guarded" : " direct") + " in " + c.cwd);
        auto pair = platform::open_pty(24, 80);
        ASSERT_TRUE(pair.ok());
        platform::PtyCommand cmd;
        cmd.program = c.program;
        // The controlling terminal is the one we opened: its foreground group is the program's.
        // Fields 5 and 8 of /proc/PID/stat: the process group and the terminal's foreground group.
        cmd.args = {"-c",
                    "printf 'cwd:%s tty:%s ids: %s\\n' \"$(pwd)\" \"$(tty)\" \"$(cut -d' ' -f5,8 /proc/$$/stat)\""};
        cmd.cwd = c.cwd;
        // The child gets only this environment; the PATH is there so that the shell finds tty and
        // cut.
        cmd.env = {"PATH=/usr/bin:/bin"};
        if (c.guarded) cmd.guard = VORN_PTY_GUARD_PATH;
        auto started = platform::spawn_on_pty(cmd, pair->slave.get());
        if (c.error != 0) {
            ASSERT_FALSE(started.ok());
            EXPECT_EQ(started.error(), c.error);
            continue;
        }
        ASSERT_TRUE(started.ok()) << std::strerror(started.error());
        // As long as this process holds the slave end open, the master does not report the end of
        // output, and the loop below would only stop when poll times out after ten seconds.
        pair->slave.reset();
        std::string out;
        char buf[512];
        for (;;) {
            pollfd p{pair->master.get(), POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) break;
            const ssize_t n = ::read(pair->master.get(), buf, sizeof buf);
            // Once the last slave end is closed, Linux lets the read fail with an error instead of
            // returning 0, so both count as the end.
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        platform::ChildProcess root(started->root);
        root.wait();
        EXPECT_NE(out.find("cwd:" + folder + " "), std::string::npos) << out;
        EXPECT_NE(out.find("tty:/dev/pts/"), std::string::npos) << out;
        // Foreground group of the terminal == the program's group: it is the session's terminal.
        const std::size_t ids = out.find("ids: ");
        ASSERT_NE(ids, std::string::npos) << out;
        std::istringstream fields(out.substr(ids + 5));
        // The second field is -1 for a process without a controlling terminal, so it cannot equal
        // a valid group. The starting values differ as well, so numbers that are missing fail the
        // checks.
        long group = 0, foreground = -1;
        fields >> group >> foreground;
        EXPECT_GT(group, 0) << out;
        EXPECT_EQ(group, foreground) << out;
        ASSERT_TRUE(root.exit_status().has_value());
        EXPECT_TRUE(WIFEXITED(*root.exit_status()) && WEXITSTATUS(*root.exit_status()) == 0) << out;
    }
}

}  // namespace
}  // namespace vorn
