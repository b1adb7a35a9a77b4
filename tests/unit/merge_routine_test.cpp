// The merge routine and the merge abort on real repositories: what happens to the user's
// own uncommitted edits and stash entries on every path.
#include <gtest/gtest.h>

#include "git_ops/merge.hpp"
#include "merge_test_support.hpp"

namespace vorn::test {
namespace {

class MergeRoutine : public ::testing::Test {
protected:
    Runtime rt{2, 4};
    Workspace w;

    MergeResult merge(const fs::path& wt, const std::string& branch, bool merge_commit) {
        auto r = await(rt, merge_worktree_branch(rt, w.ws, "main", branch, "Merge it", wt, merge_commit));
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
        return r.ok() ? *r : MergeResult{};
    }
    // A conflict: main and the agent change the same line of README.md.
    fs::path conflicting_agent(const std::string& branch) {
        auto wt = w.agent_with_change(branch, "README.md", "agent line\n");
        commit_file(w.ws, "README.md", "main line\n", "main moves on");
        return wt;
    }
};

TEST_F(MergeRoutine, OnlyUntrackedWorktreesFolderNeverPopsTheUsersOwnStash) {
    // The user has an older stash entry of their own.
    write_file(w.ws / "README.md", "user work in progress\n");
    git(w.ws, {"stash", "push", "-q", "-m", "user-stash"});
    auto wt = w.agent_with_change("a1", "feature.txt", "feature\n");
    ASSERT_NE(git(w.ws, {"status", "--porcelain"}), "");  // only ?? .worktrees/

    auto r = merge(wt, "a1", false);
    EXPECT_TRUE(r.success);
    EXPECT_FALSE(r.stash_warning);
    EXPECT_EQ(read_file(w.ws / "feature.txt"), "feature\n");
    EXPECT_EQ(read_file(w.ws / "README.md"), "hello\n");  // the user's stash was not applied
    EXPECT_EQ(stash_subjects(w.ws), std::vector<std::string>{"On main: user-stash"});
}

TEST_F(MergeRoutine, DirtyWorkspaceIsStashedAndRestoredNextToAnOlderUserStash) {
    write_file(w.ws / "old.txt", "x\n");
    git(w.ws, {"add", "old.txt"});
    git(w.ws, {"stash", "push", "-q", "-m", "user-stash"});
    write_file(w.ws / "README.md", "my edit\n");
    auto wt = w.agent_with_change("a1", "feature.txt", "feature\n");

    for (bool merge_commit : {false, true}) {
        SCOPED_TRACE(merge_commit);
        if (merge_commit) commit_file(wt, "second.txt", "2\n", "more");
        auto r = merge(wt, "a1", merge_commit);
        EXPECT_TRUE(r.success);
        EXPECT_FALSE(r.stash_warning);
        EXPECT_EQ(read_file(w.ws / "README.md"), "my edit\n");
        EXPECT_EQ(stash_subjects(w.ws), std::vector<std::string>{"On main: user-stash"});
    }
    EXPECT_EQ(read_file(w.ws / "second.txt"), "2\n");
}

TEST_F(MergeRoutine, MergeCommitIsNeverAFastForwardAndSquashHasOneParent) {
    auto wt = w.agent_with_change("a1", "f.txt", "1\n");
    auto r = merge(wt, "a1", true);
    ASSERT_TRUE(r.success);
    EXPECT_EQ(git(w.ws, {"rev-list", "--parents", "-n", "1", "HEAD"}).size(), 40u * 3 + 2);
    EXPECT_EQ(git(w.ws, {"log", "-1", "--format=%s"}), "Merge it");

    commit_file(wt, "g.txt", "2\n", "more");
    auto pre = w.head();
    r = merge(wt, "a1", false);
    ASSERT_TRUE(r.success);
    EXPECT_EQ(r.pre_merge_hash, pre);
    EXPECT_EQ(git(w.ws, {"rev-list", "--parents", "-n", "1", "HEAD"}).size(), 40u * 2 + 1);
    EXPECT_EQ(*r.commit_hash, git(w.ws, {"rev-parse", "--short", "HEAD"}));
}

TEST_F(MergeRoutine, PreMergeHashIsTakenOnTheTargetBranch) {
    auto wt = w.agent_with_change("a1", "f.txt", "1\n");
    const auto main_tip = w.head();
    git(w.ws, {"checkout", "-q", "-b", "elsewhere"});
    commit_file(w.ws, "other.txt", "o\n", "elsewhere commit");
    auto r = merge(wt, "a1", false);
    ASSERT_TRUE(r.success);
    EXPECT_EQ(r.pre_merge_hash, main_tip);
    EXPECT_EQ(git(w.ws, {"rev-parse", "--abbrev-ref", "HEAD"}), "main");
}

TEST_F(MergeRoutine, RefusalsLeaveTheWorkspaceAsItWas) {
    write_file(w.ws / "README.md", "my edit\n");
    auto wt = w.add_worktree("a1");
    // Nothing ahead of main.
    auto r = merge(wt, "a1", false);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(*r.error, "Branch is already up to date with main. All changes have already been merged.");
    // Uncommitted work in the agent's worktree.
    commit_file(wt, "f.txt", "1\n", "c");
    write_file(wt / "f.txt", "uncommitted\n");
    r = merge(wt, "a1", false);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(*r.error, "Worktree has uncommitted changes. Commit first, then merge.");
    EXPECT_EQ(read_file(w.ws / "README.md"), "my edit\n");
    EXPECT_EQ(git(w.ws, {"stash", "list"}), "");
    // A vanished target is an error.
    auto gone = await(rt, merge_worktree_branch(rt, w.ws, "nope", "a1", "m", wt, false));
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().to_string(), "Branch not found: Branch 'nope' no longer exists");
}

TEST_F(MergeRoutine, SquashWithNothingNewIsRefusedWithItsText) {
    auto wt = w.agent_with_change("a1", "f.txt", "1\n");
    // The same change reached main another way.
    commit_file(w.ws, "f.txt", "1\n", "same change");
    auto r = merge(wt, "a1", false);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(*r.error, "No changes to merge \xE2\x80\x94 branch is already up to date with the target branch");
}

class ConflictModes : public MergeRoutine, public ::testing::WithParamInterface<bool> {};

TEST_P(ConflictModes, ConflictKeepsTheStashAndAbortRestoresEverything) {
    const bool merge_commit = GetParam();
    write_file(w.ws / "old.txt", "x\n");
    git(w.ws, {"add", "old.txt"});
    git(w.ws, {"stash", "push", "-q", "-m", "user-stash"});
    auto wt = conflicting_agent("a1");
    const auto before = w.head();
    write_file(w.ws / "notes.txt", "untracked user notes\n");
    commit_file(w.ws, "tracked.txt", "base\n", "tracked");
    write_file(w.ws / "tracked.txt", "user edit\n");

    auto r = merge(wt, "a1", merge_commit);
    EXPECT_FALSE(r.success);
    ASSERT_TRUE(r.conflicts);
    ASSERT_EQ(r.conflicts->size(), 1u);
    EXPECT_EQ((*r.conflicts)[0].file_path, "README.md");
    EXPECT_EQ((*r.conflicts)[0].conflict_type, ConflictType::BothModified);
    EXPECT_FALSE(r.error);
    EXPECT_TRUE(r.stash_warning);  // tells where the edits are until the abort

    auto aborted = await(rt, abort_repo_merge(rt, w.ws, true));
    ASSERT_TRUE(aborted.ok()) << aborted.error().to_string();
    EXPECT_FALSE(*aborted);
    EXPECT_EQ(git(w.ws, {"ls-files", "-u"}), "");
    EXPECT_EQ(read_file(w.ws / "README.md"), "main line\n");
    EXPECT_EQ(read_file(w.ws / "tracked.txt"), "user edit\n");
    EXPECT_EQ(read_file(w.ws / "notes.txt"), "untracked user notes\n");
    EXPECT_NE(before, w.head());  // the tracked.txt commit came after
    EXPECT_EQ(git(w.ws, {"status", "--porcelain", "--untracked-files=no"}), " M tracked.txt");
    EXPECT_EQ(stash_subjects(w.ws), std::vector<std::string>{"On main: user-stash"});
    const auto squash_msg = fs::path(git(w.ws, {"rev-parse", "--absolute-git-dir"})) / "SQUASH_MSG";
    EXPECT_FALSE(fs::exists(squash_msg));
}

INSTANTIATE_TEST_SUITE_P(SquashAndMergeCommit, ConflictModes, ::testing::Values(false, true));

TEST_F(MergeRoutine, AStashThatCannotBePoppedIsReportedAndKept) {
    // The user edits the very file the agent changed: the merge goes through, the pop cannot.
    auto wt = w.agent_with_change("a1", "README.md", "agent version\n");
    write_file(w.ws / "README.md", "user version\n");
    auto r = merge(wt, "a1", false);
    EXPECT_TRUE(r.success);
    ASSERT_TRUE(r.stash_warning);
    EXPECT_NE(r.stash_warning->find("stash@{0}"), std::string::npos) << *r.stash_warning;
    // The edit is still recoverable from the stash.
    EXPECT_EQ(stash_subjects(w.ws), std::vector<std::string>{std::string("On main: ") + kAutoStashMessage});
    EXPECT_EQ(git(w.ws, {"show", "stash@{0}:README.md"}), "user version");
}

TEST_F(MergeRoutine, AbortWithoutAMergeFailsWithGitsText) {
    auto r = await(rt, abort_repo_merge(rt, w.ws, true));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().to_string().find("There is no merge started by this program to abort"), std::string::npos)
        << r.error().to_string();
}

