/*
 * Runs real setup scripts in temporary folders and checks what comes back: exit code, the tails of
 * both outputs, the log file and the time limit. A script is written, found again to get its hash,
 * then run with the worktree as its directory. The runner compares the file with that hash first,
 * so a changed script is an error, whereas a script that fails is still an outcome.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <fstream>

#include "support/fixtures.hpp"
#include "worktree/hooks.hpp"

namespace vorn {
namespace {
namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

class HookRunner : public ::testing::Test {
protected:
    TempDir repo, wt;

    // Finding the script after writing it gives a spec whose hash fits the new bytes. A second
    // call overwrites the file, so a spec obtained earlier can no longer be run.
    HookSpec script(const std::string& body) {
        write_file(repo / ".vorn/post-worktree-setup.sh", body);
        auto spec = find_hook_script(repo.path());
        if (!spec) throw std::runtime_error("no hook");
        return *spec;
    }
    // For runs that must start: an error is thrown and fails the test. Tests that expect a refusal
    // call run_hook_script directly.
    HookRunOutcome run(const HookSpec& spec, std::uint64_t secs = 60) {
        auto r = run_hook_script(wt.path(), repo.path(), spec, secs);
        if (!r.ok()) throw std::runtime_error(r.error());
        return *r;
    }
};

TEST_F(HookRunner, OutputTailsLogAndExitCode) {
    struct Case {
        std::string body;
        std::optional<int> exit_code;
        std::string out_tail;
        std::string err_tail;
        std::string log;
    };
    // Line endings and a missing final newline are kept as printed. The log holds all of stdout
    // and then all of stderr, so o1, e1, o2 is logged as o1, o2, e1.
    const Case cases[] = {
        {"echo a; echo b; exit 3", 3, "a\nb\n", "", "a\nb\n"},
        {"echo oops >&2", 0, "", "oops\n", "oops\n"},
        {"printf 'x\\ny'", 0, "x\ny", "", "x\ny"},
        {"printf 'a\\r\\nb\\r\\n'", 0, "a\r\nb\r\n", "", "a\r\nb\r\n"},
        {"echo o1; echo e1 >&2; echo o2", 0, "o1\no2\n", "e1\n", "o1\no2\ne1\n"},
    };
    for (const auto& c : cases) {
        const auto outcome = run(script(c.body));
        EXPECT_EQ(outcome.exit_code, c.exit_code) << c.body;
        EXPECT_EQ(outcome.stdout_tail, c.out_tail) << c.body;
        EXPECT_EQ(outcome.stderr_tail, c.err_tail) << c.body;
        EXPECT_FALSE(outcome.timed_out);
        EXPECT_EQ(fs::path(outcome.log_path).parent_path(), wt / ".vorn/logs");
        EXPECT_EQ(read_file(outcome.log_path), c.log) << c.body;
    }
}

TEST_F(HookRunner, TailKeepsTheLast200LinesAndTheLogAll) {
    const auto outcome = run(script("for i in $(seq 1 250); do echo line$i; done"));
    std::string expected;
    // Of 250 lines the last 200 remain, and 250 - 200 + 1 = 51 is the first of them.
    for (int i = 51; i <= 250; ++i) expected += "line" + std::to_string(i) + "\n";
    EXPECT_EQ(outcome.stdout_tail, expected);
    EXPECT_EQ(read_file(outcome.log_path).rfind("line1\nline2\n", 0), 0u);
}

TEST_F(HookRunner, RunsInTheWorktreeWithItsEnvironmentAndNoInput) {
    // With nothing to read, cat ends at once and the last echo is reached; waiting for input would
    // run into the time limit.
    const auto outcome =
        run(script("echo \"$VORN_WORKTREE_PATH|$VORN_SOURCE_PATH|$VORN_HOOK_VERSION|$(pwd)\"; cat; echo end"));
    EXPECT_EQ(outcome.stdout_tail,
              wt.path().string() + "|" + repo.path().string() + "|1|" + wt.path().string() + "\nend\n");
}

TEST_F(HookRunner, RunsAtItsOwnPathOnlyWhileItHoldsTheConsentedBytes) {
    // The common way to reach files shipped beside the script.
    write_file(repo / ".vorn/seed.txt", "seeded\n");
    HookSpec spec = script("cp \"$(dirname \"$0\")\"/seed.txt \"$VORN_WORKTREE_PATH/seed.txt\"; echo \"$0\"\n");
    const auto outcome = run(spec);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_tail;
    EXPECT_EQ(outcome.stdout_tail, (repo / ".vorn/post-worktree-setup.sh").string() + "\n");
    EXPECT_EQ(read_file(wt / "seed.txt"), "seeded\n");

    // Changed after consent: nothing runs, neither the old bytes nor the new.
    write_file(repo / ".vorn/post-worktree-setup.sh", "echo swapped > \"$VORN_WORKTREE_PATH/swapped.txt\"\n");
    // The spec still carries the hash of the first script, which the new bytes do not match.
    auto refused = run_hook_script(wt.path(), repo.path(), spec, 60);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "hook script " + (repo / ".vorn/post-worktree-setup.sh").string() +
                                   " changed since it was consented to; it was not run");
    EXPECT_FALSE(fs::exists(wt / "swapped.txt"));
}

TEST_F(HookRunner, TimeLimitEndsTheScriptAndEveryChildOfIt) {
    const fs::path pidfile = wt / "child.pid";
    // A limit of 0 counts as one second.
    const auto outcome =
        run(script("(sleep 300; echo late) & echo $! > '" + pidfile.string() + "'; echo started; sleep 300"), 0);
    EXPECT_TRUE(outcome.timed_out);
    EXPECT_EQ(outcome.exit_code, std::nullopt);
    EXPECT_EQ(outcome.stdout_tail, "started\n");
    // This is the pid of the background subshell, which was still waiting for its own sleep when
    // the limit struck.
    const pid_t child = std::stoi(read_file(pidfile));
    // A killed process may take a moment to disappear, so this waits up to 100 times 50 ms, five
    // seconds in all.
    for (int i = 0; i < 100 && test::process_alive(child); ++i) ::usleep(50000);
    EXPECT_FALSE(test::process_alive(child));
}

TEST_F(HookRunner, ABackgroundChildHoldingTheOutputDoesNotHoldTheRun) {
    const fs::path pidfile = wt / "child.pid";
    // If the run waited for the child's copy of the pipes it would reach the limit.
    const auto outcome = run(script("sleep 300 & echo $! > '" + pidfile.string() + "'; echo done"), 100);
    const pid_t child = std::stoi(read_file(pidfile));
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.stdout_tail, "done\n");
    // The child may have outlived the run, and the test must not leave it behind.
    if (test::process_alive(child)) ::kill(child, SIGKILL);
}

// The worktree went away (its agent removed) before the user's answer came: the script never
// runs, and the folder is not made again for it.
TEST_F(HookRunner, AWorktreeThatIsGoneRunsNothing) {
    // The marker lies in the repository, not the worktree, so a run would be noticed even with the
    // worktree gone.
    const fs::path ran = repo / "ran";
    const auto spec = script("touch '" + ran.string() + "'");
    const fs::path gone = wt / "removed-worktree";
    auto r = run_hook_script(gone, repo.path(), spec, 5);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("does not exist"), std::string::npos) << r.error();
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_FALSE(fs::exists(ran));
}

TEST_F(HookRunner, AMissingInterpreterIsAStartError) {
    write_file(repo / ".vorn/post-worktree-setup.ps1", "Write-Host hi");
    auto spec = find_hook_script(repo.path());
    ASSERT_TRUE(spec);
    // The search path names a folder that does not exist, so no interpreter can be found and the
    // system's own error text is returned.
    test::EnvVar path("PATH", (repo / "empty-bin").string());
    auto r = run_hook_script(wt.path(), repo.path(), *spec, 5);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::generic_category().message(ENOENT));
}

}  // namespace
}  // namespace vorn
