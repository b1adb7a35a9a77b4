// Shell terminals through the dispatcher: a fake login shell (a script named by $SHELL)
// started in a real pseudo-terminal, its output as "shell-output", input, resize, kill,
// and exit_app ending every shell.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "agent/registry.hpp"
#include "agent/shell.hpp"
#include "support/core_fixture.hpp"
#include "unit/pty_test_support.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

using test::RecordingEmitter;

// Sets the variable from a constructor so that the namespace-scope object below does it during
// static initialization, before any test starts a shell. The last argument replaces a value
// inherited from the environment.
struct ShellGuardEnv {
    ShellGuardEnv() { setenv("VORN_PTY_GUARD", VORN_PTY_GUARD_PATH, 1); }
};
const ShellGuardEnv shell_guard_env;

// The execute bits matter: login_shell is tested below to pass over a $SHELL that cannot be
// executed.
void write_script(const fs::path& p, const std::string& body) {
    test::write_file(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
}

// Prints its arguments and folder, then answers every line until "exit".
const char* kFakeShell =
    "echo \"fake-shell args:$* pwd:$(pwd)\"\n"
    "while IFS= read -r line; do\n"
    "  [ \"$line\" = exit ] && exit 0\n"
    "  echo \"got:$line\"\n"
    "done\n";

// Polls up to 1000 times, 20 ms apart, so a process gets about 20 seconds to go. The final check
// decides the answer, whether the loop ended early or ran out.
bool gone_soon(pid_t pid) {
    for (int i = 0; i < 1000 && test::process_alive(pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !test::process_alive(pid);
}

// write_shell takes its data as an array of byte numbers, so "x\n" becomes [120,10]. Going through
// unsigned char keeps bytes above 127 from turning negative.
Json bytes_of(const std::string& s) {
    Json arr = Json::array();
    for (unsigned char c : s) arr.push_back(c);
    return arr;
}

// Notes the exit code instead of ending the process, which would take the test run with it.
class RecordingExitHost final : public HostServices {
public:
    void exit_app(int code) override { exits.push_back(code); }
    std::vector<int> exits;
};

class ShellCommands : public ::testing::Test {
protected:
    ShellCommands() : shell_var_("SHELL", (tmp_.path() / "fake-shell").string()) {
        write_script(tmp_.path() / "fake-shell", kFakeShell);
        f_.core().emitter.attach(events_);
    }
    // The shells are ended here, in the destructor body, because the runtime and the shell map
    // belong to f_ and are still alive at this point. Detaching the emitter first keeps the
    // teardown out of events_.
    ~ShellCommands() override {
        f_.core().emitter.attach(nullptr);
        end_all_shells_blocking(f_.core().ctx.runtime, f_.core().ctx.state.shells);
    }

    // ASSERT macros cannot be used in a function that returns a value, so a failed spawn is
    // recorded as a failure and answered with an empty id. The caller goes on with that empty id
    // unless it checks.
    std::string spawn(Json args = Json::object()) {
        auto r = f_.call("spawn_shell", std::move(args));
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
        return r.ok() ? r->at("shell_id").get<std::string>() : std::string();
    }
    // The output of one shell only.
    bool wait_output(const std::string& id, const std::string& needle) {
        // A terminal may deliver one line in several pieces, such as "got:he" and "llo", so the
        // pieces of this shell are joined before the search. The payload carries the shell's id
        // under "agent_id".
        return events_->wait_until([&](const std::vector<test::Emitted>& evs) {
            std::string all;
            for (const auto& e : evs)
                if (e.event == "shell-output" && e.payload.at("agent_id") == id)
                    all += e.payload.at("data").get<std::string>();
            return all.find(needle) != std::string::npos;
        });
    }
    // Read this before ending a shell: once its entry has left the map the answer is nullopt, as
    // it is for an entry without a child pid.
    std::optional<pid_t> pid_of(const std::string& id) {
        auto shells = test::await(f_.core().runtime, f_.core().state.shells.lock());
        auto it = shells->find(id);
        if (it == shells->end() || !it->second->pty.child_pid) return std::nullopt;
        return static_cast<pid_t>(*it->second->pty.child_pid);
    }
    std::size_t shell_count() { return test::await(f_.core().runtime, f_.core().state.shells.lock())->size(); }

    // Members are built in this order: shell_var_ takes its path from tmp_, so tmp_ must stay
    // above it. They are destroyed in reverse, so the folder with the script outlives f_.
    test::TempDir tmp_;
    test::CoreFixture f_;
    test::EnvVar shell_var_;
    std::shared_ptr<RecordingEmitter> events_ = std::make_shared<RecordingEmitter>();
};

TEST_F(ShellCommands, RunsTheLoginShellInTheHomeFolderAndTakesInput) {
    const std::string id = spawn();
    ASSERT_EQ(id.size(), 36u);
    // The spawn names no folder, so the shell must start in the fixture's home, and "-l" is the
    // argument that makes it a login shell.
    ASSERT_TRUE(wait_output(id, "fake-shell args:-l pwd:" + f_.home().path().string()));

    // The newline is needed: the fake shell reads whole lines and echoes nothing until one is
    // complete.
    auto w = f_.call("write_shell", Json{{"shellId", id}, {"data", bytes_of("hello\n")}});
    ASSERT_TRUE(w.ok()) << w.error();
    EXPECT_TRUE(wait_output(id, "got:hello"));
    // The pane size reaches the terminal.
    ASSERT_TRUE(f_.call("resize_shell", Json{{"shellId", id}, {"cols", 91}, {"rows", 17}}).ok());
    // A second exchange shows that the shell still reads and answers after the resize.
    ASSERT_TRUE(f_.call("write_shell", Json{{"shellId", id}, {"data", bytes_of("x\n")}}).ok());
    EXPECT_TRUE(wait_output(id, "got:x"));
    // The shell's output is buffered under its id like an agent's.
    EXPECT_NE(f_.core().registry->tail(id).find("got:hello"), std::string::npos);
}

TEST_F(ShellCommands, StartsInTheGivenFolder) {
    // The space in the name checks that the folder reaches the shell as one piece.
    const fs::path dir = tmp_.path() / "work dir";
    fs::create_directories(dir);
    const std::string id = spawn(Json{{"cwd", dir.string()}});
    EXPECT_TRUE(wait_output(id, "pwd:" + dir.string()));
}

TEST_F(ShellCommands, TwoShellsAreTwoSessions) {
    const std::string a = spawn(), b = spawn();
    EXPECT_NE(a, b);
    EXPECT_EQ(shell_count(), 2u);
    ASSERT_TRUE(f_.call("write_shell", Json{{"shellId", b}, {"data", bytes_of("only-b\n")}}).ok());
    // Both waits come before the scan below. Without them, the text could be absent from a's
    // output merely because nothing had arrived yet.
    ASSERT_TRUE(wait_output(b, "got:only-b"));
    ASSERT_TRUE(wait_output(a, "fake-shell"));
    for (const auto& p : events_->payloads("shell-output")) {
        if (p.at("agent_id") == a) {
            EXPECT_EQ(p.at("data").get<std::string>().find("got:only-b"), std::string::npos);
        }
    }
}

// The selection names an agent that is not this shell. The shell's output must still be sent, and
// spawning must not move the selection.
TEST_F(ShellCommands, OutputIsStreamedWhileAnAgentIsSelected) {
    f_.core().registry->set_selected("some-agent");
    const std::string id = spawn();
    EXPECT_TRUE(wait_output(id, "fake-shell"));
    EXPECT_EQ(f_.core().registry->selected(), std::optional<std::string>("some-agent"));
}

TEST_F(ShellCommands, MissingFolderFailsAndRegistersNothing) {
    const std::string missing = (tmp_.path() / "nope").string();
    auto r = f_.call("spawn_shell", Json{{"cwd", missing}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Invalid path: " + missing);
    // A spawn that fails must not leave an entry behind in the shell map.
    EXPECT_EQ(shell_count(), 0u);
}

TEST_F(ShellCommands, UnknownIdsAreRefused) {
    const struct {
        const char* cmd;
        Json args;
    } cases[] = {
        {"write_shell", Json{{"shellId", "ghost"}, {"data", bytes_of("x")}}},
        {"resize_shell", Json{{"shellId", "ghost"}, {"cols", 80}, {"rows", 24}}},
        {"kill_shell", Json{{"shellId", "ghost"}}},
    };
    for (const auto& c : cases) {
        auto r = f_.call(c.cmd, c.args);
        ASSERT_FALSE(r.ok()) << c.cmd;
        EXPECT_EQ(r.error(), "Shell not found: ghost") << c.cmd;
    }
}

TEST_F(ShellCommands, BytesOutsideAByteAreArgumentErrors) {
    const std::string id = spawn();
    // 104 fits in a byte and 256 is one past the largest value, 255. One bad element refuses the
    // whole write, and the error has to name the argument.
    auto r = f_.call("write_shell", Json{{"shellId", id}, {"data", Json::array({104, 256})}});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("data"), std::string::npos) << r.error();
}

TEST_F(ShellCommands, KillEndsTheProcessAndForgetsTheShell) {
    const std::string id = spawn();
    ASSERT_TRUE(wait_output(id, "fake-shell"));
    // Taken before the kill, which removes the entry that holds the pid.
    const auto pid = pid_of(id);
    ASSERT_TRUE(pid);
    auto r = f_.call("kill_shell", Json{{"shellId", id}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(gone_soon(*pid));
    EXPECT_EQ(shell_count(), 0u);
    // Killed on request: no "shell-exited".
    EXPECT_TRUE(events_->payloads("shell-exited").empty());
    // A second kill gets the same answer as an id that never existed.
    auto again = f_.call("kill_shell", Json{{"shellId", id}});
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "Shell not found: " + id);
}

// Checks that a full input queue holds up only its own shell. One shell never reads, its writes
// pile up until some stay unanswered, and meanwhile another shell must still echo and the kill
// must still go through.
TEST_F(ShellCommands, AShellThatStopsReadingBlocksNeitherOtherShellsNorItsKill) {
    // Raw mode, so the terminal holds back input instead of dropping it, and nothing reads.
    write_script(tmp_.path() / "fake-shell", "stty raw -echo\necho stuck\nexec sleep 1000\n");
    const std::string stuck = spawn();
    ASSERT_TRUE(wait_output(stuck, "stuck"));
    // $SHELL names a path, so replacing the file changes what the next spawn runs, while the
    // variable stays as it is.
    write_script(tmp_.path() / "fake-shell", kFakeShell);
    const std::string other = spawn();
    ASSERT_TRUE(wait_output(other, "fake-shell"));

    // More input than the terminal and the 64-chunk queue can hold: later writes wait for room.
    const Json chunk = bytes_of(std::string(4096, 'x'));
    // 200 writes of 4096 bytes are 819,200 bytes. If a write takes one place in the queue, 136
    // writes more than its 64 places are sent, with the terminal's own buffer taking some of them.
    constexpr int kWrites = 200;
    // Shared with the callbacks, so the counter stays valid for an answer that comes after a
    // failed assertion has left the test body.
    auto answered = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < kWrites; ++i) {
        Request req{"write_shell", Json{{"shellId", stuck}, {"data", chunk}},
                    [answered](CommandResult) { answered->fetch_add(1); }};
        // Sent through the dispatcher directly because f_.call returns the result and so has to
        // wait for it; the first write without room would stop the test here.
        ASSERT_TRUE(f_.core().dispatcher.invoke(std::move(req)));
    }
    // Until the answers stop coming: the rest wait for room.
    for (int last = -1; answered->load() != last;) {
        // Starting from -1 forces at least one round. The loop ends once the count has stayed the
        // same for 300 ms.
        last = answered->load();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // Some writes must still be waiting here, or the final count would say nothing about what the
    // kill does to them.
    ASSERT_LT(answered->load(), kWrites);

    auto w = f_.call("write_shell", Json{{"shellId", other}, {"data", bytes_of("still here\n")}});
    ASSERT_TRUE(w.ok()) << w.error();
    EXPECT_TRUE(wait_output(other, "got:still here"));
    ASSERT_TRUE(f_.call("kill_shell", Json{{"shellId", stuck}}).ok());
    // The kill closes the queue: every waiting write is answered.
    for (int i = 0; i < 1000 && answered->load() < kWrites; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Counts answers of either kind: the callback ignores the result, so a write may end in
    // success or in an error, but it must end.
    EXPECT_EQ(answered->load(), kWrites);
}

TEST_F(ShellCommands, ExitTypedByTheUserReportsTheEndAndKeepsTheSession) {
    const std::string id = spawn();
    ASSERT_TRUE(wait_output(id, "fake-shell"));
    ASSERT_TRUE(f_.call("write_shell", Json{{"shellId", id}, {"data", bytes_of("exit\n")}}).ok());
    ASSERT_TRUE(events_->wait_for_event("shell-exited"));
    const Json info = events_->payloads("shell-exited").at(0);
    EXPECT_EQ(info.at("id"), id);
    EXPECT_EQ(info.at("name"), "Shell");
    EXPECT_EQ(info.at("agent_type"), "ClaudeCode");
    // A shell that ends by itself stays in the map, unlike a killed one, and kill_shell is what
    // removes it.
    EXPECT_EQ(shell_count(), 1u);
    EXPECT_TRUE(f_.call("kill_shell", Json{{"shellId", id}}).ok());
}

TEST_F(ShellCommands, ExitAppEndsEveryShellThenAsksTheHostToExit) {
    RecordingExitHost host;
    f_.core().ctx.host = &host;
    const std::string a = spawn(), b = spawn();
    ASSERT_TRUE(wait_output(a, "fake-shell"));
    ASSERT_TRUE(wait_output(b, "fake-shell"));
    // Both pids are read first, since exit_app empties the map.
    const auto pa = pid_of(a), pb = pid_of(b);
    ASSERT_TRUE(pa && pb);
    auto r = f_.call("exit_app");
    // Cleared before the assertions that follow, as host is a local of this test and a failing
    // ASSERT returns at once.
    f_.core().ctx.host = nullptr;
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->is_null());
    // One entry with code 0 means that the host was asked to exit exactly once.
    EXPECT_EQ(host.exits, std::vector<int>{0});
    EXPECT_EQ(shell_count(), 0u);
    EXPECT_TRUE(gone_soon(*pa));
    EXPECT_TRUE(gone_soon(*pb));
}

TEST_F(ShellCommands, ExitAppWithoutShellsExitsAtOnce) {
    RecordingExitHost host;
    f_.core().ctx.host = &host;
    auto r = f_.call("exit_app");
    f_.core().ctx.host = nullptr;
    ASSERT_TRUE(r.ok());
    // With no shell to end, the host must still be asked, once and with code 0.
    EXPECT_EQ(host.exits, std::vector<int>{0});
}

TEST_F(ShellCommands, WslFolderRunsALoginBashThroughWsl) {
    test::TempDir bin;
    fs::copy_file(fs::path(VORN_FAKES_DIR) / "wsl.exe", bin.path() / "wsl.exe");
    const fs::path argv = bin.path() / "argv";
    // The folder with the fake wsl.exe goes in front, so a search through PATH finds it before any
    // other.
    test::EnvVar path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
    test::EnvVar record("VORN_FAKE_WSL_ARGV", argv.string());
    const std::string id = spawn(Json{{"cwd", "\\\\wsl$\\Ubuntu\\home\\user"}});
    ASSERT_FALSE(id.empty());
    // The last run is the shell's own (the first one woke the distribution).
    std::string seen;
    for (int i = 0; i < 1000; ++i) {
        seen = test::read_file(argv);
        // The spawn may answer before the shell's own run has been recorded, so the file is read
        // again until "--cd" appears, for about 20 seconds at most.
        if (seen.find("--cd") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // rfind with position 0 can match only at the start, so this checks a prefix, with one
    // argument per line. The text after -lc is left open except for the exec checked next.
    EXPECT_EQ(seen.rfind("-d\nUbuntu\n--cd\n/home/user\n--\nbash\n-lc\n", 0), 0u) << seen;
    EXPECT_NE(seen.find("exec bash '-li'"), std::string::npos) << seen;
}

TEST_F(ShellCommands, WslDistributionThatDoesNotStartFailsTheSpawn) {
    test::TempDir bin;
    fs::copy_file(fs::path(VORN_FAKES_DIR) / "wsl.exe", bin.path() / "wsl.exe");
    test::EnvVar path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
    test::EnvVar code("VORN_FAKE_WSL_EXIT", "1");
    test::EnvVar err("VORN_FAKE_WSL_STDERR", "no such distro");
    auto r = f_.call("spawn_shell", Json{{"cwd", "\\\\wsl$\\Nope\\home"}});
    ASSERT_FALSE(r.ok());
    // What wsl.exe wrote to its error stream must reach the caller, and the failed spawn must
    // leave no shell registered.
    EXPECT_NE(r.error().find("no such distro"), std::string::npos) << r.error();
    EXPECT_EQ(shell_count(), 0u);
}

TEST(LoginShell, TakesShellOnlyWhenItIsAProgram) {
    test::TempDir tmp;
    const fs::path good = tmp.path() / "myshell";
    write_script(good, "exit 0\n");
    const fs::path not_exec = tmp.path() / "plain";
    test::write_file(not_exec, "x");
    {
        test::EnvVar v("SHELL", good.string());
        const auto s = login_shell();
        EXPECT_EQ(s.program, good.string());
        EXPECT_EQ(s.args, std::vector<std::string>{"-l"});
    }
    // Unset, empty, missing or not executable: the account's shell or /bin/bash, never
    // the broken value.
    for (std::optional<std::string> value : {std::optional<std::string>{}, std::optional<std::string>(""),
                                             std::optional<std::string>((tmp.path() / "missing").string()),
                                             std::optional<std::string>(not_exec.string())}) {
        test::EnvVar v("SHELL", value);
        const auto s = login_shell();
        // An unset variable has no value to compare with, so "<unset>" stands in for it. For the
        // empty string, this line itself demands a non-empty program.
        EXPECT_NE(s.program, value.value_or("<unset>"));
        EXPECT_FALSE(s.program.empty());
        // The fallback has to pass the same test that the broken value failed: it must be
        // executable.
        EXPECT_EQ(::access(s.program.c_str(), X_OK), 0) << s.program;
        EXPECT_EQ(s.args, std::vector<std::string>{"-l"});
    }
}

}  // namespace
}  // namespace vorn
