// The merge commands through the dispatcher on real repositories: status moves, events,
// undo that never destroys later work, and the batch merge.
#include <gtest/gtest.h>

#include <algorithm>

#include "commands/git_actions.hpp"
#include "git_ops/merge.hpp"
#include "merge_test_support.hpp"

namespace vorn::test {
namespace {

// Joins the command dispatcher with a real git repository. Each test sets up branches, registers
// fake agents for them, sends commands and then asks git itself for the outcome.
class MergeCommands : public ::testing::Test, public CommandFixture {
protected:
    Workspace w;

    // Registers an agent whose source branch is main. The default status Committed is what makes
    // it a candidate for merging.
    std::shared_ptr<FakeAgent> agent(const std::string& id, const std::string& name, const fs::path& wt,
                                     const std::string& branch, GitStatus s = GitStatus::Committed) {
        return place_agent(fx.core(), id, name, w.ws, wt, std::string("main"), branch, s);
    }
};

TEST_F(MergeCommands, SuccessfulMergeRecordsTheUndoPointAndAnnouncesIt) {
    auto wt = w.agent_with_change("a1", "f.txt", "1\n");
    auto a = agent("id1", "Agent One", wt, "a1");
    // Read before the merge, because this is the commit that an undo has to return to.
    const auto pre = w.head();
    auto r = ok("merge_agent", {{"agentId", "id1"}});
    EXPECT_EQ(r["success"], true);
    EXPECT_EQ(r["commit_hash"], git(w.ws, {"rev-parse", "--short", "HEAD"}));
    // Without conflicts the field is null and not an empty array.
    EXPECT_EQ(r["conflicts"], nullptr);
    EXPECT_EQ(git(w.ws, {"log", "-1", "--format=%s"}), "Merge Agent One into main");
    EXPECT_EQ(a->git_status(), GitStatus::Merged);
    EXPECT_EQ(a->pre_merge_hash(), pre);
    EXPECT_TRUE(a->merge_timestamp());
    // This is the head of the agent's worktree and not of the workspace, where the merge landed.
    EXPECT_EQ(a->post_merge_worktree_hash(), git(wt, {"rev-parse", "HEAD"}));
    auto changed = events->named("git-status-changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0]["id"], "id1");
    EXPECT_EQ(changed[0]["git_status"], "Merged");
}

TEST_F(MergeCommands, StrategyOnlyMergeCommitMakesAMergeCommit) {
    // The second number is the expected count of parents. The name is matched exactly, so
    // "mergecommit" and "Merge" are not errors but fall back to a single-parent commit, just as
    // null does.
    const std::vector<std::pair<Json, std::size_t>> cases = {
        {"MergeCommit", 2}, {"mergecommit", 1}, {"Merge", 1}, {nullptr, 1}, {"Squash", 1}};
    int n = 0;
    for (const auto& [strategy, parents] : cases) {
        SCOPED_TRACE(strategy.dump());
        // Each round uses its own branch and file and merges on top of the round before, so the
        // merges cannot conflict.
        const std::string branch = "s" + std::to_string(n++);
        auto wt = w.agent_with_change(branch, branch + ".txt", "x\n");
        agent("id-" + branch, "A " + branch, wt, branch);
        auto r = ok("merge_agent", {{"agentId", "id-" + branch}, {"strategy", strategy}});
        ASSERT_EQ(r["success"], true);
        // The output is the commit followed by its parents, separated by spaces, so the number of
        // spaces equals the number of parents.
        auto line = git(w.ws, {"rev-list", "--parents", "-n", "1", "HEAD"});
        EXPECT_EQ(static_cast<std::size_t>(std::count(line.begin(), line.end(), ' ')), parents);
    }
}

TEST_F(MergeCommands, DetachedWorktreeIsMergedByItsCommit) {
    auto wt = w.agent_with_change("a1", "f.txt", "1\n");
    // From here on the branch a1 stays behind while the worktree moves ahead. Merging by branch
    // name would lose g.txt without any error.
    git(wt, {"checkout", "-q", "--detach"});
    commit_file(wt, "g.txt", "detached work\n", "on a detached head");
    agent("id1", "Agent One", wt, "a1");
    auto r = ok("merge_agent", {{"agentId", "id1"}});
    ASSERT_EQ(r["success"], true) << r.dump();
    EXPECT_EQ(read_file(w.ws / "g.txt"), "detached work\n");
}

TEST_F(MergeCommands, ConflictSetsConflictedAndSendsBothEventsInOrder) {
    auto wt = w.agent_with_change("a1", "README.md", "agent\n");
    // The worktree branched off before this commit, so both sides changed the same file from a
    // common base, which forces the conflict.
    commit_file(w.ws, "README.md", "main\n", "main");
    auto a = agent("id1", "Agent One", wt, "a1");
    auto r = ok("merge_agent", {{"agentId", "id1"}, {"strategy", "MergeCommit"}});
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["conflicts"].size(), 1u);
    // A conflict is a normal outcome: success is false, the conflicts are listed and error stays
    // null.
    EXPECT_EQ(r["error"], nullptr);
    EXPECT_EQ(a->git_status(), GitStatus::Conflicted);
    // The status change comes first, so a listener told about the conflict can already see the
    // agent as conflicted.
    EXPECT_EQ(events->names(), (std::vector<std::string>{"git-status-changed", "merge-conflict"}));
    EXPECT_EQ(events->named("merge-conflict")[0]["conflicts"][0]["file_path"], "README.md");

    // After the abort the agent is Committed again and can be merged another time.
    EXPECT_EQ(ok("abort_merge", {{"agentId", "id1"}}), nullptr);
    EXPECT_EQ(a->git_status(), GitStatus::Committed);
    EXPECT_EQ(read_file(w.ws / "README.md"), "main\n");
    EXPECT_EQ(git(w.ws, {"status", "--porcelain", "--untracked-files=no"}), "");
}

// Goes through the refusals one after the other on a single merge, then shows that the same undo
// works once nothing stands in its way.
TEST_F(MergeCommands, UndoOnlyTakesBackTheMergeItself) {
    auto wt = w.agent_with_change("a1", "f.txt", "1\n");
    auto a = agent("id1", "Agent One", wt, "a1");
    const auto pre = w.head();
    ok("merge_agent", {{"agentId", "id1"}});

    // Uncommitted edits of tracked files: refused, edit kept.
    write_file(w.ws / "README.md", "precious\n");
    // Undoing would reset tracked files and overwrite the edit, so the command has to refuse
    // before it changes anything.
    auto why = fails("undo_last_merge", {{"agentId", "id1"}});
    EXPECT_NE(why.find("uncommitted"), std::string::npos) << why;
    EXPECT_EQ(read_file(w.ws / "README.md"), "precious\n");

    // A later commit on the target: refused, the commit stays.
    git(w.ws, {"commit", "-q", "-am", "later work"});
    const auto later = w.head();
    why = fails("undo_last_merge", {{"agentId", "id1"}});
    EXPECT_NE(why.find("moved since the merge"), std::string::npos) << why;
    EXPECT_EQ(w.head(), later);
    // A refused undo leaves the agent merged, because its work is still on the target.
    EXPECT_EQ(a->git_status(), GitStatus::Merged);

    // Back to the merge: undo works and clears the record.
    git(w.ws, {"reset", "-q", "--hard", "HEAD~1"});
    // An untracked file does not block the undo and must survive it; only edits of tracked files
    // do.
    write_file(w.ws / "untracked.txt", "kept\n");
    EXPECT_EQ(ok("undo_last_merge", {{"agentId", "id1"}}), nullptr);
    EXPECT_EQ(w.head(), pre);
    EXPECT_FALSE(fs::exists(w.ws / "f.txt"));
    EXPECT_EQ(read_file(w.ws / "untracked.txt"), "kept\n");
    EXPECT_EQ(a->git_status(), GitStatus::Committed);
    EXPECT_FALSE(a->pre_merge_hash());
    EXPECT_FALSE(a->merge_timestamp());
    EXPECT_FALSE(a->post_merge_worktree_hash());
    // The record is used up by the first undo, so a second call cannot reset the branch again.
    EXPECT_EQ(fails("undo_last_merge", {{"agentId", "id1"}}), "No pre-merge state recorded");
}

// The recorded hashes alone are not enough: HEAD must still be the merge commit itself, or a reset
// would discard what the user put there.
TEST_F(MergeCommands, UndoNeverTakesAwayWorkPutInTheMergesPlace) {
    struct Case {
        const char* what;
        // What the user does after the merge, on main.
        void (*after)(Workspace&, const std::string& pre);
        // The agent's status the repository then calls for: a merge taken back by hand is
        // no longer one.
        GitStatus status;
    };
    // The first case has the right parent but the wrong commit: the user's commit sits directly on
    // the pre-merge commit. In the second the agent's work is still included, but amending gave
    // the commit a new hash. In the third the merge lies below a newer commit.
    const std::vector<Case> cases = {
        {"merge undone by hand, own work committed on the pre-merge commit",
         [](Workspace& work, const std::string& pre) {
             git(work.ws, {"reset", "-q", "--hard", pre});
             commit_file(work.ws, "mine.txt", "my own work\n", "my own work");
         },
         GitStatus::Committed},
        {"merge amended by the user",
         [](Workspace& work, const std::string&) {
             write_file(work.ws / "note.txt", "amended in\n");
             git(work.ws, {"add", "note.txt"});
             git(work.ws, {"commit", "-q", "--amend", "--no-edit"});
         },
         GitStatus::Merged},
        {"commits after the merge",
         [](Workspace& work, const std::string&) { commit_file(work.ws, "later.txt", "later\n", "later work"); },
         GitStatus::Merged},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Rounds share one repository, so branch and file names are numbered and the starting
        // commit is read anew each time.
        const std::string b = "u" + std::to_string(++n);
        auto wt = w.agent_with_change(b, b + ".txt", "agent\n");
        auto a = agent("id" + b, "Agent " + b, wt, b);
        const auto pre = w.head();
        ASSERT_EQ(ok("merge_agent", {{"agentId", "id" + b}})["success"], true);
        c.after(w, pre);
        // Taken after the user's step and before the undo, so the comparisons below show that a
        // refusal changed neither the history nor the files.
        const auto head = w.head();
        const auto status = git(w.ws, {"status", "--porcelain"});
        auto why = fails("undo_last_merge", {{"agentId", "id" + b}});
        EXPECT_NE(why.find("is no longer the merge commit"), std::string::npos) << why;
        EXPECT_EQ(w.head(), head);
        EXPECT_EQ(git(w.ws, {"status", "--porcelain"}), status);
        // In the first case the failed undo also moves the agent from Merged back to Committed,
        // because its work is no longer on main.
        EXPECT_EQ(a->git_status(), c.status);
        // Asked again, after the refresh of every agent read the repository: the same answer.
        ok("get_unified_diff", Json::object());
        EXPECT_EQ(a->git_status(), c.status);
        // The same text again means that the refresh did not clear the undo record; otherwise the
        // answer would be that no state is recorded.
        EXPECT_EQ(fails("undo_last_merge", {{"agentId", "id" + b}}), why);
    }
}

// No strategy is given, so this is a squash. Git keeps no MERGE_HEAD for "git merge --squash", and
// "git merge --abort" cannot take one back.
TEST_F(MergeCommands, AbortGivesTheSquashBackHoweverFarTheResolutionGot) {
    struct Case {
        const char* what;
        void (*resolve)(const fs::path& ws);
    };
    // The cases differ in how the index and the file look when the abort starts: unmerged entries,
    // a staged resolution, and a staged resolution with further edits on top.
    const std::vector<Case> cases = {
        {"nothing resolved", [](const fs::path&) {}},
        {"resolution staged",
         [](const fs::path& ws) {
             write_file(ws / "README.md", "resolved\n");
             git(ws, {"add", "README.md"});
         }},
        {"resolution staged, then edited again",
         [](const fs::path& ws) {
             write_file(ws / "README.md", "resolved\n");
             git(ws, {"add", "README.md"});
             write_file(ws / "README.md", "resolved, and more\n");
         }},
    };
    // Committed first so that the later change to it counts as an edit of a tracked file.
    commit_file(w.ws, "mine.txt", "base\n", "mine");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string b = "s" + std::to_string(++n);
        // The order builds the conflict: the agent branches off and rewrites README.md, then main
        // changes the same file. The new file merges without conflict and has to disappear on
        // abort, while the edit of mine.txt is unrelated and has to stay.
        auto wt = w.agent_with_change(b, "README.md", "agent " + b + "\n");
        commit_file(wt, b + "-new.txt", "new\n", "a new file too");
        commit_file(w.ws, "README.md", "main " + b + "\n", "main moves on");
        write_file(w.ws / "mine.txt", "user edit\n");
        auto a = agent("id" + b, "Agent " + b, wt, b);
        const auto head = w.head();
        // Compared again after the abort, so a stash entry made along the way must not be left
        // behind.
        const auto stash = git(w.ws, {"stash", "list"});
        auto r = ok("merge_agent", {{"agentId", "id" + b}});
        ASSERT_EQ(r["conflicts"].size(), 1u) << r.dump();
        EXPECT_EQ(a->git_status(), GitStatus::Conflicted);
        c.resolve(w.ws);

        auto aborted = call("abort_merge", {{"agentId", "id" + b}});
        ASSERT_TRUE(aborted.ok()) << aborted.error();
        EXPECT_EQ(*aborted, nullptr);
        EXPECT_EQ(a->git_status(), GitStatus::Committed);
        EXPECT_EQ(w.head(), head);
        EXPECT_EQ(read_file(w.ws / "README.md"), "main " + b + "\n");
        EXPECT_FALSE(fs::exists(w.ws / (b + "-new.txt")));
        EXPECT_EQ(read_file(w.ws / "mine.txt"), "user edit\n");
        // The space before M means that the edit is back in the working tree only and was not
        // staged on the way.
        EXPECT_EQ(git(w.ws, {"status", "--porcelain", "--untracked-files=no"}), " M mine.txt");
        EXPECT_EQ(git(w.ws, {"stash", "list"}), stash);
        // Drops the edit so that the next round starts from the committed file.
        git(w.ws, {"checkout", "-q", "--", "mine.txt"});
    }
}

// The index holds changes, but they do not come from a merge. An abort that simply reset the index
// would throw them away.
TEST_F(MergeCommands, AbortWithoutAMergeOfOursLeavesTheUsersStagedWorkAlone) {
    write_file(w.ws / "staged.txt", "mine\n");
    git(w.ws, {"add", "staged.txt"});
    auto wt = w.agent_with_change("x1", "f.txt", "1\n");
    agent("idx", "Agent X", wt, "x1");
    EXPECT_FALSE(call("abort_merge", {{"agentId", "idx"}}).ok());
    // An A in the first column shows that the file is still staged as new.
    EXPECT_EQ(git(w.ws, {"status", "--porcelain", "--untracked-files=no"}), "A  staged.txt");
}

TEST_F(MergeCommands, UndoIsRefusedOnAnotherBranch) {
    auto wt = w.agent_with_change("a1", "f.txt", "1\n");
    agent("id1", "Agent One", wt, "a1");
    ok("merge_agent", {{"agentId", "id1"}});
    // The new branch points at the merge commit itself, so HEAD has the expected hash and only the
    // branch name gives the reason to refuse.
    git(w.ws, {"checkout", "-q", "-b", "side"});
    auto why = fails("undo_last_merge", {{"agentId", "id1"}});
    EXPECT_NE(why.find("no longer on main"), std::string::npos) << why;
    EXPECT_TRUE(fs::exists(w.ws / "f.txt"));
}

// New work in the worktree makes the earlier undo point meaningless, so committing through the
// command drops it.
TEST_F(MergeCommands, ANewCommitClearsAStaleUndoPoint) {
    auto wt = w.agent_with_change("a1", "f.txt", "1\n");
    auto a = agent("id1", "Agent One", wt, "a1");
    ok("merge_agent", {{"agentId", "id1"}});
    ASSERT_TRUE(a->pre_merge_hash());
    write_file(wt / "g.txt", "more\n");
    ok("commit_changes", {{"agentId", "id1"}, {"message", "more work"}});
    EXPECT_FALSE(a->pre_merge_hash());
    EXPECT_EQ(fails("undo_last_merge", {{"agentId", "id1"}}), "No pre-merge state recorded");
}

// Each agent lacks one more piece of the setup, which pins both the texts and the order of the
// checks.
TEST_F(MergeCommands, LookupTexts) {
    EXPECT_EQ(fails("merge_agent", {{"agentId", "none"}}), "Agent not found");
    place_agent(fx.core(), "nows", "No WS", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(fails("merge_agent", {{"agentId", "nows"}}), "Git operations require a workspace agent");
    // Has a workspace and a worktree branch but no source branch; the next agent is the reverse.
    place_agent(fx.core(), "nosrc", "No Src", w.ws, std::nullopt, std::nullopt, std::string("b"));
    EXPECT_EQ(fails("merge_agent", {{"agentId", "nosrc"}}), "Source branch not set");
    place_agent(fx.core(), "nobr", "No Br", w.ws, std::nullopt, std::string("main"), std::nullopt);
    EXPECT_EQ(fails("merge_agent", {{"agentId", "nobr"}}), "Worktree branch not set");
    // This command names the id in its message, unlike the merge command above.
    EXPECT_EQ(fails("reset_git_status", {{"agentId", "zz"}}), "Agent zz not found");
}

// Covers one merge that works, one that conflicts and one that is not tried, with an uncommitted
// edit and a stash of the user's in the way.
TEST_F(MergeCommands, BatchStopsAtTheConflictAndLeavesTheWorkspaceClean) {
    write_file(w.ws / "old.txt", "x\n");
    git(w.ws, {"add", "old.txt"});
    // Made before the batch, so that a stash entry the batch creates for itself could be told
    // apart from the user's.
    git(w.ws, {"stash", "push", "-q", "-m", "user-stash"});
    auto wt1 = w.agent_with_change("b1", "one.txt", "1\n");
    auto wt2 = w.agent_with_change("b2", "README.md", "agent two\n");
    auto wt3 = w.agent_with_change("b3", "three.txt", "3\n");
    // Comes after the three branches were made, so only b2, which also changes README.md,
    // conflicts with it.
    commit_file(w.ws, "README.md", "main changed\n", "main");
    commit_file(w.ws, "mine.txt", "base\n", "mine");
    // An uncommitted edit of a tracked file that the batch has to work around and give back.
    write_file(w.ws / "mine.txt", "user edit\n");
    auto a1 = agent("id1", "First", wt1, "b1");
    auto a2 = agent("id2", "Second", wt2, "b2");
    auto a3 = agent("id3", "Third", wt3, "b3");
    // Nothing committed on its branch: not a candidate.
    auto wtn = w.add_worktree("bn");
    agent("idn", "Not committed", wtn, "bn", GitStatus::None);
    const auto before = w.head();

    auto r = ok("merge_all_safe", Json::object());
    EXPECT_EQ(r["merged"], Json::array({"id1"}));
    // Failed and skipped entries are pairs of agent id and reason, while merged holds bare ids.
    EXPECT_EQ(r["failed"], Json::array({Json::array({"id2", "Second has merge conflicts"})}));
    // The third change would merge without trouble, but the batch does not go on after a conflict.
    EXPECT_EQ(r["skipped"], Json::array({Json::array({"id3", "Skipped due to prior conflict (Third)"})}));
    auto progress = events->named("merge-progress");
    ASSERT_EQ(progress.size(), 1u);
    // The total is 3 because the agent with nothing committed is not counted. Progress is sent for
    // the finished merge alone, not for the failed or skipped one.
    EXPECT_EQ(progress[0], Json({{"current", 1}, {"total", 3}, {"agent_name", "First"}}));
    EXPECT_EQ(a1->git_status(), GitStatus::Merged);
    EXPECT_EQ(a1->pre_merge_hash(), before);  // the batch records the undo point too
    // The batch takes its failed attempt back, so the agent does not stay Conflicted as it would
    // after a single merge.
    EXPECT_EQ(a2->git_status(), GitStatus::Committed);
    EXPECT_EQ(a3->git_status(), GitStatus::Committed);

    // No half-done merge, the user's edit back, the user's stash untouched.
    EXPECT_EQ(git(w.ws, {"ls-files", "-u"}), "");
    EXPECT_EQ(git(w.ws, {"status", "--porcelain", "--untracked-files=no"}), " M mine.txt");
    EXPECT_EQ(read_file(w.ws / "mine.txt"), "user edit\n");
    EXPECT_EQ(read_file(w.ws / "README.md"), "main changed\n");
    // The only entry is the user's own, so nothing was popped by mistake and nothing was left
    // over.
    EXPECT_EQ(stash_subjects(w.ws), std::vector<std::string>{"On main: user-stash"});

    // The batch's undo point works for the merged agent.
    git(w.ws, {"stash", "push", "-q", "-m", "park"});
    // The edit of mine.txt was stashed just before, since an undo is refused while tracked files
    // have uncommitted changes.
    EXPECT_EQ(ok("undo_last_merge", {{"agentId", "id1"}}), nullptr);
    EXPECT_EQ(w.head(), before);
}

TEST_F(MergeCommands, BatchWithNoCandidatesSendsNothing) {
    auto r = ok("merge_all_safe", Json::object());
    // Comparing the text also fixes the order of the fields and shows that empty lists are sent as
    // lists.
    EXPECT_EQ(r.dump(), R"({"merged":[],"skipped":[],"failed":[]})");
    EXPECT_TRUE(events->all().empty());
}

TEST_F(MergeCommands, ResolverCommandsAnswerAnErrorUntilConnected) {
    // The spawner is not part of the fixture but set through a free function, so it is cleared
    // here instead of relying on what ran before.
    commands::set_conflict_resolver_spawner(nullptr);
    agent("id1", "Agent One", w.ws, "a1");
    EXPECT_EQ(fails("resolve_conflicts_with_agent", {{"agentId", "id1"}}), commands::kResolverUnavailable);
    EXPECT_EQ(fails("resolve_pull_conflicts", {{"workspacePath", w.ws.string()}}), commands::kResolverUnavailable);
}

// Two agents already use the plain name and the number 2, so the next free name is "Merge Agent
// 3".
TEST_F(MergeCommands, MergeResolverIsNamedAfterTheOthersAndGetsItsInstruction) {
    agent("id1", "Agent One", w.ws, "feat");
    place_agent(fx.core(), "m1", "Merge Agent", w.ws, w.ws, std::nullopt, std::nullopt, GitStatus::None);
    place_agent(fx.core(), "m2", "Merge Agent 2", w.ws, w.ws, std::nullopt, std::nullopt, GitStatus::None);
    std::shared_ptr<FakeAgent> started;
    commands::ResolverLaunch seen;
    // The lambda refers to the local variables above, so it has to be unset before they go out of
    // scope.
    commands::set_conflict_resolver_spawner(
        [&](Context& ctx, commands::ResolverLaunch launch) -> Task<Result<AgentInfo, std::string>> {
            seen = launch;
            started = std::make_shared<FakeAgent>("new-id", launch.name);
            started->set_worktree_path(launch.workspace);
            // Uses EXPECT because ASSERT contains a plain return, which is not allowed in a
            // coroutine. The agent is started before the lock on the list is taken, so the list is
            // not held during the start.
            EXPECT_TRUE((co_await started->spawn(launch.workspace, "", agent_services(ctx))).ok());
            auto g = co_await ctx.state.agents.lock();
            g->push_back(started);
            co_return started->info();
        });
    auto r = ok("resolve_conflicts_with_agent", {{"agentId", "id1"}, {"cols", 100}, {"rows", 40}});
    // Cleared before the checks, so a failing ASSERT below cannot leave a spawner behind that
    // points at dead locals.
    commands::set_conflict_resolver_spawner(nullptr);
    EXPECT_EQ(r["name"], "Merge Agent 3");
    EXPECT_EQ(seen.workspace, w.ws);
    EXPECT_EQ(seen.cols, 100);
    ASSERT_TRUE(started);
    const auto written = started->written_when(2);
    // Two separate writes are expected: the instruction, then the carriage return that submits it.
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0], commands::merge_conflict_instruction("feat", "main"));
    EXPECT_EQ(written[1], "\r");  // submitted, not only typed
    EXPECT_NE(started->written[0].find("from branch 'feat' into 'main'"), std::string::npos);
}