// The user's uncommitted edit and the agent's change touch the same lines: the answer names
// the files that hold markers, and where the edits are; the index is not left unmerged.
TEST_F(MergeRoutine, AStashThatMeetsTheMergedLinesNamesTheFilesWithMarkers) {
    auto wt = w.agent_with_change("a1", "README.md", "agent line\n");
    write_file(w.ws / "README.md", "user line\n");
    auto r = merge(wt, "a1", false);
    ASSERT_TRUE(r.success);
    ASSERT_TRUE(r.stash_warning);
    const std::string& warning = *r.stash_warning;
    EXPECT_NE(warning.find("changed the same lines of README.md"), std::string::npos) << warning;
    EXPECT_NE(warning.find("conflict markers"), std::string::npos) << warning;
    EXPECT_NE(warning.find("stash@{0}"), std::string::npos) << warning;
    EXPECT_NE(read_file(w.ws / "README.md").find("<<<<<<<"), std::string::npos);
    EXPECT_EQ(git(w.ws, {"ls-files", "-u"}), "");
    EXPECT_EQ(git(w.ws, {"show", "stash@{0}:README.md"}), "user line");
}

// A detached HEAD with commits of its own is never switched away from; one without them
// is, and the answer says from where to where.
TEST_F(MergeRoutine, ADetachedHeadWithItsOwnCommitsIsNotLeftBehind) {
    auto wt = w.agent_with_change("a1", "feature.txt", "feature\n");
    git(w.ws, {"checkout", "-q", "--detach"});
    commit_file(w.ws, "loose.txt", "loose\n", "loose work");
    const std::string loose = w.head();
    auto r = merge(wt, "a1", false);
    EXPECT_FALSE(r.success);
    ASSERT_TRUE(r.error);
    EXPECT_NE(r.error->find("detached HEAD with commits that are on no branch (" + loose.substr(0, 7)),
              std::string::npos)
        << *r.error;
    EXPECT_NE(r.error->find("loose work"), std::string::npos) << *r.error;
    EXPECT_EQ(w.head(), loose);
    EXPECT_NE(git_try(w.ws, {"symbolic-ref", "-q", "HEAD"}).exit_code, 0);

    git(w.ws, {"checkout", "-q", "-b", "keep"});
    r = merge(wt, "a1", false);
    ASSERT_TRUE(r.success);
    ASSERT_TRUE(r.branch_note);
    EXPECT_EQ(*r.branch_note,
              "The workspace was switched from branch keep to branch main for the merge, and stays there.");
    EXPECT_EQ(merge_result_to_json(r)["branch_note"], *r.branch_note);
}

