/*
 * Runs the git runner functions against a real repository and checks what they make of git's exit
 * code, stdout and stderr. run_git and the stdin runner turn a failed git into a classified error
 * and trim stdout; run_git_output returns the outcome as a value, and run_git_raw does so with
 * untouched bytes. Shell aliases produce chosen output, while other tests provoke real failures. A
 * missing git, a missing folder and unread input are reported by the runner itself.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "git_ops/git.hpp"
#include "support/fixtures.hpp"

namespace vorn {
namespace {

using test::must;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

class GitRunner : public testing::Test {
protected:
    void SetUp() override { repo_ = test::make_repo(dir_ / "repo"); }

    AppResult<std::string> git(GitArgs args) { return test::await(rt_, run_git(rt_, repo_, std::move(args))); }
    AppResult<GitOutput> output(GitArgs args) { return test::await(rt_, run_git_output(rt_, repo_, std::move(args))); }

    // A git alias that runs a shell snippet: real git, with output we choose.
    static GitArgs alias(const std::string& script) { return {"-c", "alias.t=!" + script, "t"}; }

    TempDir dir_;
    fs::path repo_;
    Runtime rt_{1, 2};
};

TEST_F(GitRunner, ReturnsTrimmedStdout) {
    auto r = git({"rev-parse", "--abbrev-ref", "HEAD"});
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, "main");
}

TEST_F(GitRunner, PathsAreNotQuotedAndOutputIsDecodedLeniently) {
    write_file(repo_ / "s\xC3\xBC\xC3\x9F.txt", "x\n");
    write_file(repo_ / "bad\xFF.txt", "x\n");
    auto r = git({"ls-files", "--others"});
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // By default git would quote the non-ASCII name with octal escapes; here it has to arrive as
    // plain UTF-8. The byte FF isn't valid UTF-8 and becomes U+FFFD, the three bytes EF BF BD.
    EXPECT_EQ(*r, "bad\xEF\xBF\xBD.txt\ns\xC3\xBC\xC3\x9F.txt");
}

TEST_F(GitRunner, RunsWithCLocaleNoPromptAndNoStdin) {
    // Both variables are set to something other than what is expected, so "C" and "0" can only
    // come from the runner. The alias's shell inherits git's environment and stdin, which is how
    // the snippet can show them.
    test::EnvVar lang("LC_ALL", "de_DE.UTF-8");
    test::EnvVar prompt("GIT_TERMINAL_PROMPT", "1");
    auto r = git(alias("printf '%s|%s|' \"$LC_ALL\" \"$GIT_TERMINAL_PROMPT\"; readlink /proc/self/fd/0"));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, "C|0|/dev/null");
}

TEST_F(GitRunner, StderrOfASuccessfulRunIsIgnored) {
    auto r = git(alias("echo '  out  '; echo 'warning: something' >&2"));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, "out");
}

TEST_F(GitRunner, NonZeroExitWithEmptyStderr) {
    write_file(repo_ / "README.md", "changed\n");
    // diff --quiet exits with 1 on a difference and prints nothing, so the classifier gets an
    // empty text.
    auto r = git({"diff", "--quiet"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), err::GitCommandFailed("Git error: "));
    EXPECT_EQ(r.error().to_string(), "Git command failed: Git error: ");
}

TEST_F(GitRunner, ClassifiedErrorKeepsStderrUntrimmed) {
    auto r = git(alias("echo '  error: No such remote  ' >&2; exit 2"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), err::NoRemote("  error: No such remote  \n"));
}

TEST_F(GitRunner, OutputRunnerNeverClassifiesAndTrimsBoth) {
    struct Case {
        std::string script;
        GitOutput expected;
    };
    // Trimming takes only the ends: the newline inside "a\nb" stays. The exit code shows up only
    // as success, so exits 3 and 128 both give false in an ok result, even with a text that
    // run_git would turn into NotGitRepo.
    const Case cases[] = {
        {"printf ' \\n out \\n'; printf '\\n err \\n' >&2; exit 3", {"out", "err", false}},
        {"printf 'fatal: not a git repository\\n' >&2; exit 128", {"", "fatal: not a git repository", false}},
        {"printf 'a\\nb\\n'; printf 'warn\\n' >&2", {"a\nb", "warn", true}},
    };
    for (const auto& c : cases) {
        auto r = output(alias(c.script));
        ASSERT_TRUE(r.ok()) << c.script << ": " << r.error().to_string();
        EXPECT_EQ(r->stdout, c.expected.stdout) << c.script;
        EXPECT_EQ(r->stderr, c.expected.stderr) << c.script;
        EXPECT_EQ(r->success, c.expected.success) << c.script;
    }
}

TEST_F(GitRunner, OutputRunnerWithARealFailure) {
    auto r = output({"ls-files", "--error-unmatch", "README.md", "nosuch"});
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_FALSE(r->success);
    EXPECT_EQ(r->stdout, "README.md");
    EXPECT_EQ(r->stderr,
              "error: pathspec 'nosuch' did not match any file(s) known to git\nDid you forget to 'git add'?");
}

TEST_F(GitRunner, EnvPairsReachGitInOrderAfterTheFixedOnes) {
    // VORN_A is given twice and the later value has to win: "three", not "one two".
    EnvPairs env = {{"VORN_A", "one two"}, {"GIT_TERMINAL_PROMPT", "0"}, {"VORN_A", "three"}};
    GitArgs args = alias("printf '%s|%s' \"$VORN_A\" \"$GIT_TERMINAL_PROMPT\"");
    auto r = test::await(rt_, run_git_with_env(rt_, repo_, args, env));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_TRUE(r->success);
    EXPECT_EQ(r->stdout, "three|0");
}

TEST_F(GitRunner, RawRunnerKeepsBothOutputsAsBytes) {
    using namespace std::string_literals;
    // The leading space would be lost by trimming and the byte FF by decoding, so these names show
    // that neither happens.
    write_file(repo_ / " lead.txt", "x\n");
    write_file(repo_ / "bad\xFF.txt", "x\n");
    GitArgs list = {"ls-files", "-z", "--others"};
    auto listed = test::await(rt_, run_git_raw(rt_, repo_, list));
    ASSERT_TRUE(listed.ok()) << listed.error().to_string();
    // The s suffix keeps the whole literal; as a plain C string it would end at the first NUL. The
    // final NUL closes the last name and must not give split_nul an empty third entry.
    EXPECT_EQ(listed->out, " lead.txt\0bad\xFF.txt\0"s);
    EXPECT_EQ(split_nul(listed->out), (std::vector<std::string_view>{" lead.txt", "bad\xFF.txt"}));

    // A failing git is an outcome, not an error; the extra pairs come after the fixed ones.
    GitRawOptions options;
    options.env = {{"VORN_A", "one"}, {"LC_ALL", "POSIX"}};
    GitArgs failing = alias("printf ' %s|%s \\n' \"$VORN_A\" \"$LC_ALL\"; printf ' e \\n' >&2; exit 3");
    auto failed = test::await(rt_, run_git_raw(rt_, repo_, failing, options));
    ASSERT_TRUE(failed.ok()) << failed.error().to_string();
    EXPECT_EQ(failed->out, " one|POSIX \n");
    EXPECT_EQ(failed->err, " e \n");
    EXPECT_EQ(failed->exit_code, 3);
    EXPECT_FALSE(failed->timed_out);

    // PATH is emptied last because the runs above need to find git.
    test::EnvVar path("PATH", "");
    EXPECT_EQ(test::await(rt_, run_git_raw(rt_, repo_, list)).error(), err::BinaryNotFound("git not found in PATH"));
}

TEST_F(GitRunner, StdinRunnerCommitsALargeMessage) {
    std::string message = "Subject line\n\n";
    while (message.size() < 1536 * 1024) message += "Body line " + std::to_string(message.size()) + "\n";
    write_file(repo_ / "README.md", "changed\n");
    must({"git", "add", "README.md"}, repo_);
    auto r = test::await(rt_, run_git_with_stdin(rt_, repo_, {"commit", "-q", "-F", "-"}, message));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    const test::Cmd body = test::run_cmd({"git", "log", "-1", "--format=%B"}, repo_);
    EXPECT_EQ(body.out, message + "\n");
}

TEST_F(GitRunner, StdinRunnerReadsWhileWriting) {
    // hash-object answers each path as it reads it: 1 MiB of paths gives 4 MiB of answers,
    // which fills the stdout pipe long before stdin is written.
    std::string paths;
    std::size_t lines = 0;
    for (; paths.size() < 1024 * 1024; ++lines) paths += "README.md\n";
    auto r = test::await(rt_, run_git_with_stdin(rt_, repo_, {"hash-object", "--stdin-paths"}, paths));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    const std::string hash = must({"git", "hash-object", "README.md"}, repo_);
    std::string expected;
    // The runner trims the last newline, so only the gaps between hashes get one. The loop above
    // makes 104858 lines of 10 bytes each.
    for (std::size_t i = 0; i < lines; ++i) expected += hash + (i + 1 < lines ? "\n" : "");
    EXPECT_EQ(r->size(), expected.size());
    // Compared as a bool so that a mismatch doesn't print megabytes of hashes.
    EXPECT_TRUE(*r == expected);
}

TEST_F(GitRunner, StdinRunnerClassifiesAGitThatFailsBeforeReading) {
    fs::create_directories(dir_ / "plain");
    test::EnvVar ceiling("GIT_CEILING_DIRECTORIES", dir_.path().string());
    // Far more than a pipe holds, so the write breaks when git exits without reading. git's own
    // stderr has to win over that write error.
    const std::string big(4 * 1024 * 1024, 'm');
    auto r = test::await(rt_, run_git_with_stdin(rt_, dir_ / "plain", {"commit", "-F", "-"}, big));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::NotGitRepo) << r.error().debug();
}

TEST_F(GitRunner, StdinRunnerReportsInputThatWasNotTaken) {
    // Here the alias exits with 0 after taking only a little of the input, so there is no git
    // failure to report and the broken pipe becomes the error.
    GitArgs args = alias("head -c 1 >/dev/null");
    auto r = test::await(rt_, run_git_with_stdin(rt_, repo_, args, std::string(4 * 1024 * 1024, 'm')));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), err::GitCommandFailed("Failed to write to git stdin: Broken pipe"));
}

TEST_F(GitRunner, MissingGitAndOtherStartFailures) {
    const fs::path missing = dir_ / "missing";
    GitArgs args = {"status"};
    {
        // The inner block ends the empty PATH before the later checks, which need git. Within it,
        // run_git and run_git_in name the missing binary, while the other three runners report the
        // system's text as GitCommandFailed.
        test::EnvVar path("PATH", "");
        const auto not_found = err::BinaryNotFound("git not found in PATH");
        const auto failed = err::GitCommandFailed("Failed to run git: No such file or directory");
        EXPECT_EQ(test::await(rt_, run_git(rt_, repo_, args)).error(), not_found);
        EXPECT_EQ(test::await(rt_, run_git_in(rt_, repo_, args, std::nullopt)).error(), not_found);
        EXPECT_EQ(not_found.to_string(), "Agent binary not found: git not found in PATH");
        EXPECT_EQ(test::await(rt_, run_git_output(rt_, repo_, args)).error(), failed);
        EXPECT_EQ(test::await(rt_, run_git_with_env(rt_, repo_, args, EnvPairs())).error(), failed);
        EXPECT_EQ(test::await(rt_, run_git_with_stdin(rt_, repo_, args, "x")).error(), failed);
    }
    // git is there; the folder is not (a deleted worktree). That is what is said, not a git
    // that failed to run or is missing.
    const auto gone = err::WorktreeGone(missing.string());
    // Starting a process in a missing folder fails with the same "No such file or directory" as a
    // missing program, so the runner has to tell the two apart.
    EXPECT_EQ(test::await(rt_, run_git(rt_, missing, args)).error(), gone);
    EXPECT_EQ(test::await(rt_, run_git_output(rt_, missing, args)).error(), gone);
    EXPECT_EQ(gone.to_string(), "Worktree directory missing: " + missing.string());
}

TEST_F(GitRunner, ManyRunsAtOnceOnOneRepository) {
    GitArgs args = {"rev-parse", "HEAD"};
    // Spawned separately so they really overlap; optional because co_spawn needs a
    // default-constructible result.
    auto one = [this, args]() -> Task<std::optional<AppResult<std::string>>> {
        // The captures live in the lambda object, not in the coroutine, so that object has to
        // outlive every run it started.
        co_return co_await run_git(rt_, repo_, args);
    };
    std::vector<std::future<std::optional<AppResult<std::string>>>> runs;
    for (int i = 0; i < 8; ++i) runs.push_back(asio::co_spawn(rt_.executor(), one(), asio::use_future));
    const std::string head = must({"git", "rev-parse", "HEAD"}, repo_);
    for (auto& f : runs) {
        auto r = *f.get();
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_EQ(*r, head);
    }
}

}  // namespace
}  // namespace vorn