// The preferred kind wins if it is available; otherwise the first available one in a fixed order
// is taken.
TEST(ResolverKind, FallsBackInTheFixedOrder) {
    using K = AgentType;
    struct Case {
        K preferred;
        std::vector<K> on_path;
        K want;
    };
    // For KimiCode with Codex and ClaudeCode available the answer is ClaudeCode, so the order of
    // availability does not count. With nothing available the result is still a kind: the first in
    // the fixed order other than the preferred one, so ClaudeCode leads to Codex and KimiCode to
    // ClaudeCode.
    const std::vector<Case> cases = {
        {K::ClaudeCode, {K::ClaudeCode, K::Codex}, K::ClaudeCode},
        {K::ClaudeCode, {K::Codex}, K::Codex},
        {K::KimiCode, {K::Codex, K::ClaudeCode}, K::ClaudeCode},
        {K::Codex, {K::KimiCode}, K::KimiCode},
        {K::ClaudeCode, {}, K::Codex},
        {K::KimiCode, {}, K::ClaudeCode},
    };
    for (const auto& c : cases) {
        auto avail = [&](K k) { return std::find(c.on_path.begin(), c.on_path.end(), k) != c.on_path.end(); };
        EXPECT_EQ(commands::choose_resolver_kind(c.preferred, avail), c.want);
    }
}

TEST(PullConflictText, ListsOnlyTheStrictPairs) {
    // Input in git's short status form: two state letters, a space and the path. "DD" is left out
    // although git counts it as unmerged, and " M" is an ordinary edit.
    auto paths = commands::pull_conflict_paths("UU a.txt\nAA b.txt\nDD c.txt\n M d.txt\nUD e.txt\n");
    EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "b.txt", "e.txt"}));
    auto text = commands::pull_conflict_instruction(paths);
    // Searching from "are:" to "Resolve" pins the whole list, so an extra or missing path would be
    // noticed.
    EXPECT_NE(text.find("are: a.txt, b.txt, e.txt. Resolve"), std::string::npos) << text;
}

}  // namespace
}  // namespace vorn::test
