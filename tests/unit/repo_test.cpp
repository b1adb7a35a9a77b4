/*
 * Runs the repository helpers and commands against real git repositories in temporary folders, and
 * checks their answers on remotes, default branches, conflicts, commit hashes and the first
 * commit. Setup calls git directly, so the expected state does not come from the code under test.
 * Command tests await a task on the context's runtime and compare its JSON value; the WSL test
 * puts a fake program on PATH instead of needing a distribution. Environment variables and the
 * working folder are changed through scoped objects, so the place of their declaration decides
 * which calls see the change.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "app/dispatcher.hpp"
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
    // Must stay below dir, because members are initialised in the order they are declared and this
    // one uses dir's path.
    fs::path repo = test::make_repo(dir / "repo");
    std::string head() { return must({"git", "rev-parse", "HEAD"}, repo); }
};

TEST_F(RepoFacts, DefaultRemotePrefersOriginElseTheFirstListed) {
    auto none = await(rt, default_remote(rt, repo));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), err::NoRemote("No remote configured for this repository"));
    // Adding a remote only writes configuration, so these paths need not exist. The name added
    // second sorts first, which tells listing order apart from order of creation.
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
    // Writes the remote-tracking ref by hand, as a fetch would leave it, so no reachable remote is
    // needed. The answer is then main although neither side has such a branch: once a remote
    // exists, the local trunk is no longer considered.
    must({"git", "update-ref", "refs/remotes/origin/develop", head()}, repo);
    EXPECT_EQ(await(rt, default_branch(rt, repo)), "main");

    must({"git", "update-ref", "refs/remotes/origin/master", head()}, repo);
    EXPECT_EQ(await(rt, default_branch(rt, repo)), "master");

    must({"git", "update-ref", "refs/remotes/origin/release/2.0", head()}, repo);
    must({"git", "symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/release/2.0"}, repo);
    // The remote's HEAD wins over the master ref that is still there. Only the
    // refs/remotes/origin/ part may be removed; keeping just the text after the last slash would
    // give 2.0.
    EXPECT_EQ(await(rt, default_branch(rt, repo)), "release/2.0");
    EXPECT_EQ(await(rt, detect_default_branch(rt, repo, std::nullopt)), "release/2.0");

    // A folder that is no repository still gets an answer, because default_branch has no error to
    // return.
    TempDir plain;
    EXPECT_EQ(await(rt, default_branch(rt, plain.path())), "main");
}

TEST(Conflicts, PorcelainPairsMapToConflictTypes) {
    // The first letter is our side and the second theirs, so UD means deleted by them and DU
    // deleted by us. Other pairs containing a U, such as XU, count as modified by both. Untracked
    // and plainly modified files are skipped, and so is the last line, which has a pair but no
    // path.
    const std::string status =
        "AA both.txt\nAU au.txt\nUA ua.txt\nUD ud.txt\nDU du.txt\nUU uu.txt\nDD dd.txt\nXU xu.txt\nUX ux.txt\n"
        "?? new.txt\n M changed.txt\nUU\n";
    const std::vector<ConflictInfo> expected = {
        {"both.txt", ConflictType::AddedByBoth}, {"au.txt", ConflictType::AddedByUs},
        {"ua.txt", ConflictType::AddedByThem},   {"ud.txt", ConflictType::DeletedByThem},
        {"du.txt", ConflictType::DeletedByUs},   {"uu.txt", ConflictType::BothModified},
        {"dd.txt", ConflictType::BothDeleted},   {"xu.txt", ConflictType::BothModified},
        {"ux.txt", ConflictType::BothModified},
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
    // A merge that stops on a conflict exits with a non-zero status, which is the wanted outcome
    // here, so it goes through run_cmd and its result is ignored.
    test::run_cmd({"git", "merge", "side"}, repo);
    EXPECT_EQ(await(rt, list_conflicts(rt, repo)),
              (std::vector<ConflictInfo>{{"README.md", ConflictType::BothModified}}));
    TempDir plain;
    EXPECT_TRUE(await(rt, list_conflicts(rt, plain.path())).empty());
}

// A file renamed one way on each side: git reports the old name as deleted by both and
// each new name as added by one side only.
TEST_F(RepoFacts, RenameRenameConflictListsEveryUnmergedPathAsGitNamesIt) {
    test::write_file(repo / "a.txt", "one\ntwo\nthree\n");
    must({"git", "add", "a.txt"}, repo);
    // The file has to be committed before the branches part. Git can only see two renames of one
    // file if both sides share it as an ancestor, and the unchanged content makes the match
    // certain.
    must({"git", "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "a"}, repo);
    must({"git", "checkout", "-q", "-b", "side"}, repo);
    must({"git", "mv", "a.txt", "c.txt"}, repo);
    must({"git", "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "to c"}, repo);
    must({"git", "checkout", "-q", "main"}, repo);
    must({"git", "mv", "a.txt", "b.txt"}, repo);
    must({"git", "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "to b"}, repo);
    test::run_cmd({"git", "merge", "side"}, repo);
    auto listed = await(rt, list_conflicts(rt, repo));
    // Sorted so that the test checks which paths are listed and how, without fixing the order they
    // come in.
    std::sort(listed.begin(), listed.end(), [](const auto& x, const auto& y) { return x.file_path < y.file_path; });
    EXPECT_EQ(listed, (std::vector<ConflictInfo>{{"a.txt", ConflictType::BothDeleted},
                                                 {"b.txt", ConflictType::AddedByUs},
                                                 {"c.txt", ConflictType::AddedByThem}}));
}

TEST(CommitHash, LengthAndHexDigits) {
    // The accepted range is 4 to 40 hex digits of either case. Lengths 3 and 41 sit just outside
    // it, and abcg has an allowed length but one letter that is not hex.
    const std::pair<std::string, bool> cases[] = {{"abcd", true},  {std::string(40, 'F'), true},
                                                  {"abc", false},  {std::string(41, 'a'), false},
                                                  {"abcg", false}, {"", false}};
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

    EXPECT_EQ(await(ctx.runtime, commands::check_git_repo(ctx, command_args("check_git_repo", args))).value(),
              Json(false));
    must({"git", "init", "-q"}, folder);
    EXPECT_EQ(await(ctx.runtime, commands::check_git_repo(ctx, command_args("check_git_repo", args))).value(),
              Json(false));  // no commit yet

    // Hides the user's global git settings, including any name and email, so the commit must bring
    // its own author; the log check below expects Vorn.
    EnvVar no_global("GIT_CONFIG_GLOBAL", "/dev/null");
    EXPECT_EQ(await(ctx.runtime, commands::init_git_repo(ctx, command_args("init_git_repo", args))).value(),
              Json(nullptr));
    EXPECT_EQ(await(ctx.runtime, commands::check_git_repo(ctx, command_args("check_git_repo", args))).value(),
              Json(true));
    EXPECT_EQ(must({"git", "log", "--format=%an|%s"}, folder), "Vorn|Initial commit");
    // A repository with a commit is left as it is.
    EXPECT_EQ(await(ctx.runtime, commands::init_git_repo(ctx, command_args("init_git_repo", args))).value(),
              Json(nullptr));
    EXPECT_EQ(must({"git", "rev-list", "--count", "HEAD"}, folder), "1");

    // The branch name comes from whatever git init chose in this environment, so the expected
    // answer is worked out from it and not fixed.
    const std::string branch = must({"git", "rev-parse", "--abbrev-ref", "HEAD"}, folder);
    EXPECT_EQ(await(ctx.runtime, commands::get_default_branch(
                                     ctx, command_args("get_default_branch", Json{{"workspacePath", folder.string()}})))
                  .value(),
              Json(branch == "master" ? "master" : "main"));

    auto missing = await(ctx.runtime, commands::check_git_repo(ctx, command_args("check_git_repo", Json::object())));
    EXPECT_FALSE(missing.ok());
}

// The initial commit holds nothing of the index, is made only where there is no commit,
// and leaves what the user staged staged.
TEST(RepoCommands, InitialCommitIsEmptyAndOnlyWhereThereIsNoCommit) {
    test::CoreFixture f;
    Context& ctx = f.core().ctx;
    EnvVar no_global("GIT_CONFIG_GLOBAL", "/dev/null");
    struct Case {
        const char* name;
        bool init_first, with_commit, staged;
    };
    // The flags build up the state before the command runs. The first two cases must end with a
    // new empty commit; the third already has one and must keep its HEAD, log and index untouched.
    const Case cases[] = {
        {"plain folder", false, false, false},
        {"repository with staged files and no commit", true, false, true},
        {"repository with commits and staged files", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path folder = dir / "proj";
        fs::create_directories(folder);
        std::string head_before;
        if (c.init_first) must({"git", "init", "-q"}, folder);
        if (c.with_commit) {
            test::write_file(folder / "README.md", "mine\n");
            must({"git", "add", "README.md"}, folder);
            must({"git", "-c", "user.name=Me", "-c", "user.email=me@x", "commit", "-qm", "my start"}, folder);
            head_before = must({"git", "rev-parse", "HEAD"}, folder);
        }
        if (c.staged) {
            test::write_file(folder / ".env", "SECRET=1\n");
            test::write_file(folder / "src.c", "int x;\n");
            must({"git", "add", ".env", "src.c"}, folder);
        }
        // Lists each index entry with its mode and object id, so a change in content would show as
        // well as a change in names. A plain folder has no index yet and must still have an empty
        // one afterwards.
        const std::string index_before = c.init_first ? must({"git", "ls-files", "-s"}, folder) : "";
        const Json args = {{"path", folder.string()}};
        EXPECT_EQ(await(ctx.runtime, commands::init_git_repo(ctx, command_args("init_git_repo", args))).value(),
                  Json(nullptr));
        EXPECT_EQ(must({"git", "ls-files", "-s"}, folder), index_before);
        if (c.with_commit) {
            EXPECT_EQ(must({"git", "rev-parse", "HEAD"}, folder), head_before);
            EXPECT_EQ(must({"git", "log", "--format=%s"}, folder), "my start");
            continue;
        }
        // The last field lists parent hashes. Nothing after the final bar means that this is a
        // root commit.
        EXPECT_EQ(must({"git", "log", "--format=%an|%s|%P"}, folder), "Vorn|Initial commit|");
        EXPECT_EQ(must({"git", "ls-tree", "-r", "--name-only", "HEAD"}, folder), "");
        if (c.staged) {
            // Against the empty commit both files still show as staged additions. Had the commit
            // taken in the index, the status would be empty and .env would be part of history.
            EXPECT_EQ(must({"git", "status", "--porcelain"}, folder), "A  .env\nA  src.c");
        }
        EXPECT_EQ(must({"git", "reflog", "-1", "--format=%gs"}, folder), "commit (initial): Initial commit");
    }
}

// The program's working folder is a repository here, as when it is started from a terminal
// inside one; a folder text that is empty or relative must not reach it.
TEST(RepoCommands, EmptyOrRelativeFoldersAreRefusedWithoutTouchingTheWorkingFolder) {
    test::CoreFixture f;
    Context& ctx = f.core().ctx;
    TempDir cwd;
    must({"git", "init", "-q"}, cwd.path());
    {
        // Lives only until the end of this block, so the checks after it run from the former
        // working folder and name cwd explicitly.
        test::WorkingFolder inside(cwd.path());
        for (const char* text : {"", ".", "sub", "./sub/.."}) {
            const Json args = {{"path", text}};
            auto init = await(ctx.runtime, commands::init_git_repo(ctx, command_args("init_git_repo", args)));
            ASSERT_FALSE(init.ok()) << text;
            EXPECT_NE(init.error().find("Not an absolute folder"), std::string::npos) << init.error();
            // The two commands treat such a path differently: init reports an error, while check
            // simply answers false, even though the working folder itself is a repository.
            EXPECT_EQ(await(ctx.runtime, commands::check_git_repo(ctx, command_args("check_git_repo", args))).value(),
                      Json(false))
                << text;
        }
    }
    // Still a repository without a commit, and nothing else was made.
    EXPECT_NE(test::run_cmd({"git", "rev-parse", "--verify", "-q", "HEAD"}, cwd.path()).exit_code, 0);
    // Listing the folder shows that nothing was created beside .git, for instance no folder called
    // sub from the relative texts.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(cwd.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{".git"});
}

TEST(RepoCommands, WslFoldersAskGitInsideTheDistribution) {
    test::CoreFixture f;
    Context& ctx = f.core().ctx;
    TempDir dir;
    // The folder of fakes goes in front of the existing PATH, so its program is found first while
    // the real git and other tools stay reachable.
    EnvVar path("PATH", std::string(VORN_FAKES_DIR) + ":" + std::getenv("PATH"));
    EnvVar argv("VORN_FAKE_WSL_ARGV", (dir / "argv").string());
    const Json args = {{"path", "\\\\wsl$\\Ubuntu\\home\\me\\proj"}};
    {
        EnvVar code("VORN_FAKE_WSL_EXIT", "0");
        EXPECT_EQ(await(ctx.runtime, commands::check_git_repo(ctx, command_args("check_git_repo", args))).value(),
                  Json(true));
    }
    // One argument per line. The share path is split into the distribution Ubuntu and the Linux
    // path /home/me/proj, and everything after the `--` runs inside the distribution. The check
    // rests on whether git rev-parse HEAD succeeds, which is why exit code 128 below gives false.
    EXPECT_EQ(test::read_file(dir / "argv"),
              "-d\nUbuntu\n--cd\n/home/me/proj\n--\ngit\n-c\ncore.quotePath=false\nrev-parse\nHEAD\n");
    {
        EnvVar code("VORN_FAKE_WSL_EXIT", "128");
        EXPECT_EQ(await(ctx.runtime, commands::check_git_repo(ctx, command_args("check_git_repo", args))).value(),
                  Json(false));
    }
    // A share path that names no distribution gives a plain false and not an error.
    EXPECT_EQ(
        await(ctx.runtime, commands::check_git_repo(ctx, command_args("check_git_repo", Json{{"path", "\\\\wsl$\\"}})))
            .value(),
        Json(false));
}

}  // namespace
}  // namespace vorn
