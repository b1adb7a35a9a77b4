/*
 * Runs the change listings and the diff commands against real git repositories built in temporary
 * folders. Cases lay down files in steps, because what is committed, edited or untracked at the
 * moment of the call decides which list a file lands in and with which counts. The listing
 * functions are awaited directly on the core's runtime, while the commands go through the core
 * with Json arguments and agents registered beforehand. Small path helpers then turn the resulting
 * lists into values that are easy to compare.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "commands/diff.hpp"
#include "review_support.hpp"
#include "worktree/changes.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

using test::commit_all;
using test::git;
using test::make_repo;
using test::ReviewCore;
using test::TempDir;
using test::write_file;

// The result points into the caller's vector, so that list must stay alive and unchanged while the
// pointer is used. A path that is not in the list gives null.
const FileChange* find(const std::vector<FileChange>& list, const std::string& path) {
    auto it = std::find_if(list.begin(), list.end(), [&](const FileChange& c) { return c.path == path; });
    return it == list.end() ? nullptr : &*it;
}

// Keeps the list's own order, so comparing the result with a fixed vector also checks the order of
// the changes.
std::vector<std::string> paths(const std::vector<FileChange>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c.path);
    return out;
}

// For the cases where only the set of paths matters. The sort is by bytes, so a leading blank
// comes before any letter.
std::vector<std::string> sorted_paths(const std::vector<FileChange>& list) {
    std::vector<std::string> out = paths(list);
    std::sort(out.begin(), out.end());
    return out;
}

// A workspace on main and an agent worktree on its own branch "agent".
struct Worktree {
    // Members are built in this order and the two paths below are derived from dir, so it has to
    // stay first. It is also destroyed last.
    TempDir dir;
    fs::path repo = make_repo(dir / "repo");
    fs::path tree = dir / "tree";
    // Git creates the tree folder itself. The new branch starts at the workspace's current commit,
    // so both sides share one base until a test commits. A branch of its own is needed because git
    // refuses to check out main in two worktrees.
    Worktree() { git(repo, {"worktree", "add", "-q", "-b", "agent", tree.string()}); }
};

TEST(UncommittedChanges, UnusualNamesCountsAndUntrackedFiles) {
    ReviewCore core;
    Worktree w;
    // These first versions have to be committed: without a base in HEAD the later edits would show
    // up as untracked files and not as modifications or a deletion.
    write_file(w.tree / "tracked.txt", "a\nb\n");
    write_file(w.tree / "gone.txt", "x\ny\n");
    write_file(w.tree / "shrunk.txt", "x\ny\n");
    // The length is given because the literal starts with a NUL, which would otherwise end the
    // string at once. The NUL also makes git treat the file as binary.
    write_file(w.tree / "bin.dat", std::string("\0\1\2", 3));
    write_file(w.tree / ".claude" / "tracked.json", "{}\n");
    commit_all(w.tree, "base files");

    // One edit of each kind against the base: a line gained, a file removed, a line lost, binary
    // bytes replaced and a line exchanged.
    write_file(w.tree / "tracked.txt", "a\nb\nc\n");
    fs::remove(w.tree / "gone.txt");
    write_file(w.tree / "shrunk.txt", "x\n");
    write_file(w.tree / "bin.dat", std::string("\0\3", 2));
    write_file(w.tree / ".claude" / "tracked.json", "{\"x\":1}\n");
    // In its line-based output git puts names with non-ASCII letters, tabs, newlines or quotes in
    // quotes and escapes them, and trimming would eat the leading blank. Each name has to come
    // back exactly as it was written.
    const std::vector<std::string> untracked = {"naïve café.txt", "with\ttab.txt", "new\nline.txt", " lead.txt",
                                                "\"quote\".txt"};
    for (const auto& n : untracked) write_file(w.tree / n, "u\n");
    write_file(w.tree / ".claude" / "local.json", "{}\n");
    // Left uncommitted on purpose: the ignore rule works from the working tree, and the file
    // itself is one more untracked entry.
    write_file(w.tree / ".gitignore", "ignored.log\n");
    write_file(w.tree / "ignored.log", "noise\n");

    auto r = test::await(core.rt(), uncommitted_changes(core.rt(), w.tree));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    const auto& list = r.value();
    // The status is git's: a file that only gained or only lost lines is modified.
    EXPECT_EQ(*find(list, "tracked.txt"), (FileChange{"tracked.txt", 1, 0, FileStatus::Modified, false}));
    // From "x\ny\n" to "x\n" is no insertion and one deletion.
    EXPECT_EQ(*find(list, "shrunk.txt"), (FileChange{"shrunk.txt", 0, 1, FileStatus::Modified, false}));
    // A removed file counts all of its former lines, here two, as deletions.
    EXPECT_EQ(*find(list, "gone.txt"), (FileChange{"gone.txt", 0, 2, FileStatus::Deleted, false}));
    // Git reports no line counts for binary content, and they come out as zero.
    EXPECT_EQ(*find(list, "bin.dat"), (FileChange{"bin.dat", 0, 0, FileStatus::Modified, false}));
    for (const auto& n : untracked) {
        const FileChange* c = find(list, n);
        // Stops here on a missing name, because the next check dereferences the pointer.
        ASSERT_NE(c, nullptr) << n;
        // Untracked files carry zero counts although each of these holds one line.
        EXPECT_EQ(*c, (FileChange{n, 0, 0, FileStatus::Added, false}));
    }
    // This is the extra one in the size check below: 5 tracked changes, 5 unusual names and this
    // file make 11.
    EXPECT_NE(find(list, ".gitignore"), nullptr);
    EXPECT_EQ(find(list, "ignored.log"), nullptr);
    // A file below .claude/ that the repository tracks is its own and counts; the agent
    // tool's untracked state there does not.
    EXPECT_EQ(*find(list, ".claude/tracked.json"),
              (FileChange{".claude/tracked.json", 1, 1, FileStatus::Modified, false}));
    EXPECT_EQ(find(list, ".claude/local.json"), nullptr);
    // Tracked changes come before the untracked files.
    EXPECT_EQ(paths(list).size(), 5u + untracked.size() + 1u);
    // The tracked part is in byte order, and a dot sorts before the letters of the other four
    // names.
    EXPECT_EQ(list[0].path, ".claude/tracked.json");
}

// A repository with no commit yet has no HEAD to compare with. That is answered with an empty
// list, even though new.txt is there, while a folder that does not exist is an error.
TEST(UncommittedChanges, RepositoryWithoutCommitsAndMissingFolder) {
    ReviewCore core;
    TempDir d;
    git(d.path(), {"init", "-q"});
    write_file(d / "new.txt", "x\n");
    auto r = test::await(core.rt(), uncommitted_changes(core.rt(), d.path()));
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value().empty());

    auto gone = test::await(core.rt(), uncommitted_changes(core.rt(), d / "nope"));
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().to_string(), "Worktree directory missing: " + (d / "nope").string());
}

TEST(BranchChangedFiles, RenamesAreKeptAsDeletionAndAddition) {
    ReviewCore core;
    Worktree w;
    // The file has to come from main. Were it created on the agent branch, the comparison with
    // main would show just the new name and no deletion.
    write_file(w.repo / "old name.txt", "1\n2\n3\n");
    commit_all(w.repo, "add file");
    // The agent branch has no commits of its own yet, so this simply moves it forward to main's
    // new commit.
    git(w.tree, {"merge", "-q", "main"});
    // git mv does not create the target folder.
    fs::create_directories(w.tree / "dir");
    git(w.tree, {"mv", "old name.txt", "dir/new näme.txt"});
    commit_all(w.tree, "rename");

    auto r = test::await(core.rt(), branch_changed_files(core.rt(), w.tree, "main"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(sorted_paths(r.value()), (std::vector<std::string>{"dir/new näme.txt", "old name.txt"}));
    // Both halves of the rename must be present, each with its own status, so a reader of the list
    // sees that the old path is gone.
    EXPECT_EQ(find(r.value(), "old name.txt")->status, FileStatus::Deleted);
    EXPECT_EQ(find(r.value(), "dir/new näme.txt")->status, FileStatus::Added);
}

TEST(BranchChangedFiles, ANameStartingWithABlankIsKept) {
    ReviewCore core;
    Worktree w;
    // Sorted first, so its blank starts git's whole answer.
    write_file(w.tree / " lead.txt", "x\n");
    write_file(w.tree / "other.txt", "y\n");
    commit_all(w.tree, "blank-led name");
    auto r = test::await(core.rt(), branch_changed_files(core.rt(), w.tree, "main"));
    ASSERT_TRUE(r.ok());
    // Trimming git's output before splitting it would turn the first name into "lead.txt" and
    // leave the second one intact.
    EXPECT_EQ(sorted_paths(r.value()), (std::vector<std::string>{" lead.txt", "other.txt"}));
}

TEST(BranchChangedFiles, SquashMergedChangeIsDroppedAndMissingBaseFallsBack) {
    ReviewCore core;
    Worktree w;
    // Two separate commits, so that main can later take over the content of the first without the
    // second.
    write_file(w.tree / "feature.txt", "f\n");
    write_file(w.tree / ".claude" / "committed.md", "kept\n");
    commit_all(w.tree, "feature");
    write_file(w.tree / "later.txt", "l\n");
    commit_all(w.tree, "later");

    auto before = test::await(core.rt(), branch_changed_files(core.rt(), w.tree, "main"));
    ASSERT_TRUE(before.ok());
    // Committed files below .claude/ are listed like others, and the unsorted comparison pins byte
    // order.
    EXPECT_EQ(paths(before.value()), (std::vector<std::string>{".claude/committed.md", "feature.txt", "later.txt"}));

    // Squash the first commit's file into main: the three-dot diff still lists it, the
    // two-tree comparison does not.
    write_file(w.repo / "feature.txt", "f\n");
    // Both checkouts share one set of branches, so the worktree sees main's new commit without a
    // fetch. The merge base stays where it was, because this commit is not an ancestor of the
    // agent branch.
    commit_all(w.repo, "squashed feature");
    auto after = test::await(core.rt(), branch_changed_files(core.rt(), w.tree, "main"));
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(paths(after.value()), (std::vector<std::string>{".claude/committed.md", "later.txt"}));

    // With a base that git cannot resolve, the answer is the uncommitted changes alone. The
    // untracked file shows up and the committed ones do not, which tells the fallback apart from a
    // branch comparison.
    write_file(w.tree / "dirty.txt", "d\n");
    auto fallback = test::await(core.rt(), branch_changed_files(core.rt(), w.tree, "no-such-base"));
    ASSERT_TRUE(fallback.ok());
    EXPECT_EQ(paths(fallback.value()), (std::vector<std::string>{"dirty.txt"}));
}

TEST(CombinedChanges, CommittedFlagAndCounts) {
    ReviewCore core;
    Worktree w;
    write_file(w.tree / "both.txt", "1\n2\n");
    write_file(w.tree / "committed.txt", "c\n");
    commit_all(w.tree, "work");
    // Two lines are committed and three more are not, so this file belongs to both the branch's
    // changes and the uncommitted ones.
    write_file(w.tree / "both.txt", "1\n2\n3\n4\n5\n");
    write_file(w.tree / "loose.txt", "l\n");

    auto r = test::await(core.rt(), combined_changes(core.rt(), w.tree, "main"));
    ASSERT_TRUE(r.ok());
    // A file found on both sides appears once, with the branch's count and status (2 insertions,
    // Added), but with the committed flag off because it still has uncommitted edits. The flag is
    // on for the file that is clean since its commit.
    const std::vector<FileChange> expected = {
        {"both.txt", 2, 0, FileStatus::Added, false},
        {"committed.txt", 1, 0, FileStatus::Added, true},
        {"loose.txt", 0, 0, FileStatus::Added, false},
    };
    EXPECT_EQ(r.value(), expected);

    auto totals = test::await(core.rt(), worktree_diff_totals(core.rt(), "a", w.tree, "main"));
    ASSERT_TRUE(totals.ok());
    // The sum of the list above: 2 + 1 + 0. The three uncommitted lines of both.txt and the one in
    // loose.txt add nothing.
    EXPECT_EQ(totals->total_insertions, 3u);
    EXPECT_EQ(totals->total_deletions, 0u);
}

TEST(PostMergeChanges, SinceTheRecordedCommitOrCombinedWhenUnknown) {
    ReviewCore core;
    Worktree w;
    write_file(w.tree / "merged.txt", "m\n");
    commit_all(w.tree, "merged work");
    // Taken between the two commits, so it marks the point after which changes are counted.
    const std::string hash = git(w.tree, {"rev-parse", "HEAD"});
    write_file(w.tree / "after.txt", "a\n");
    write_file(w.tree / ".claude" / "x.md", "x\n");
    commit_all(w.tree, "after merge");

    auto r = test::await(core.rt(), post_merge_changes(core.rt(), w.tree, hash, "main"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(paths(r.value()), (std::vector<std::string>{".claude/x.md", "after.txt"}));

    // Forty hex digits are a well-formed hash that names no commit here. The call then compares
    // with main, which brings merged.txt back into the list.
    auto unknown = test::await(core.rt(), post_merge_changes(core.rt(), w.tree, std::string(40, 'a'), "main"));
    ASSERT_TRUE(unknown.ok());
    EXPECT_EQ(paths(unknown.value()), (std::vector<std::string>{".claude/x.md", "after.txt", "merged.txt"}));
}

TEST(DiffCommands, AgentLookupWorkspaceAgentAndDeletedWorktree) {
    ReviewCore core;
    Worktree w;
    write_file(w.repo / "ws.txt", "w\n");
    // An agent without a worktree is compared in its workspace folder, so both path fields of the
    // answer below hold the repository.
    core.add_agent("in-workspace", std::nullopt, w.repo);
    core.add_agent("nowhere", std::nullopt);
    // The folder is never created. It stands for a worktree that was removed while its agent is
    // still known.
    auto deleted = core.add_agent("deleted", w.dir / "removed-tree", w.repo);

    auto missing = core.run(commands::get_diff, Json{{"agentId", "zzz"}});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Agent zzz not found");

    auto ws = core.run(commands::get_diff, Json{{"agentId", "in-workspace"}});
    ASSERT_TRUE(ws.ok()) << ws.error();
    EXPECT_EQ(ws.value()["workspace_path"], w.repo.string());
    EXPECT_EQ(ws.value()["worktree_path"], w.repo.string());
    ASSERT_EQ(ws.value()["changes"].size(), 1u);
    EXPECT_EQ(ws.value()["changes"][0]["path"], "ws.txt");

    // With neither a worktree nor a workspace the command still succeeds. Comparing the dumped
    // text also fixes the field order and the difference between the empty worktree path and the
    // null workspace.
    auto none = core.run(commands::get_branch_diff, Json{{"agentId", "nowhere"}});
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none.value().dump(),
              R"({"agent_id":"nowhere","worktree_path":"","workspace_path":null,"changes":[],"total_insertions":0,)"
              R"("total_deletions":0})");

    auto gone = core.run(commands::get_diff, Json{{"agentId", "deleted"}});
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error(), "Worktree directory missing: " + (w.dir / "removed-tree").string());
    (void)deleted;
}

TEST(DiffCommands, UnifiedDiffSkipsVanishedAgentsAndAddsRestoredOnes) {
    ReviewCore core;
    Worktree w;
    write_file(w.tree / "committed.txt", "c\n");
    commit_all(w.tree, "work");
    write_file(w.tree / "loose.txt", "l\n");
    // This agent and the next share one tree and one base, so the difference between their lists
    // comes from the git status alone.
    core.add_agent("live", w.tree, w.repo, std::string("main"));
    auto merged = core.add_agent("merged", w.tree, w.repo, std::string("main"));
    merged->set_git_status(GitStatus::Merged);
    core.add_agent("vanished", w.dir / "gone", w.repo);
    {
        // The block ends the life of this guard before the command runs, which would otherwise
        // meet a map that is still locked.
        auto restored = test::await(core.rt(), core.ctx().state.restored_agents.lock());
        // The same id as a running agent, with another path. The running one has to win, and the
        // id must not appear twice.
        AgentInfo saved_live;
        saved_live.id = "live";
        saved_live.worktree_path = (w.dir / "elsewhere").string();
        (*restored)["live"] = saved_live;
        // Has a workspace but no worktree, so its changes are looked up in the repository itself.
        AgentInfo saved;
        saved.id = "saved";
        saved.workspace_path = w.repo.string();
        (*restored)["saved"] = saved;
    }
    write_file(w.repo / "ws-only.txt", "w\n");

    auto r = core.run(commands::get_unified_diff);
    ASSERT_TRUE(r.ok()) << r.error();
    const Json& arr = r.value();
    // Running agents come first, then the restored one. The vanished agent is left out without
    // failing the whole answer.
    ASSERT_EQ(arr.size(), 3u) << arr.dump();
    EXPECT_EQ(arr[0]["agent_id"], "live");
    EXPECT_EQ(arr[0]["changes"].size(), 2u);
    EXPECT_EQ(arr[0]["changes"][0]["path"], "committed.txt");
    EXPECT_EQ(arr[0]["changes"][0]["committed"], true);
    EXPECT_EQ(arr[0]["workspace_path"], w.repo.string());
    EXPECT_EQ(arr[1]["agent_id"], "merged");
    // For a merged agent the committed file is no longer listed, just the work that is still
    // uncommitted.
    ASSERT_EQ(arr[1]["changes"].size(), 1u);
    EXPECT_EQ(arr[1]["changes"][0]["path"], "loose.txt");
    EXPECT_EQ(arr[2]["agent_id"], "saved");
    EXPECT_EQ(arr[2]["worktree_path"], w.repo.string());
    EXPECT_EQ(arr[2]["changes"][0]["path"], "ws-only.txt");
}

TEST(FileDiff, SyntheticOnlyForUntrackedFiles) {
    ReviewCore core;
    Worktree w;
    write_file(w.tree / "committed.txt", "one\n");
    write_file(w.tree / "edited.txt", "e\n");
    // The fourth line is a single blank. With the first line edited, git's three context lines
    // reach exactly to it, so it ends the diff as two blanks: the context mark and the content.
    write_file(w.tree / "blank-end.txt", "a\nb\nc\n \n");
    commit_all(w.tree, "work");
    write_file(w.tree / "edited.txt", "e\nf\n");
    write_file(w.tree / "blank-end.txt", "A\nb\nc\n \n");
    write_file(w.tree / "new file.txt", "x\ny\n");
    write_file(w.tree / "bad.bin", std::string("\xff\xfe", 2));
    write_file(w.tree / "*.txt", "glob\n");
    TempDir outside;
    write_file(outside / "secret.txt", "secret\n");
    // The target lies in a second temporary folder, so following the link would leave the
    // worktree.
    fs::create_symlink(outside / "secret.txt", w.tree / "leak.txt");
    core.add_agent("a", w.tree, w.repo, std::string("main"));

    // The lambda returns a value, so it cannot use ASSERT. A failed command is reported with its
    // path and gives an empty string.
    auto diff = [&](const std::string& path) {
        auto r = core.run(commands::get_file_diff, Json{{"agentId", "a"}, {"filePath", path}});
        EXPECT_TRUE(r.ok()) << path;
        return r.ok() ? r.value().get<std::string>() : std::string();
    };
    const std::string edited = diff("edited.txt");
    // The file is new on the branch but also has an uncommitted edit. The uncommitted diff is the
    // one shown, so the added line is there and the new-file header is not.
    EXPECT_NE(edited.find("+f"), std::string::npos);
    EXPECT_EQ(edited.find("new file mode"), std::string::npos);
    // Git's text as it is: a last context line that is a single blank is kept.
    const std::string blank_end = diff("blank-end.txt");
    EXPECT_TRUE(blank_end.ends_with("+A\n b\n c\n  \n")) << blank_end;

    // An untracked file is unknown to git's diff, so the text is built by hand: two lines give the
    // range +1,2.
    EXPECT_EQ(diff("new file.txt"),
              "diff --git a/new file.txt b/new file.txt\nnew file mode 100644\n--- /dev/null\n"
              "+++ b/new file.txt\n@@ -0,0 +1,2 @@\n+x\n+y\n");
    // The two bytes are not valid UTF-8, so a binary notice without a final newline replaces the
    // hunk.
    EXPECT_EQ(diff("bad.bin"), "diff --git a/bad.bin b/bad.bin\nnew file mode 100644\nBinary file bad.bin added");
    // Committed on the branch and clean: the branch's change, not a whole-file invention.
    const std::string committed = diff("committed.txt");
    // Git's own diff carries an index line and the hand-built text does not, so the check for it
    // below tells which of the two was returned.
    EXPECT_NE(committed.find("+one"), std::string::npos);
    EXPECT_NE(committed.find("--- /dev/null"), std::string::npos);
    EXPECT_NE(committed.find("index "), std::string::npos) << committed;
    // Unchanged everywhere: nothing.
    EXPECT_EQ(diff("README.md"), "");
    // A name is a name, not a pattern: "*.txt" does not pull in edited.txt.
    const std::string glob = diff("*.txt");
    EXPECT_NE(glob.find("+glob"), std::string::npos);
    EXPECT_EQ(glob.find("edited"), std::string::npos);
    // An untracked link leading out of the worktree is not read.
    EXPECT_EQ(diff("leak.txt").find("secret"), std::string::npos);
}

TEST(WorkspaceBranchDiff, ComparesTargetWithItsRemoteAndChecksTheTarget) {
    ReviewCore core;
    TempDir d;
    const fs::path remote = d / "remote.git";
    git(d.path(), {"init", "-q", "--bare", "-b", "main", remote.string()});
    const fs::path repo = make_repo(d / "repo");
    git(repo, {"remote", "add", "origin", remote.string()});
    // Pushing also records origin/main at this commit, so the next commit puts the local branch
    // one ahead.
    git(repo, {"push", "-q", "origin", "main"});
    write_file(repo / "local.txt", "1\n2\n");
    commit_all(repo, "local only");

    auto r = core.run(commands::get_workspace_branch_diff, Json{{"workspacePath", repo.string()}});
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r.value()["changes"].size(), 1u);
    EXPECT_EQ(r.value()["changes"][0]["path"], "local.txt");
    // The comparison runs from the local branch to its remote, so two lines that exist only
    // locally count as deletions.
    EXPECT_EQ(r.value()["changes"][0]["deletions"], 2);
    EXPECT_EQ(r.value()["agent_id"], "");

    auto file = core.run(commands::get_workspace_branch_file_diff,
                         Json{{"workspacePath", repo.string()}, {"filePath", "local.txt"}, {"targetBranch", "main"}});
    ASSERT_TRUE(file.ok()) << file.error();
    EXPECT_NE(file.value().get<std::string>().find("-1"), std::string::npos);

    // Git would take a name with leading dashes as an option, so it is refused before git is run.
    auto refused = core.run(commands::get_workspace_branch_diff,
                            Json{{"workspacePath", repo.string()}, {"targetBranch", "--output=/tmp/x"}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Invalid path: Invalid branch name: --output=/tmp/x");

    // This name is well formed but no such branch exists, so the error comes from git and is
    // passed on with its text.
    auto unknown = core.run(commands::get_workspace_branch_file_diff,
                            Json{{"workspacePath", repo.string()}, {"filePath", "x"}, {"targetBranch", "nope"}});
    ASSERT_FALSE(unknown.ok());
    EXPECT_TRUE(unknown.error().starts_with("Git command failed: git diff failed: fatal:")) << unknown.error();

    auto gone = core.run(commands::get_workspace_branch_diff, Json{{"workspacePath", (d / "missing").string()}});
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error(), "Worktree directory missing: " + (d / "missing").string());
}

// Without a remote there is nothing to compare with, which is answered as success and not as an
// error.
TEST(WorkspaceBranchDiff, NoRemoteMeansAnEmptyList) {
    ReviewCore core;
    TempDir d;
    const fs::path repo = make_repo(d / "repo");
    auto r = core.run(commands::get_workspace_branch_diff, Json{{"workspacePath", repo.string()}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r.value()["changes"].empty());
}

}  // namespace
}  // namespace vorn
