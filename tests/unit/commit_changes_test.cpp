// Commits of an agent's work on real repositories: only the chosen files, generated
// messages, cherry-picks that never overwrite or sweep in the user's own work, and undo.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "git_ops/worktree_ops.hpp"
#include "merge_test_support.hpp"

namespace vorn::test {
namespace {

class Commits : public ::testing::Test, public CommandFixture {
protected:
    Workspace w;
    fs::path wt = w.add_worktree("a1");
    std::shared_ptr<FakeAgent> a =
        place_agent(core(), "id1", "Agent One", w.ws, wt, std::string("main"), std::string("a1"), GitStatus::None);

    std::string files_in(const fs::path& repo, const std::string& rev) {
        return git(repo, {"show", "--name-only", "--format=", rev});
    }
};

TEST_F(Commits, FilesCommitsOnlyThoseFiles) {
    write_file(wt / "chosen.txt", "c\n");
    write_file(wt / "other.txt", "o\n");
    write_file(wt / "staged.txt", "s\n");
    git(wt, {"add", "staged.txt"});
    auto r = ok("commit_changes", {{"agentId", "id1"}, {"message", "just one"}, {"files", {"chosen.txt"}}});
    EXPECT_EQ(r["message"], "just one");
    EXPECT_EQ(r["files_changed"], 1);
    EXPECT_EQ(files_in(wt, "HEAD"), "chosen.txt");
    // The rest is still there, as it was: staged stays staged, untracked stays untracked.
    EXPECT_EQ(git(wt, {"status", "--porcelain"}), "A  staged.txt\n?? other.txt");
    EXPECT_EQ(a->git_status(), GitStatus::Committed);
    EXPECT_EQ(a->commit_hash(), r["hash"].get<std::string>());
    EXPECT_EQ(events->named("git-status-changed").size(), 1u);
}

TEST_F(Commits, FileNamesAreLiteralNotPatterns) {
    write_file(wt / "*.txt", "star\n");
    write_file(wt / "a.txt", "a\n");
    ok("commit_changes", {{"agentId", "id1"}, {"message", "m"}, {"files", {"*.txt"}}});
    EXPECT_EQ(files_in(wt, "HEAD"), "*.txt");
    EXPECT_EQ(git(wt, {"status", "--porcelain"}), "?? a.txt");
}

TEST_F(Commits, GeneratedMessageCountsAllAndListsTen) {
    for (int i = 0; i < 12; ++i) write_file(wt / ("f" + std::to_string(i + 10) + ".txt"), "x\n");
    for (const Json& message : {Json(""), Json(nullptr)}) {
        SCOPED_TRACE(message.dump());
        auto r = ok("commit_changes", {{"agentId", "id1"}, {"message", message}, {"files", Json::array()}});
        const std::string msg = r["message"];
        EXPECT_EQ(msg.substr(0, msg.find('\n')), "Agent changes (12 files)");
        EXPECT_EQ(std::count(msg.begin(), msg.end(), '\n'), 2 + 9);
        EXPECT_NE(msg.find("\n\nf10.txt\n"), std::string::npos);
        EXPECT_EQ(msg.find("f20.txt"), std::string::npos);
        EXPECT_EQ(r["files_changed"], 12);
        git(wt, {"reset", "-q", "HEAD~1"});
    }
}

// The count is the number of files git's stat of the commit lists: a rename is one, and
// so is a binary file or a name holding a line feed.
TEST_F(Commits, FilesChangedIsWhatGitsStatOfTheCommitCounts) {
    std::string long_text;
    for (int i = 0; i < 50; ++i) long_text += "line " + std::to_string(i) + "\n";
    write_file(wt / "old name.txt", long_text);
    write_file(wt / "mod.txt", "1\n");
    write_file(wt / "gone.txt", "g\n");
    write_file(wt / "bin.dat", std::string("\0\1\2", 3));
    git(wt, {"add", "-A"});
    git(wt, {"commit", "-q", "-m", "base"});
    fs::rename(wt / "old name.txt", wt / "new name.txt");
    write_file(wt / "mod.txt", "2\n");
    fs::remove(wt / "gone.txt");
    write_file(wt / "bin.dat", std::string("\0\3\4", 3));
    write_file(wt / "line\nbreak.txt", "n\n");
    auto r = ok("commit_changes", {{"agentId", "id1"}, {"message", "mixed"}});
    const std::string stat = git(wt, {"diff", "--stat", "HEAD~1..HEAD"});
    EXPECT_EQ(r["files_changed"], std::count(stat.begin(), stat.end(), '\n')) << stat;  // lines but the summary
    EXPECT_EQ(r["files_changed"], 5) << stat;
}

// A commit moves the agent's HEAD once, as "commit:", and nothing else: no "reset" line in
// its reflog and no ORIG_HEAD, whatever it staged.
TEST_F(Commits, ACommitLeavesTheReflogAsItsOwnCommitsMakeIt) {
    write_file(wt / "staged.txt", "s\n");
    git(wt, {"add", "staged.txt"});
    const std::string before = git(wt, {"reflog", "--format=%gs"});
    const fs::path gd = git(wt, {"rev-parse", "--path-format=absolute", "--git-dir"});
    const std::string orig_head = fs::exists(gd / "ORIG_HEAD") ? read_file(gd / "ORIG_HEAD") : "";
    for (int i = 0; i < 3; ++i) {
        write_file(wt / ("f" + std::to_string(i) + ".txt"), "x\n");
        ok("commit_changes", {{"agentId", "id1"}, {"message", "c" + std::to_string(i)}, {"files", Json::array()}});
    }
    write_file(wt / "only.txt", "o\n");
    ok("commit_changes", {{"agentId", "id1"}, {"message", "c3"}, {"files", {"only.txt"}}});
    EXPECT_EQ(git(wt, {"reflog", "--format=%gs"}),
              "commit: c3\ncommit: c2\ncommit: c1\ncommit: c0" + (before.empty() ? "" : "\n" + before));
    EXPECT_EQ(fs::exists(gd / "ORIG_HEAD") ? read_file(gd / "ORIG_HEAD") : "", orig_head);
    EXPECT_EQ(git(wt, {"status", "--porcelain"}), "");
}

// An agent that keeps renaming and deleting files while the user commits: every commit is
// made of what was there, none fails on a file that vanished under git.
TEST_F(Commits, ACommitWhileTheAgentRenamesAndDeletesFilesTakesWhatIsThere) {
    // What "worktree add" wrote into the reflog itself.
    const std::size_t resets_before = lines_of(git(wt, {"reflog", "--format=%gs", "--grep-reflog=reset:"})).size();
    std::atomic<bool> stop{false};
    std::thread agent_work([&] {
        for (unsigned n = 0; !stop; ++n) {
            const fs::path from = wt / ("churn" + std::to_string(n % 40) + ".txt");
            const fs::path to = wt / "moved" / ("m" + std::to_string(n % 40) + ".txt");
            std::error_code ec;
            fs::create_directories(to.parent_path(), ec);
            std::ofstream(from) << "work " << n << "\n";
            fs::rename(from, to, ec);
            if (n % 3 == 0) fs::remove(to, ec);
        }
    });
    int made = 0;
    std::vector<std::string> failures;
    for (int i = 0; i < 25; ++i) {
        auto r = call("commit_changes", {{"agentId", "id1"}, {"message", "snap " + std::to_string(i)}});
        if (r.ok()) ++made;
        else if (r.error().find("No changes to commit") == std::string::npos) failures.push_back(r.error());
    }
    stop = true;
    agent_work.join();
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
    EXPECT_GT(made, 0);
    // Each commit is a whole tree git can read back.
    EXPECT_EQ(git_try(wt, {"fsck", "--no-dangling", "--no-progress"}).exit_code, 0);
    EXPECT_EQ(lines_of(git(wt, {"reflog", "--format=%gs", "--grep-reflog=reset:"})).size(), resets_before);
}

TEST_F(Commits, CleanWorktreeIsNothingToCommitAndLeavesTheAgent) {
    EXPECT_EQ(fails("commit_changes", {{"agentId", "id1"}}), "Nothing to commit: No changes to commit");
    EXPECT_EQ(a->git_status(), GitStatus::None);
    EXPECT_TRUE(events->all().empty());
}

TEST_F(Commits, UndoChecksTheExpectedHashExactly) {
    write_file(wt / "f.txt", "1\n");
    auto r = ok("commit_changes", {{"agentId", "id1"}, {"message", "one"}});
    const std::string hash = r["hash"];
    const std::vector<std::pair<std::string, bool>> cases = {
        {hash + "x", false}, {hash.substr(0, hash.size() - 1), false}, {"  " + hash + "\n", true}};
    for (const auto& [expected, accepted] : cases) {
        SCOPED_TRACE(expected);
        auto res = call("undo_last_commit", {{"agentId", "id1"}, {"expectedHash", expected}});
        EXPECT_EQ(res.ok(), accepted);
        if (!accepted) {
            std::string trimmed = expected;
            EXPECT_EQ(res.error(),
                      "HEAD (" + hash + ") does not match expected commit (" + trimmed + "), aborting undo");
        }
    }
    EXPECT_EQ(git(wt, {"status", "--porcelain"}), "?? f.txt");  // the change is kept as an edit
    EXPECT_EQ(a->git_status(), GitStatus::None);
    EXPECT_FALSE(a->commit_hash());
}

class CherryPick : public Commits {
protected:
    void SetUp() override {
        commit_file(w.ws, "gone.txt", "to be deleted\n", "base file");
        git(wt, {"merge", "-q", "--ff-only", "main"});
        write_file(wt / "pick.txt", "agent pick\n");
        write_file(wt / "[ab].txt", "bracket\n");
        write_file(wt / "a.txt", "glob victim\n");
        write_file(wt / "skip.txt", "not picked\n");
        fs::remove(wt / "gone.txt");
        git(wt, {"add", "-A"});
        git(wt, {"commit", "-q", "-m", "agent work"});
    }
};

TEST_F(CherryPick, PicksOnlyTheListedPathsAndHandlesDeletions) {
    write_file(w.ws / "staged-by-user.txt", "mine\n");
    git(w.ws, {"add", "staged-by-user.txt"});
    auto r = ok("cherry_pick_files", {{"agentId", "id1"}, {"files", {"pick.txt", "[ab].txt", "gone.txt"}}});
    EXPECT_EQ(r["message"], "Cherry-pick 3 files");
    EXPECT_EQ(r["files_changed"], 3);
    EXPECT_EQ(files_in(w.ws, "HEAD"), "[ab].txt\ngone.txt\npick.txt");
    EXPECT_FALSE(fs::exists(w.ws / "gone.txt"));
    EXPECT_FALSE(fs::exists(w.ws / "a.txt"));
    EXPECT_EQ(read_file(w.ws / "pick.txt"), "agent pick\n");
    EXPECT_EQ(git(w.ws, {"status", "--porcelain", "--untracked-files=no"}), "A  staged-by-user.txt");
    EXPECT_EQ(a->git_status(), GitStatus::Committed);
}

TEST_F(CherryPick, RefusesToOverwriteTheUsersEdits) {
    commit_file(w.ws, "pick.txt", "user base\n", "user file");
    write_file(w.ws / "pick.txt", "user edit in progress\n");
    const auto head = w.head();
    auto why = fails("cherry_pick_files", {{"agentId", "id1"}, {"files", {"pick.txt"}}});
    EXPECT_NE(why.find("pick.txt"), std::string::npos) << why;
    EXPECT_EQ(read_file(w.ws / "pick.txt"), "user edit in progress\n");
    EXPECT_EQ(w.head(), head);
    EXPECT_EQ(a->git_status(), GitStatus::None);
}

TEST_F(CherryPick, EmptyMessageIsRefusedBeforeAnythingMoves) {
    git(w.ws, {"checkout", "-q", "-b", "side"});
    auto why = fails("cherry_pick_files", {{"agentId", "id1"}, {"files", {"pick.txt"}}, {"message", "  "}});
    EXPECT_EQ(why, "Commit message is empty");
    EXPECT_EQ(git(w.ws, {"rev-parse", "--abbrev-ref", "HEAD"}), "side");
    EXPECT_FALSE(fs::exists(w.ws / "pick.txt"));
}

// The agent's own git holding the index lock: nothing is done, and its index, HEAD and
// files stay exactly as they were.
TEST_F(Commits, AHeldIndexLockIsRefusedBeforeAnythingIsDone) {
    write_file(wt / "new.txt", "n\n");
    write_file(wt / "README.md", "changed\n");
    git(wt, {"add", "README.md"});
    const fs::path lock = fs::path(git(wt, {"rev-parse", "--path-format=absolute", "--git-path", "index"}) + ".lock");
    write_file(lock, "being written by the agent's git");
    const std::string head = git(wt, {"rev-parse", "HEAD"});
    const std::string index = git(wt, {"ls-files", "-s", "--debug"});
    const std::string error = fails("commit_changes", {{"agentId", "id1"}, {"message", "m"}});
    EXPECT_TRUE(error.starts_with("Git index locked")) << error;
    EXPECT_EQ(git(wt, {"rev-parse", "HEAD"}), head);
    EXPECT_EQ(git(wt, {"ls-files", "-s", "--debug"}), index);
    EXPECT_EQ(read_file(lock), "being written by the agent's git");
    fs::remove(lock);
    // Once git is done the commit goes through and the index is in step with HEAD.
    ok("commit_changes", {{"agentId", "id1"}, {"message", "m"}});
    EXPECT_EQ(git(wt, {"status", "--porcelain"}), "");
    EXPECT_FALSE(fs::exists(lock));
}

// Names are bytes: a name that is not UTF-8, one with a line break, one that looks like an
// option, all committed without `files`.
TEST_F(Commits, NamesThatAreNotUtf8OrLookOddAreCommitted) {
    const std::vector<std::string> names = {std::string("caf\xE9.txt"), "two\nlines.txt", "--force", " lead.txt"};
    for (const auto& n : names) write_file(wt / n, "x\n");
    auto r = ok("commit_changes", {{"agentId", "id1"}, {"message", "odd names"}});
    EXPECT_EQ(r["files_changed"], 4);
    EXPECT_EQ(git(wt, {"status", "--porcelain"}), "");
    const std::string listed = git(wt, {"ls-tree", "-r", "-z", "--name-only", "HEAD"});
    for (const auto& n : names) EXPECT_NE(listed.find(n + '\0'), std::string::npos) << n;
}

// More untracked files than an argument list can hold.
TEST_F(Commits, FortyThousandNewFilesAreCommittedAtOnce) {
    fs::create_directories(wt / "many");
    for (int i = 0; i < 40000; ++i)
        write_file(wt / "many" / ("file-with-a-longish-name-" + std::to_string(i) + ".txt"), "x\n");
    auto r = ok("commit_changes", {{"agentId", "id1"}, {"message", "many"}});
    EXPECT_EQ(r["files_changed"], 40000);
    EXPECT_EQ(git(wt, {"status", "--porcelain"}), "");
    EXPECT_EQ(lines_of(git(wt, {"ls-tree", "-r", "--name-only", "HEAD", "many/"})).size(), 40000u);
}

}  // namespace
}  // namespace vorn::test
