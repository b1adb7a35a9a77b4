#include <gtest/gtest.h>

#include "app/core.hpp"
#include "commands/git_repo.hpp"
#include "git_ops/repo.hpp"
#include "support/core_fixture.hpp"
#include "support/fixtures.hpp"

namespace vorn {
namespace {
namespace fs = std::filesystem;
using test::await;
using test::EnvVar;
using test::must;
using test::TempDir;

class RepoFacts : public ::testing::Test {
protected:
    Runtime rt{2, 2};
    TempDir dir;
    fs::path repo = test::make_repo(dir / "repo");
    std::string head() { return must({"git", "rev-parse", "HEAD"}, repo); }
};

TEST_F(RepoFacts, DefaultRemotePrefersOriginElseTheFirstListed) {
    auto none = await(rt, default_remote(rt, repo));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), err::NoRemote("No remote configured for this repository"));
    must({"git", "remote", "add", "upstream", "/u"}, repo);
    must({"git", "remote", "add", "fork", "/f"}, repo);
    EXPECT_EQ(await(rt, default_remote(rt, repo)).value(), "fork");  // git lists remotes sorted
    must({"git", "remote", "add", "origin", "/o"}, repo);
    EXPECT_EQ(await(rt, default_remote(rt, repo)).value(), "origin");
}

TEST_F(RepoFacts, DefaultBranchFromTheRemoteHeadOrTheCandidates) {
    // No remote: local candidates in order.
    must({"git", "branch", "-m", "main", "trunk"}, repo);
    EXPECT_EQ(await(rt, default_branch(rt, repo)), "trunk");
    EXPECT_EQ(await(rt, detect_default_branch(rt, repo, std::nullopt)), "trunk");

    // A remote without HEAD whose only branch is develop: only main and master are tried there.
    must({"git", "remote", "add", "origin", "/nowhere"}, repo);
    must({"git", "update-ref", "refs/remotes/origin/develop", head()}, repo);
    EXPECT_EQ(await(rt, default_branch(rt, repo)), "main");

    must({"git", "update-ref", "refs/remotes/origin/master", head()}, repo);
    EXPECT_EQ(await(rt, default_branch(rt, repo)), "master");

    must({"git", "update-ref", "refs/remotes/origin/release/2.0", head()}, repo);
    must({"git", "symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/release/2.0"}, repo);
    EXPECT_EQ(await(rt, default_branch(rt, repo)), "release/2.0");
    EXPECT_EQ(await(rt, detect_default_branch(rt, repo, std::nullopt)), "release/2.0");

    TempDir plain;
    EXPECT_EQ(await(rt, default_branch(rt, plain.path())), "main");
}

TEST(Conflicts, PorcelainPairsMapToConflictTypes) {
    const std::string status =
        "AA both.txt\nAU au.txt\nUA ua.txt\nUD ud.txt\nDU du.txt\nUU uu.txt\nDD dd.txt\nXU xu.txt\nUX ux.txt\n"
        "?? new.txt\n M changed.txt\nUU\n";
    const std::vector<ConflictInfo> expected = {
        {"both.txt", ConflictType::BothModified}, {"au.txt", ConflictType::AddedByBoth},  {"ua.txt", ConflictType::AddedByBoth},
        {"ud.txt", ConflictType::DeletedByThem},  {"du.txt", ConflictType::DeletedByUs},  {"uu.txt", ConflictType::BothModified},
        {"xu.txt", ConflictType::BothModified},   {"ux.txt", ConflictType::BothModified},
    };
    EXPECT_EQ(parse_conflicts(status), expected);
}

TEST_F(RepoFacts, ListConflictsAfterARealMergeAndOutsideARepository) {
    must({"git", "checkout", "-q", "-b", "side"}, repo);
    test::write_file(repo / "README.md", "side\n");
    must({"git", "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qam", "side"}, repo);
    must({"git", "checkout", "-q", "main"}, repo);
    test::write_file(repo / "README.md", "main\n");
    must({"git", "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qam", "main"}, repo);
    test::run_cmd({"git", "merge", "side"}, repo);
    EXPECT_EQ(await(rt, list_conflicts(rt, repo)), (std::vector<ConflictInfo>{{"README.md", ConflictType::BothModified}}));
    TempDir plain;
    EXPECT_TRUE(await(rt, list_conflicts(rt, plain.path())).empty());
}