// Conflict names come from git's NUL-separated form: a blank in a name is not quoted.
TEST_F(MergeRoutine, ConflictNamesWithBlanksAreReadAsTheyAre) {
    auto wt = w.agent_with_change("a1", "my notes.txt", "agent\n");
    commit_file(w.ws, "my notes.txt", "main\n", "main notes");
    auto r = merge(wt, "a1", false);
    ASSERT_TRUE(r.conflicts);
    ASSERT_EQ(r.conflicts->size(), 1u);
    EXPECT_EQ((*r.conflicts)[0].file_path, "my notes.txt");
    EXPECT_TRUE(fs::exists(w.ws / (*r.conflicts)[0].file_path));
}

// Merging work that is already in leaves nothing behind to prefill the user's next commit.
TEST_F(MergeRoutine, NothingNewLeavesNoSquashMessage) {
    auto wt = w.agent_with_change("a1", "f.txt", "1\n");
    commit_file(w.ws, "f.txt", "1\n", "same change");
    auto r = merge(wt, "a1", false);
    EXPECT_FALSE(r.success);
    const auto squash_msg = fs::path(git(w.ws, {"rev-parse", "--absolute-git-dir"})) / "SQUASH_MSG";
    EXPECT_FALSE(fs::exists(squash_msg));
}

}  // namespace
}  // namespace vorn::test
