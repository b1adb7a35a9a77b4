/*
 * Checks how git's stderr text is turned into a kind of error, first with fixed strings and then
 * with messages from real git runs. The fixed strings go straight into classify_git_error and pin
 * down rule order, letter case and the text the error keeps. The fixture builds a repository, each
 * test brings about a state in which a git command must fail, and failure() sends that command
 * through run_git and hands back the error for comparison.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "git_ops/git.hpp"
#include "support/fixtures.hpp"

namespace vorn {
namespace {

using test::must;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// The first matching rule wins, so a new rule has to be placed with its overlaps in mind. "ref is
// locked: not a git repository" must give GitLocked, although "not a git repository" without the
// lock gives NotGitRepo.
TEST(ClassifyGitError, RulesInOrder) {
    struct Case {
        std::string text;
        ErrorKind kind;
    };
    // The literal with the KELVIN SIGN is split because a hex escape takes every hex digit that
    // follows: unsplit, the "ed" of "locked" would be read as part of \xAA. Texts that match no
    // rule, the empty one included, fall to GitCommandFailed.
    const Case cases[] = {
        // Each text also matches a later rule; the earlier one decides.
        {"fatal: index.lock exists; No space left on device", ErrorKind::GitLocked},
        {"error: ref is locked: not a git repository", ErrorKind::GitLocked},
        {"write error: No space left on device (not a git repository)", ErrorKind::DiskFull},
        {"fatal: not a git repository; merge conflict", ErrorKind::NotGitRepo},
        {"CONFLICT (content): Merge conflict in a.txt; nothing to commit", ErrorKind::MergeConflict},
        {"Automatic merge failed; rejected", ErrorKind::MergeConflict},
        // "conflict" and "merge" apart still count.
        {"conflict in a.txt, cannot MERGE; rejected", ErrorKind::MergeConflict},
        {"nothing to commit, working tree clean; rejected", ErrorKind::NothingToCommit},
        {"nothing added to commit but untracked files present", ErrorKind::NothingToCommit},
        {" ! [rejected] main -> main (fetch first); does not exist", ErrorKind::PushRejected},
        {"hint: Updates were rejected because the tip is behind (non-fast-forward)", ErrorKind::PushRejected},
        {"error: non-fast-forward", ErrorKind::PushRejected},
        {"fatal: path 'x' does not exist; already merging", ErrorKind::BranchNotFound},
        {"fatal: bad revision 'nosuch'", ErrorKind::BranchNotFound},
        {"fatal: ambiguous argument 'x': unknown revision or path", ErrorKind::BranchNotFound},
        {"error: already merging; no such remote", ErrorKind::MergeInProgress},
        {"merge in progress, dirty tree", ErrorKind::MergeInProgress},
        {"error: No such remote: 'up'; dirty", ErrorKind::NoRemote},
        {"fatal: no configured remote for the current branch", ErrorKind::NoRemote},
        {"worktree is dirty", ErrorKind::DirtyWorktree},
        {"you have uncommitted changes", ErrorKind::DirtyWorktree},
        {"would be overwritten by merge", ErrorKind::DirtyWorktree},
        // Plain containment: no word boundaries.
        {"undirtyable", ErrorKind::DirtyWorktree},
        {"FATAL: NOT A GIT REPOSITORY", ErrorKind::NotGitRepo},
        // Full Unicode lower-casing: KELVIN SIGN becomes "k" ...
        {"ref Is loc\xE2\x84\xAA"
         "ed",
         ErrorKind::GitLocked},
        // ... but LATIN SMALL LETTER LONG S stays itself (a caseless regex would match it as "s").
        {"i\xC5\xBF locked", ErrorKind::GitCommandFailed},
        // ... and CAPITAL I WITH DOT ABOVE becomes "i" plus a combining dot.
        {"\xC4\xB0s locked", ErrorKind::GitCommandFailed},
        {"conflict", ErrorKind::GitCommandFailed},
        {"fatal: invalid reference: nosuch\n", ErrorKind::GitCommandFailed},
        {"", ErrorKind::GitCommandFailed},
    };
    for (const auto& c : cases) {
        const AppError e = classify_git_error(c.text);
        EXPECT_EQ(e.kind(), c.kind) << c.text << " -> " << e.debug();
        // Only the fallback kind adds "Git error: "; the classified kinds carry the text
        // unchanged. The invalid reference row thus expects "Git error: fatal: invalid reference:
        // nosuch\n", newline included.
        const std::string expected_text = c.kind == ErrorKind::GitCommandFailed ? "Git error: " + c.text : c.text;
        EXPECT_EQ(e.text(), expected_text) << c.text;
    }
}

TEST(ClassifyGitError, DisplayTexts) {
    EXPECT_EQ(classify_git_error("fatal: Unable to create 'x/index.lock'\n").to_string(),
              "Git index locked: fatal: Unable to create 'x/index.lock'\n");
    EXPECT_EQ(classify_git_error("boom\n").to_string(), "Git command failed: Git error: boom\n");
}

// Texts that real git writes to stderr, run through run_git, so the kind comes from git's
// own words and not from a copy of them.
class RealGitErrors : public testing::Test {
protected:
    void SetUp() override {
        repo_ = test::make_repo(dir_ / "repo");
        // git must not find a repository above a folder that is not one.
        ceiling_.emplace("GIT_CEILING_DIRECTORIES", dir_.path().string());
    }

    // Waits for a git run that is expected to fail. ASSERT macros need a function returning void,
    // so an unexpected success is recorded with ADD_FAILURE and an error with empty text lets the
    // caller go on.
    AppError failure(const fs::path& folder, GitArgs args) {
        auto r = test::await(rt_, run_git(rt_, folder, std::move(args)));
        if (r.ok()) {
            ADD_FAILURE() << "git succeeded: " << *r;
            return err::GitCommandFailed("");
        }
        return r.error();
    }

    // Gives main and a new branch "other" one commit each on the same parent, both replacing the
    // file's whole content, so merging them conflicts. It ends on main with the edits committed.
    // The file must already be tracked, since commit -a skips untracked ones.
    void diverge(const std::string& file) {
        must({"git", "checkout", "-q", "-b", "other"}, repo_);
        write_file(repo_ / file, "theirs\n");
        must({"git", "commit", "-qam", "theirs"}, repo_);
        must({"git", "checkout", "-q", "main"}, repo_);
        write_file(repo_ / file, "ours\n");
        must({"git", "commit", "-qam", "ours"}, repo_);
    }

    TempDir dir_;
    fs::path repo_;
    Runtime rt_{1, 2};
    std::optional<test::EnvVar> ceiling_;
};

TEST_F(RealGitErrors, LockedIndex) {
    // The file's mere existence is enough: git add creates index.lock exclusively and gives up if
    // it is already there.
    write_file(repo_ / ".git/index.lock", "");
    write_file(repo_ / "README.md", "changed\n");
    const AppError e = failure(repo_, {"add", "README.md"});
    EXPECT_EQ(e.kind(), ErrorKind::GitLocked) << e.debug();
    EXPECT_NE(e.text().find("index.lock': File exists."), std::string::npos) << e.text();
}

TEST_F(RealGitErrors, NotARepository) {
    fs::create_directories(dir_ / "plain");
    const AppError e = failure(dir_ / "plain", {"status"});
    EXPECT_EQ(e.kind(), ErrorKind::NotGitRepo) << e.debug();
    // Carried untrimmed, as git wrote it.
    EXPECT_EQ(e.text(), "fatal: not a git repository (or any of the parent directories): .git\n");
}

TEST_F(RealGitErrors, UnknownRevision) {
    const AppError e = failure(repo_, {"log", "no-such-branch"});
    EXPECT_EQ(e.kind(), ErrorKind::BranchNotFound) << e.debug();
    // The expected text comes from a second, direct run, so the test doesn't depend on git's exact
    // wording while still requiring all of stderr to be kept.
    const test::Cmd direct = test::run_cmd({"git", "log", "no-such-branch"}, repo_);
    EXPECT_EQ(e.text(), direct.err);
}

TEST_F(RealGitErrors, NoSuchRemote) {
    const AppError e = failure(repo_, {"remote", "remove", "upstream"});
    EXPECT_EQ(e.kind(), ErrorKind::NoRemote) << e.debug();
}

TEST_F(RealGitErrors, LocalChangesOverwrittenByMerge) {
    diverge("README.md");
    // This edit has to come after diverge(), whose commit -a would otherwise take it in. Left
    // uncommitted, it makes git refuse the merge before starting, so no conflict arises.
    write_file(repo_ / "README.md", "uncommitted\n");
    const AppError e = failure(repo_, {"merge", "other"});
    EXPECT_EQ(e.kind(), ErrorKind::DirtyWorktree) << e.debug();
}

TEST_F(RealGitErrors, NonFastForwardPush) {
    must({"git", "init", "-q", "--bare", "-b", "main", (dir_ / "remote.git").string()});
    must({"git", "remote", "add", "origin", (dir_ / "remote.git").string()}, repo_);
    must({"git", "push", "-q", "origin", "main"}, repo_);
    must({"git", "clone", "-q", (dir_ / "remote.git").string(), (dir_ / "other").string()});
    must(
        {"git", "-c", "user.email=o@example.com", "-c", "user.name=O", "commit", "-q", "--allow-empty", "-m", "theirs"},
        dir_ / "other");
    // Moves the remote's main to a commit repo_ has never fetched. repo_ then adds its own, so
    // neither tip contains the other and the push is refused. Empty commits are enough, as only
    // history counts.
    must({"git", "push", "-q", "origin", "HEAD:main"}, dir_ / "other");
    must({"git", "commit", "-q", "--allow-empty", "-m", "ours"}, repo_);
    const AppError e = failure(repo_, {"push", "origin", "main"});
    EXPECT_EQ(e.kind(), ErrorKind::PushRejected) << e.debug();
    EXPECT_NE(e.text().find("[rejected]"), std::string::npos) << e.text();
}

TEST_F(RealGitErrors, MergeConflictReportsOnStdoutSoStderrIsEmpty) {
    // git announces the conflict on stdout; stderr, which is what gets classified, is empty.
    diverge("README.md");
    const AppError e = failure(repo_, {"merge", "other"});
    EXPECT_EQ(e.kind(), ErrorKind::GitCommandFailed) << e.debug();
    EXPECT_EQ(e.text(), "Git error: ");
    // A second merge while the conflict is unresolved speaks on stderr ("unmerged files",
    // "unresolved conflict").
    const AppError again = failure(repo_, {"merge", "other"});
    // The merge conflict rule needs both words: "unmerged" supplies "merge", and "unresolved
    // conflict" the other. "conflict" alone stays GitCommandFailed in the table above.
    EXPECT_EQ(again.kind(), ErrorKind::MergeConflict) << again.debug();
    EXPECT_NE(again.text().find("unresolved conflict"), std::string::npos) << again.text();
}

}  // namespace
}  // namespace vorn