TEST(CommitHash, LengthAndHexDigits) {
    const std::pair<std::string, bool> cases[] = {{"abcd", true},           {std::string(40, 'F'), true}, {"abc", false},
                                                  {std::string(41, 'a'), false}, {"abcg", false},   {"", false}};
    for (const auto& [text, ok] : cases) {
        auto r = validate_commit_hash(text);
        EXPECT_EQ(r.ok(), ok) << text;
        if (!ok) {
            EXPECT_EQ(r.error(), err::InvalidPath("Invalid commit hash: " + text));
        }
    }
}

TEST(RepoCommands, CheckAndInitAndDefaultBranch) {
    test::CoreFixture f;
    Context& ctx = f.core().ctx;
    TempDir dir;
    const fs::path folder = dir / "new";
    fs::create_directories(folder);
    const Json args = {{"path", folder.string()}};

    EXPECT_EQ(await(ctx.runtime, commands::check_git_repo(ctx, args)).value(), Json(false));
    must({"git", "init", "-q"}, folder);
    EXPECT_EQ(await(ctx.runtime, commands::check_git_repo(ctx, args)).value(), Json(false));  // no commit yet

    EnvVar no_global("GIT_CONFIG_GLOBAL", "/dev/null");
    EXPECT_EQ(await(ctx.runtime, commands::init_git_repo(ctx, args)).value(), Json(nullptr));
    EXPECT_EQ(await(ctx.runtime, commands::check_git_repo(ctx, args)).value(), Json(true));
    EXPECT_EQ(must({"git", "log", "--format=%an|%s"}, folder), "Vorn|Initial commit");
    EXPECT_EQ(await(ctx.runtime, commands::init_git_repo(ctx, args)).value(), Json(nullptr));
    EXPECT_EQ(must({"git", "rev-list", "--count", "HEAD"}, folder), "2");

    const std::string branch = must({"git", "rev-parse", "--abbrev-ref", "HEAD"}, folder);
    EXPECT_EQ(await(ctx.runtime, commands::get_default_branch(ctx, Json{{"workspacePath", folder.string()}})).value(),
              Json(branch == "master" ? "master" : "main"));

    auto missing = await(ctx.runtime, commands::check_git_repo(ctx, Json::object()));
    EXPECT_FALSE(missing.ok());
}

// The program's working folder is a repository here, as when it is started from a terminal
// inside one; a folder text that is empty or relative must not reach it.
TEST(RepoCommands, EmptyOrRelativeFoldersAreRefusedWithoutTouchingTheWorkingFolder) {
    test::CoreFixture f;
    Context& ctx = f.core().ctx;
    TempDir cwd;
    must({"git", "init", "-q"}, cwd.path());
    {
        test::WorkingFolder inside(cwd.path());
        for (const char* text : {"", ".", "sub", "./sub/.."}) {
            const Json args = {{"path", text}};
            auto init = await(ctx.runtime, commands::init_git_repo(ctx, args));
            ASSERT_FALSE(init.ok()) << text;
            EXPECT_NE(init.error().find("Not an absolute folder"), std::string::npos) << init.error();
            EXPECT_EQ(await(ctx.runtime, commands::check_git_repo(ctx, args)).value(), Json(false)) << text;
        }
    }
    // Still a repository without a commit, and nothing else was made.
    EXPECT_NE(test::run_cmd({"git", "rev-parse", "--verify", "-q", "HEAD"}, cwd.path()).exit_code, 0);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(cwd.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{".git"});
}

TEST(RepoCommands, WslFoldersAskGitInsideTheDistribution) {
    test::CoreFixture f;
    Context& ctx = f.core().ctx;
    TempDir dir;
    EnvVar path("PATH", std::string(VORN_FAKES_DIR) + ":" + std::getenv("PATH"));
    EnvVar argv("VORN_FAKE_WSL_ARGV", (dir / "argv").string());
    const Json args = {{"path", "\\\\wsl$\\Ubuntu\\home\\me\\proj"}};
    {
        EnvVar code("VORN_FAKE_WSL_EXIT", "0");
        EXPECT_EQ(await(ctx.runtime, commands::check_git_repo(ctx, args)).value(), Json(true));
    }
    EXPECT_EQ(test::read_file(dir / "argv"), "-d\nUbuntu\n--cd\n/home/me/proj\n--\ngit\n-c\ncore.quotePath=false\nrev-parse\nHEAD\n");
    {
        EnvVar code("VORN_FAKE_WSL_EXIT", "128");
        EXPECT_EQ(await(ctx.runtime, commands::check_git_repo(ctx, args)).value(), Json(false));
    }
    EXPECT_EQ(await(ctx.runtime, commands::check_git_repo(ctx, Json{{"path", "\\\\wsl$\\"}})).value(), Json(false));
}

}  // namespace
}  // namespace vorn
