/*
 * Runs real programs through `run_process` and checks what comes back: output, exit code or
 * signal, time limit, environment, descriptors and start failures. Most tests build a small shell
 * script with `sh` and run it with `must_run`, which turns a failed start into a test failure; the
 * start-failure test calls the runner directly to inspect the error. Other tests cover the lookup
 * of a program on PATH and the asynchronous variant. Several depend on Linux features such as
 * `/proc` and pidfds, and on common tools such as `cat` and `head`.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/child_env.hpp"
#include "platform/process.hpp"
#include "support/fixtures.hpp"

namespace vorn {
namespace {

using test::EnvVar;
using test::TempDir;
namespace fs = std::filesystem;

// The script is a single argument to `sh -c`, so its quotes, pipes and `$` are read by the shell
// and not by the runner.
ProcessSpec sh(std::string script) {
    ProcessSpec spec;
    spec.program = "sh";
    spec.args = {"-c", std::move(script)};
    return spec;
}

// After a failed start the test goes on with an empty output, so the checks that follow may fail
// too; the first reported failure holds the cause.
ProcessOutput must_run(const ProcessSpec& spec) {
    auto r = run_process(spec);
    if (!r) ADD_FAILURE() << "run_process failed: " << r.error().message();
    return r ? std::move(r).value() : ProcessOutput{};
}

// Waits (bounded) for an arbitrary process to end; true when it is gone.
bool process_ends(pid_t pid) {
    // A pidfd also works for a process that is not our child, such as a grandchild, which
    // `waitpid` cannot wait for. ESRCH means that it was already gone.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    pollfd p{fd, POLLIN, 0};
    // The descriptor becomes readable when the process ends. After 10 seconds poll returns 0,
    // which counts as still running.
    const int ready = ::poll(&p, 1, 10000);
    ::close(fd);
    return ready == 1;
}

void make_executable(const fs::path& p, const std::string& content) {
    test::write_file(p, content);
    fs::permissions(p, fs::perms::owner_all);
}

TEST(Process, SeparatesOutputsAndReportsExitCode) {
    // Each stream gets its own text and the exit code is not zero, so swapped streams or a lost
    // code would show.
    const auto out = must_run(sh("printf 'to out'; printf 'to err' >&2; exit 3"));
    EXPECT_EQ(out.out, "to out");
    EXPECT_EQ(out.err, "to err");
    EXPECT_EQ(out.exit_code, 3);
    EXPECT_FALSE(out.success());
    EXPECT_FALSE(out.timed_out);
}

TEST(Process, ReportsTheSignalThatEndedTheProgram) {
    // The shell kills itself, so there is no exit code at all: the signal is reported in its own
    // field and not as 128 plus its number.
    const auto out = must_run(sh("kill -TERM $$"));
    EXPECT_EQ(out.exit_code, std::nullopt);
    EXPECT_EQ(out.term_signal, SIGTERM);
    EXPECT_FALSE(out.success());
}

TEST(Process, WorkingFolderAndEnvironmentOnTopOfTheInheritedOne) {
    TempDir dir;
    EnvVar inherited("VORN_TEST_INHERITED", "kept");
    EnvVar replaced("VORN_TEST_REPLACED", "old");
    auto spec = sh("pwd; printf '%s|%s|%s' \"$VORN_TEST_INHERITED\" \"$VORN_TEST_REPLACED\" \"$VORN_TEST_NEW\"");
    spec.cwd = dir.path();
    // A name given twice takes its last value, so VORN_TEST_NEW arrives as "second". Names not
    // listed keep the inherited value.
    spec.env = {{"VORN_TEST_REPLACED", "new"}, {"VORN_TEST_NEW", "first"}, {"VORN_TEST_NEW", "second"}};
    const auto out = must_run(spec);
    EXPECT_EQ(out.out, dir.path().string() + "\nkept|new|second");
}

TEST(Process, WhatTheProgramSetsForItselfIsNotInheritedWhatTheUserSetIs) {
    // Makes sure that the variable is unset, so the default below really takes effect.
    EnvVar ours("VORN_TEST_OWN_DEFAULT", std::nullopt);
    EnvVar users("VORN_TEST_USER_SET", "from-user");
    platform::set_own_default("VORN_TEST_OWN_DEFAULT", "ours");
    platform::set_own_default("VORN_TEST_USER_SET", "ours");
    // This process and what it loads see both, the user's value unchanged.
    ASSERT_NE(std::getenv("VORN_TEST_OWN_DEFAULT"), nullptr);
    EXPECT_STREQ(std::getenv("VORN_TEST_OWN_DEFAULT"), "ours");
    EXPECT_STREQ(std::getenv("VORN_TEST_USER_SET"), "from-user");
    // `${NAME-unset}` prints "unset" only if the variable is absent, so an empty value handed down
    // would not pass as missing.
    const auto out = must_run(sh("printf '%s|%s' \"${VORN_TEST_OWN_DEFAULT-unset}\" \"${VORN_TEST_USER_SET-unset}\""));
    EXPECT_EQ(out.out, "unset|from-user");
}

TEST(Process, StdinIsDevNullUnlessInputIsGiven) {
    EXPECT_EQ(must_run(sh("readlink /proc/self/fd/0")).out, "/dev/null\n");

    auto spec = sh("cat; echo; echo done");
    spec.input = "line one\nline two";
    // The input has no final newline; the first `echo` ends its last line, and "done" shows that
    // `cat` reached the end of its input.
    EXPECT_EQ(must_run(spec).out, "line one\nline two\ndone\n");

    // Empty input ends at once: `cat` prints nothing, and the two `echo` calls give an empty line
    // and "done".
    spec.input = "";
    EXPECT_EQ(must_run(spec).out, "\ndone\n");
}

TEST(Process, NoOtherDescriptorIsInherited) {
    const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    // Being 3 or higher, it cannot be mistaken for one of the standard streams, which the child
    // does have.
    ASSERT_GE(leaked, 3);
    const auto out = must_run(sh("ls /proc/$$/fd"));
    ::close(leaked);
    // With a newline on both sides only a whole line can match: a search for 3 does not hit 13.
    // The added first newline covers the first entry.
    std::string listed = "\n" + out.out;
    EXPECT_EQ(listed.find("\n" + std::to_string(leaked) + "\n"), std::string::npos) << out.out;
    // Finding stderr proves that the listing worked, so the missing number above is not just the
    // result of empty output.
    EXPECT_NE(listed.find("\n2\n"), std::string::npos) << out.out;
}

TEST(Process, LargeInputAndOutputAtOnceDoNotDeadlock) {
    // cat echoes while it reads: a runner that wrote all input before reading would block
    // on a full stdin pipe while cat blocks on a full stdout pipe.
    std::string input;
    for (int i = 0; input.size() < 4u * 1024 * 1024; ++i) input += "line " + std::to_string(i) + "\n";
    ProcessSpec spec;
    spec.program = "cat";
    spec.input = input;
    const auto out = must_run(spec);
    EXPECT_TRUE(out.success());
    // Zero means that the whole input could be written.
    EXPECT_EQ(out.input_error, 0);
    EXPECT_EQ(out.out.size(), input.size());
    // Compared as a boolean so that a mismatch does not print megabytes of text.
    EXPECT_TRUE(out.out == input);
}

TEST(Process, OutputTakenAsItArrivesComesWholeAndInOrderWhileErrorsStayKept) {
    // Large enough to arrive in many reads, with stderr written between them.
    std::string input;
    for (int i = 0; input.size() < 2u * 1024 * 1024; ++i) input += "line " + std::to_string(i) + "\n";
    ProcessSpec spec = sh("cat; printf 'to err' >&2");
    spec.input = input;
    std::string taken;
    int pieces = 0;
    spec.on_output = [&](std::string_view piece) {
        // The end of the output must not be announced by an empty piece.
        EXPECT_FALSE(piece.empty());
        taken.append(piece);
        ++pieces;
    };
    const auto out = must_run(spec);
    EXPECT_TRUE(out.success());
    EXPECT_TRUE(taken == input);
    // More than one call shows that output is handed over while it arrives, not once at the end.
    EXPECT_GT(pieces, 1);
    // With a callback set, stdout goes only there and is not collected a second time; stderr is
    // still collected.
    EXPECT_TRUE(out.out.empty());
    EXPECT_EQ(out.err, "to err");
}

TEST(Process, AProgramThatStopsReadingGivesEpipeNotACrash) {
    // SIGPIPE keeps its default here, so an unguarded write would kill the test binary.
    ASSERT_NE(::signal(SIGPIPE, SIG_DFL), SIG_ERR);
    ProcessSpec spec;
    spec.program = "head";
    spec.args = {"-c", "3"};
    // Far more than a pipe holds, so much of it is still unwritten when `head` exits after three
    // bytes.
    spec.input = std::string(8u * 1024 * 1024, 'x');
    const auto out = must_run(spec);
    EXPECT_EQ(out.out, "xxx");
    EXPECT_TRUE(out.success());
    // The broken pipe is reported beside the result and does not turn the run into a failure,
    // since `head` itself ended well.
    EXPECT_EQ(out.input_error, EPIPE);
    // A SIGPIPE that was blocked during the write and left pending would strike as soon as it was
    // unblocked.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "SIGPIPE left pending";
}

TEST(Process, TimeLimitKillsTheWholeGroup) {
    // The grandchild drops our pipes, so only the group kill can end it.
    auto spec = sh("sleep 300 </dev/null >/dev/null 2>&1 & echo $!; wait");
    // The script prints the grandchild's number before it waits, so the number is normally out
    // well before the 300 ms are up.
    spec.time_limit = std::chrono::milliseconds(300);
    const auto out = must_run(spec);
    EXPECT_TRUE(out.timed_out);
    EXPECT_EQ(out.exit_code, std::nullopt);
    EXPECT_EQ(out.term_signal, SIGKILL);
    // Output from before the kill is kept. `stoi` stops at the newline after the number.
    const pid_t grandchild = std::stoi(out.out);
    ASSERT_GT(grandchild, 1);
    EXPECT_TRUE(process_ends(grandchild)) << "grandchild " << grandchild << " survived";
}

TEST(Process, ProgramEndingWithinTheLimitIsNotTimedOut) {
    auto spec = sh("echo quick");
    // A generous limit, so that a slow machine does not make the test fail.
    spec.time_limit = std::chrono::seconds(60);
    const auto out = must_run(spec);
    EXPECT_FALSE(out.timed_out);
    EXPECT_EQ(out.out, "quick\n");
    EXPECT_EQ(out.exit_code, 0);
}

TEST(Process, ADescendantHoldingThePipesDoesNotHoldTheCaller) {
    // The program ends at once; its background child keeps stdout open for 300 s.
    const auto out = must_run(sh("sleep 300 & echo $!; echo bye"));
    // The result is the program's own exit, although its stdout has not reached end of file.
    EXPECT_EQ(out.exit_code, 0);
    const pid_t background = std::stoi(out.out);
    // What was written before the exit is still delivered, even though the pipe stays open.
    EXPECT_NE(out.out.find("bye\n"), std::string::npos);
    ::kill(background, SIGKILL);
}

TEST(Process, NotFoundIsDistinctFromOtherStartFailures) {
    TempDir dir;
    // The file exists, but the kernel answers ENOENT because its interpreter does not. The error
    // number alone would make this look like a missing program.
    make_executable(dir / "bin/bad-interpreter", "#!/nonexistent/interpreter\n");
    test::write_file(dir / "bin/not-executable", "#!/bin/sh\n");
    fs::permissions(dir / "bin/not-executable", fs::perms::owner_read | fs::perms::owner_write);
    // The system folders stay on PATH so that `true` is found and only its working folder is at
    // fault.
    EnvVar path("PATH", (dir / "bin").string() + ":/usr/bin:/bin");

    struct Case {
        std::string program;
        fs::path cwd;
        // Needed beside the error number: ENOENT appears below both with NotFound and with Start.
        ProcessFailure failure;
        int errnum;
    };
    const Case cases[] = {
        {"vorn-no-such-program", {}, ProcessFailure::NotFound, ENOENT},
        {"/nonexistent/program", {}, ProcessFailure::NotFound, ENOENT},
        // Not executable: skipped on PATH like the shell does.
        {"not-executable", {}, ProcessFailure::NotFound, ENOENT},
        // Named by path it is found, but cannot start.
        {(dir / "bin/not-executable").string(), {}, ProcessFailure::Start, EACCES},
        // The program exists; the missing working folder is a start failure, not "not found".
        {"true", dir / "missing", ProcessFailure::Start, ENOENT},
        {"bad-interpreter", {}, ProcessFailure::Start, ENOENT},
    };
    for (const auto& c : cases) {
        ProcessSpec spec;
        spec.program = c.program;
        spec.cwd = c.cwd;
        auto r = run_process(spec);
        ASSERT_FALSE(r.ok()) << c.program;
        EXPECT_EQ(r.error().failure, c.failure) << c.program;
        EXPECT_EQ(r.error().errnum, c.errnum) << c.program;
    }
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ((ProcessError{ProcessFailure::NotFound, ENOENT}.message()), "No such file or directory");
}

TEST(Process, LookupUsesThePathThatTheSpecSets) {
    TempDir dir;
    make_executable(dir / "bin/vorn-only-here", "#!/bin/sh\necho found\n");
    ProcessSpec spec;
    spec.program = "vorn-only-here";
    // The folder is only on the PATH given to the child, so a lookup on this process's own PATH
    // would not find the program.
    spec.env = {{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"}};
    EXPECT_EQ(must_run(spec).out, "found\n");
}

TEST(Process, ResolveOnPath) {
    TempDir dir;
    make_executable(dir / "a/tool", "#!/bin/sh\n");
    make_executable(dir / "b/tool", "#!/bin/sh\n");
    test::write_file(dir / "c/tool", "not executable");
    fs::create_directories(dir / "d/tool");  // a folder is not a program

    const std::string a = (dir / "a").string(), b = (dir / "b").string(), c = (dir / "c").string(),
                      d = (dir / "d").string();
    // Both folders hold the tool, and the earlier entry wins.
    EXPECT_EQ(resolve_on_path("tool", a + ":" + b), dir / "a/tool");
    // The file without execute permission, the empty entry and the folder named `tool` are all
    // passed over before `b` matches.
    EXPECT_EQ(resolve_on_path("tool", c + "::" + d + ":" + b), dir / "b/tool");
    EXPECT_EQ(resolve_on_path("tool", c + ":" + d), std::nullopt);
    EXPECT_EQ(resolve_on_path("tool", ""), std::nullopt);
    // The name contains a slash, so it is not looked up on PATH, although `a/tool` does exist
    // under this folder.
    EXPECT_EQ(resolve_on_path("a/tool", dir.path().string()), std::nullopt);
    {
        // A relative entry names a folder relative to wherever a program runs: never searched.
        EnvVar path("PATH", "a");
        // From here the entry `a` would lead to a real program, so finding nothing shows that it
        // was skipped and not merely absent.
        test::WorkingFolder cwd(dir.path());
        EXPECT_EQ(resolve_on_path("tool"), std::nullopt);
        // Both `a` and `./b` are skipped; the match comes from the absolute entry at the end.
        EXPECT_EQ(resolve_on_path("tool", "a:./b:" + b), dir / "b/tool");
    }
}

TEST(Process, AsyncRunResumesOnTheCallersExecutor) {
    Runtime rt(1, 2);
    // The coroutine uses `rt` through the closure's capture, so the closure has to outlive it;
    // keeping it in a named variable ensures that.
    auto task = [&rt]() -> Task<std::pair<ProcessResult, bool>> {
        ProcessSpec spec = sh("printf async");
        auto r = co_await run_process_async(rt.blocking(), std::move(spec));
        // Evaluated after the await, so it tells which thread the coroutine resumed on: it must be
        // one running the io context, not one that did the blocking work.
        co_return std::pair{std::move(r), rt.io().get_executor().running_in_this_thread()};
    };
    auto [result, on_io] = test::await(rt, task());
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->out, "async");
    EXPECT_TRUE(on_io);
}

}  // namespace
}  // namespace vorn
