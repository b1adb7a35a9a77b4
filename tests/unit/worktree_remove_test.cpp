/*
 * Exercises worktree removal and branch deletion against real git repositories in a temporary
 * folder. The fixture creates a repository and, through make, worktrees produced by
 * create_worktree; the tests then await the asynchronous calls on a shared runtime. Results are
 * judged by the state left behind: git's own listings, the file system, and tree digests taken
 * before and after a removal. Those digests show that removing a worktree leaves the files its
 * links point at untouched.
 */
#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "support/fixtures.hpp"
#include "unit/worktree_test_support.hpp"
#include "worktree/asset_links.hpp"
#include "worktree/dep_links.hpp"
#include "worktree/worktree.hpp"

namespace vorn {
namespace {
namespace fs = std::filesystem;
using test::await;
using test::must;
using test::PrefsHome;
using test::read_file;
using test::TempDir;
using test::tree_digest;
using test::write_file;

// Member order matters: home sets the environment before the runtime starts and is restored after
// it ends, and dir must exist before repo is built inside it.
class RemoveWorktree : public ::testing::Test {
protected:
    PrefsHome home;
    Runtime rt{2, 2};
    TempDir dir;
    fs::path repo = test::make_repo(dir / "repo");

    // Throws on failure because gtest's ASSERT macros need a function returning void; the
    // exception fails the calling test.
    fs::path make(const std::string& id, const std::string& name) {
        auto made = await(rt, create_worktree(rt, repo, id, home.data_dir(), std::nullopt, std::nullopt, name));
        if (!made.ok()) throw std::runtime_error(made.error().debug());
        return made->path;
    }
};

TEST_F(RemoveWorktree, TakesLinksAndWorktreeAndLeavesTheWorkspaceByteIdentical) {
    write_file(repo / "node_modules/dep/index.js", "module");
    write_file(repo / "data/big.csv", "1,2");
    write_file(repo / "maps/city.pmtiles", "tiles");
    write_file(repo / ".env", "S=1");
    const fs::path wt = make("agent-7", "ibex");
    apply_dep_links(repo, wt);
    apply_asset_links(repo, wt);
    // Without these two links in place, the digest comparison below would prove nothing about link
    // removal.
    ASSERT_TRUE(fs::is_symlink(wt / "node_modules"));
    ASSERT_TRUE(fs::is_symlink(wt / "maps/city.pmtiles"));
    write_file(wt / "uncommitted.txt", "work");  // removal is forced

    // The whole workspace apart from git's own bookkeeping and the worktrees' folder.
    const auto digest = [&] { return tree_digest(repo, {".git", ".worktrees"}); };
    // Taken after linking, so that only changes made by the removal can show up.
    const std::string before = digest();

    auto removed = await(rt, remove_worktree(rt, wt));
    ASSERT_TRUE(removed.ok()) << removed.error().debug();
    // symlink_status does not follow links, so even a dangling link left at this path would be
    // noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(wt)));
    EXPECT_EQ(digest(), before);
    EXPECT_EQ(must({"git", "worktree", "list", "--porcelain"}, repo).find("ibex"), std::string::npos);

    // Removing the same path twice is an error that carries the path, not a silent success.
    auto gone = await(rt, remove_worktree(rt, wt));
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error(), err::WorktreeGone(wt.string()));
}

TEST_F(RemoveWorktree, AHostileStateFileCannotReachOutside) {
    TempDir outside;
    write_file(outside / "precious.txt", "keep");
    fs::create_symlink(outside / "precious.txt", outside / "link-to-precious");
    const fs::path wt = make("agent-8", "kudu");
    fs::create_symlink(outside.path(), wt / "door");
    // The entries try different ways out of the worktree: an absolute path, a climb through parent
    // folders, and paths through the link "door", one to a file and one to another link.
    write_file(
        wt / ".vorn/worktree-state.json",
        R"({"version":1,"tracked":[{"rel_path":")" + outside.path().string() +
            R"(/precious.txt","mode":"copy"},)"
            R"({"rel_path":"../../../../)" +
            outside.path().filename().string() +
            R"(/precious.txt","mode":"copy"},)"
            R"({"rel_path":"door/precious.txt","mode":"copy"},{"rel_path":"door/link-to-precious","mode":"symlink"}]})");
    const std::string before = tree_digest(outside.path());

    auto removed = await(rt, remove_worktree(rt, wt));
    ASSERT_TRUE(removed.ok()) << removed.error().debug();
    // The digest covers names, modes, contents and link targets, so a deleted, altered or replaced
    // entry would change it.
    EXPECT_EQ(tree_digest(outside.path()), before);
}

TEST_F(RemoveWorktree, GitRunsInsideAWorktreeOutsideTheLayout) {
    // This worktree sits beside the repository and was added by plain git, so removal cannot
    // derive the repository from the path's layout.
    const fs::path wt = dir / "elsewhere";
    must({"git", "worktree", "add", "-q", "-b", "loose", wt.string()}, repo);
    auto removed = await(rt, remove_worktree(rt, wt));
    ASSERT_TRUE(removed.ok()) << removed.error().debug();
    EXPECT_FALSE(fs::exists(wt));
}

TEST_F(RemoveWorktree, LocalBranchDeletionToleratesAMissingBranch) {
    must({"git", "branch", "vorn/x"}, repo);
    EXPECT_TRUE(await(rt, delete_local_branch(rt, repo, "vorn/x")).ok());
    // git branch --list succeeds with empty output when nothing matches, so an empty string means
    // the branch is gone.
    EXPECT_EQ(must({"git", "branch", "--list", "vorn/x"}, repo), "");
    EXPECT_TRUE(await(rt, delete_local_branch(rt, repo, "vorn/never")).ok());
    // The branch a worktree has checked out cannot go.
    make("agent-9", "oryx");
    // The branch name comes from the id given to make, "agent-9", and not from the name "oryx".
    auto refused = await(rt, delete_local_branch(rt, repo, "vorn/agent-9"));
    ASSERT_FALSE(refused.ok());
    // rfind with position 0 tests for a prefix; the rest of the message is git's own text and is
    // not pinned.
    EXPECT_EQ(refused.error().text().rfind("git branch -D failed: ", 0), 0u);
}

TEST_F(RemoveWorktree, RemoteBranchIsDeletedOnlyWhenOriginHasIt) {
    // No origin at all: nothing happens, no failure.
    await(rt, delete_remote_branch(rt, repo, "vorn/a"));

    const fs::path origin = dir / "origin.git";
    // A bare repository on disk serves as origin, so pushes and deletions need no network.
    must({"git", "init", "-q", "--bare", origin.string()});
    must({"git", "remote", "add", "origin", origin.string()}, repo);
    must({"git", "branch", "vorn/a"}, repo);
    // main is pushed as well, to show later that only the named branch disappears.
    must({"git", "push", "-q", "origin", "vorn/a", "main"}, repo);
    ASSERT_NE(must({"git", "branch", "--list", "vorn/a"}, origin), "");

    // The call yields no result to check, so a branch missing on origin must simply pass without
    // disturbing the real deletion that follows.
    await(rt, delete_remote_branch(rt, repo, "vorn/missing"));
    await(rt, delete_remote_branch(rt, repo, "vorn/a"));
    EXPECT_EQ(must({"git", "branch", "--list", "vorn/a"}, origin), "");
    EXPECT_NE(must({"git", "branch", "--list", "main"}, origin), "");
}

}  // namespace
}  // namespace vorn
