/*
 * Runs the git runners on WSL folders against a fake wsl.exe and checks the command line they
 * build, the output they return and the errors they report. The fixture puts the fake first on
 * PATH and names a file where it records its arguments; each test awaits a runner and then reads
 * that file back. Environment variables set inside a test steer the fake's exit code, its output
 * and whether it really runs the command. The record file outlives a single call, so tests that
 * loop over calls delete it before each one.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "git_ops/git.hpp"
#include "support/fixtures.hpp"

namespace vorn {
namespace {

using test::EnvVar;
using test::TempDir;
namespace fs = std::filesystem;

// Puts the fake wsl.exe (and nothing else new) in front of PATH.
class GitWsl : public testing::Test {
protected:
    // The folder and link are made before PATH points at them. The variables sit in optionals
    // because their values need dir_, and so that a test can drop the PATH change early.
    void SetUp() override {
        fs::create_directories(dir_ / "bin");
        fs::create_symlink(fs::path(VORN_FAKES_DIR) / "wsl.exe", dir_ / "bin/wsl.exe");
        path_.emplace("PATH", (dir_ / "bin").string() + ":" + old_path());
        argv_file_.emplace("VORN_FAKE_WSL_ARGV", (dir_ / "argv").string());
    }

    // Read before path_ replaces the variable. An unset PATH gets a usual default, since a null
    // pointer can't become a std::string.
    static std::string old_path() {
        const char* p = std::getenv("PATH");
        return p ? p : "/usr/bin:/bin";
    }

    // The arguments wsl.exe was started with, one per line as the fake recorded them.
    std::vector<std::string> recorded_argv() {
        // Split at line ends, so an argument that itself holds a line break would show up as two.
        std::vector<std::string> out;
        std::istringstream in(test::read_file(dir_ / "argv"));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // True once any call has started the fake since the file was last removed, so remove it first
    // when asking about one call.
    bool wsl_ran() { return fs::exists(dir_ / "argv"); }

    template <class T>
    T await(Task<T> task) {
        return test::await(rt_, std::move(task));
    }

    // Destroyed in reverse order: the variables go first, then the runtime, and the folder they
    // all refer to last.
    TempDir dir_;
    Runtime rt_{1, 2};
    std::optional<EnvVar> path_;
    std::optional<EnvVar> argv_file_;
};

using Argv = std::vector<std::string>;
// Expected to split into the distribution Ubuntu and the Linux folder /home/me/repo, with the
// backslashes turned round.
const std::string kUbuntuRepo = R"(\\wsl$\Ubuntu\home\me\repo)";

TEST_F(GitWsl, CommandLines) {
    // The runners take different parameters; wrapping each call in a function of the runtime lets
    // one loop drive them all.
    struct Case {
        const char* name;
        std::function<Task<AppResult<std::string>>(Runtime&)> run;
        Argv argv;
    };
    GitArgs status = {"status", "--porcelain"};
    const Case cases[] = {
        {"run_git on a \\\\wsl$ folder",
         [&](Runtime& rt) { return run_git(rt, kUbuntuRepo, status); },
         {"-d", "Ubuntu", "--cd", "/home/me/repo", "--", "git", "-c", "core.quotePath=false", "status", "--porcelain"}},
        {"run_git on a //wsl.localhost folder",
         [&](Runtime& rt) { return run_git(rt, "//wsl.localhost/Debian-12/srv/My App", status); },
         {"-d", "Debian-12", "--cd", "/srv/My App", "--", "git", "-c", "core.quotePath=false", "status",
          "--porcelain"}},
        {"run_git_in: a native folder takes the context's Linux path",
         [&](Runtime& rt) {
             // Nothing of /home/native may appear in the expected arguments: both distribution and
             // folder come from the context.
             return run_git_in(rt, "/home/native", status, WslPath{"Ubuntu", "/home/ctx"});
         },
         {"-d", "Ubuntu", "--cd", "/home/ctx", "--", "git", "-c", "core.quotePath=false", "status", "--porcelain"}},
        {"run_git_in: a WSL folder keeps its Linux path but takes the context's distribution",
         [&](Runtime& rt) {
             // Here only Ubuntu is taken from the context: Other is dropped, \home\p becomes
             // /home/p and /home/ctx goes unused.
             return run_git_in(rt, R"(\\wsl$\Other\home\p)", status, WslPath{"Ubuntu", "/home/ctx"});
         },
         {"-d", "Ubuntu", "--cd", "/home/p", "--", "git", "-c", "core.quotePath=false", "status", "--porcelain"}},
        {"run_git_in without a context is run_git",
         [&](Runtime& rt) { return run_git_in(rt, kUbuntuRepo, status, std::nullopt); },
         {"-d", "Ubuntu", "--cd", "/home/me/repo", "--", "git", "-c", "core.quotePath=false", "status", "--porcelain"}},
        {"run_git_wsl",
         [&](Runtime& rt) { return run_git_wsl(rt, "Arch", "/w", status); },
         {"-d", "Arch", "--cd", "/w", "--", "git", "-c", "core.quotePath=false", "status", "--porcelain"}},
        {"run_git_with_stdin",
         [&](Runtime& rt) {
             return run_git_with_stdin(rt, kUbuntuRepo, GitArgs{"commit", "-F", "-"}, "msg");
         },
         {"-d", "Ubuntu", "--cd", "/home/me/repo", "--", "git", "-c", "core.quotePath=false", "commit", "-F", "-"}},
    };
    for (const auto& c : cases) {
        // Without this, a runner that never started wsl.exe could pass on the arguments of the
        // case before.
        fs::remove(dir_ / "argv");
        auto r = await(c.run(rt_));
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().to_string();
        EXPECT_EQ(*r, "fake wsl output") << c.name;
        EXPECT_EQ(recorded_argv(), c.argv) << c.name;
    }
}

TEST_F(GitWsl, OutputRunnersAndTheEnvForm) {
    GitArgs args = {"ls-remote", "--heads", "origin", "feature"};
    auto out = await(run_git_output(rt_, kUbuntuRepo, args));
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    EXPECT_EQ(recorded_argv(), (Argv{"-d", "Ubuntu", "--cd", "/home/me/repo", "--", "git", "-c", "core.quotePath=false",
                                     "ls-remote", "--heads", "origin", "feature"}));
    EXPECT_EQ(out->stdout, "fake wsl output");
    EXPECT_TRUE(out->success);

    // Pairs in order, NAME=VALUE without quoting, even with a blank in the value.
    EnvPairs env = {{"GIT_TERMINAL_PROMPT", "0"}, {"VORN_NOTE", "a b"}};
    // The first record is not removed, so the exact comparison below also needs the fake to
    // replace its file on each start.
    auto with_env = await(run_git_with_env(rt_, kUbuntuRepo, args, env));
    ASSERT_TRUE(with_env.ok()) << with_env.error().to_string();
    // The pairs become arguments of an env command after "--", so they are set on the Linux side,
    // and "a b" stays within one argument.
    EXPECT_EQ(recorded_argv(),
              (Argv{"-d", "Ubuntu", "--cd", "/home/me/repo", "--", "env", "GIT_TERMINAL_PROMPT=0", "VORN_NOTE=a b",
                    "git", "-c", "core.quotePath=false", "ls-remote", "--heads", "origin", "feature"}));
}

TEST_F(GitWsl, StdinReachesWsl) {
    EnvVar stdin_file("VORN_FAKE_WSL_STDIN", (dir_ / "stdin").string());
    // Grows in steps of 5 bytes from 9 to 524289, far beyond what a Linux pipe holds by default,
    // so the runner has to keep feeding the child while it reads.
    std::string message = "subject\n\n";
    while (message.size() < 512 * 1024) message += "body\n";
    auto r = await(run_git_with_stdin(rt_, kUbuntuRepo, GitArgs{"commit", "-F", "-"}, message));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // Compared as a bool, so a mismatch doesn't print half a megabyte of text.
    EXPECT_TRUE(test::read_file(dir_ / "stdin") == message);
}

TEST_F(GitWsl, RealGitBehindTheFakeWsl) {
    // The fake runs the command inside --cd like the real one: the Linux folder is real here.
    const fs::path repo = test::make_repo(dir_ / "repo");
    EnvVar run("VORN_FAKE_WSL_RUN", "1");
    auto r = await(run_git_wsl(rt_, "Ubuntu", repo.string(), GitArgs{"rev-parse", "--abbrev-ref", "HEAD"}));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // Git ends this line with a newline; the runner returns it without.
    EXPECT_EQ(*r, "main");
    // An unknown revision: git's own message has to come back through wsl.exe and be classified.
    auto bad = await(run_git_wsl(rt_, "Ubuntu", repo.string(), GitArgs{"log", "nosuch"}));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind(), ErrorKind::BranchNotFound) << bad.error().debug();
}

// The same failure seen two ways: run_git turns it into an error, while run_git_output succeeds
// and leaves the exit status and stderr to the caller.
TEST_F(GitWsl, FailingWslIsClassifiedOrReported) {
    EnvVar code("VORN_FAKE_WSL_EXIT", "1");
    EnvVar text("VORN_FAKE_WSL_STDERR", "fatal: not a git repository (or any parent)\n");
    EnvVar out("VORN_FAKE_WSL_STDOUT", "");
    GitArgs args = {"status"};
    auto classified = await(run_git(rt_, kUbuntuRepo, args));
    ASSERT_FALSE(classified.ok());
    // The error keeps stderr as it came, with the final newline; the output form below has it
    // trimmed.
    EXPECT_EQ(classified.error(), err::NotGitRepo("fatal: not a git repository (or any parent)\n"));

    auto reported = await(run_git_output(rt_, kUbuntuRepo, args));
    ASSERT_TRUE(reported.ok()) << reported.error().to_string();
    EXPECT_FALSE(reported->success);
    EXPECT_EQ(reported->stderr, "fatal: not a git repository (or any parent)");
    EXPECT_EQ(reported->stdout, "");
}

// The three folders lack, in turn, a path after the distribution, a distribution name, and a name
// without a blank.
TEST_F(GitWsl, AnUnparseableWslFolderRunsNatively) {
    // No folder after the distribution: not a WSL folder for the runners, so it is taken as a
    // native folder, and a relative one, which git is never run in.
    for (const std::string folder : {R"(\\wsl$\Ubuntu)", R"(\\wsl$\\home)", R"(\\wsl$\Bad Name\x)"}) {
        fs::remove(dir_ / "argv");
        GitArgs args = {"status"};
        auto r = await(run_git(rt_, folder, args));
        ASSERT_FALSE(r.ok()) << folder;
        // The folder is quoted as given, with its backslashes not doubled.
        EXPECT_EQ(r.error(), err::GitCommandFailed("Not an absolute folder: \"" + folder + "\"")) << folder;
        EXPECT_FALSE(wsl_ran()) << folder;
    }
}

TEST_F(GitWsl, WslNotInstalled) {
    // The test relies on the machine's own PATH having no wsl.exe.
    path_.reset();  // back to a PATH without the fake
    const AppError missing = AppError::wsl_not_installed();
    GitArgs args = {"status"};
    EXPECT_EQ(await(run_git(rt_, kUbuntuRepo, args)).error(), missing);
    // A native folder needs wsl.exe too once a WSL context is given.
    EXPECT_EQ(await(run_git_in(rt_, "/x", args, WslPath{"Ubuntu", "/home"})).error(), missing);
    EXPECT_EQ(await(run_git_wsl(rt_, "Ubuntu", "/home", args)).error(), missing);
    EXPECT_EQ(await(run_git_output(rt_, kUbuntuRepo, args)).error(), missing);
    EXPECT_EQ(await(run_git_with_env(rt_, kUbuntuRepo, args, EnvPairs{{"A", "1"}})).error(), missing);
    EXPECT_EQ(await(run_git_with_stdin(rt_, kUbuntuRepo, args, "in")).error(), missing);
    EXPECT_EQ(missing.to_string(), "WSL2 is not installed");
}

TEST_F(GitWsl, WslThatCannotStart) {
    // Present and executable, but its interpreter is missing: a start failure, not "not installed".
    fs::remove(dir_ / "bin/wsl.exe");
    // The link had to be removed first: writing through it would overwrite the shared fake that
    // the other tests use.
    test::write_file(dir_ / "bin/wsl.exe", "#!/nonexistent/interpreter\n");
    fs::permissions(dir_ / "bin/wsl.exe", fs::perms::owner_all);
    // Linux reports a missing interpreter with the same text as a missing program, so the text
    // alone can't tell this case from the one above.
    const AppError failed = err::GitCommandFailed("Failed to run git via WSL: No such file or directory");
    GitArgs args = {"status"};
    EXPECT_EQ(await(run_git(rt_, kUbuntuRepo, args)).error(), failed);
    EXPECT_EQ(await(run_git_output(rt_, kUbuntuRepo, args)).error(), failed);
}

}  // namespace
}  // namespace vorn
