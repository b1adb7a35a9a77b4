// The git actions against the states users leave their repositories in: clean, dirty, with
// a stash of their own, with their own merge, rebase, cherry-pick or bisect in progress.
// Each action either does its work and gives every piece of the user's state back, or
// refuses, naming the operation, and leaves branch, index, working tree and stash alone.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "merge_test_support.hpp"

namespace vorn::test {
namespace {

// What a user would look at after the action.
using Snapshot = RepoView;
Snapshot snapshot(const fs::path& repo) { return repo_view(repo); }

enum class State { Clean, Dirty, OwnStash, Merging, Rebasing, CherryPicking, Bisecting };

struct StateCase {
    State state;
    const char* name;
    const char* operation;  // named in the refusal; null: the action goes ahead
};

const std::vector<StateCase> kStates = {
    {State::Clean, "clean", nullptr},
    {State::Dirty, "dirty", nullptr},
    {State::OwnStash, "own stash", nullptr},
    {State::Merging, "merge in progress, resolution staged", "a merge"},
    {State::Rebasing, "rebase stopped in a conflict", "a rebase"},
    {State::CherryPicking, "cherry-pick stopped in a conflict", "a cherry-pick"},
    {State::Bisecting, "bisect started", "a bisect"},
};

// Leaves `repo` in the state; the conflicting ones fight over README.md.
void enter(const fs::path& repo, State s) {
    const std::string base = git(repo, {"rev-parse", "--abbrev-ref", "HEAD"});
    auto diverge = [&] {
        git(repo, {"checkout", "-q", "-b", "side"});
        commit_file(repo, "README.md", "side\n", "side edit");
        git(repo, {"checkout", "-q", base});
        commit_file(repo, "README.md", "main again\n", "main edit");
    };
    switch (s) {
        case State::Clean: break;
        case State::Dirty:
            write_file(repo / "README.md", "user edit\n");
            write_file(repo / "notes.txt", "untracked notes\n");
            break;
        case State::OwnStash:
            write_file(repo / "README.md", "put aside\n");
            git(repo, {"stash", "push", "-q", "-m", "user-stash"});
            break;
        case State::Merging:
            diverge();
            EXPECT_NE(git_try(repo, {"merge", "-q", "side"}).exit_code, 0);
            write_file(repo / "README.md", "resolved by hand\n");
            git(repo, {"add", "README.md"});
            break;
        case State::Rebasing:
            diverge();
            git(repo, {"checkout", "-q", "side"});
            EXPECT_NE(git_try(repo, {"rebase", base}).exit_code, 0);
            break;
        case State::CherryPicking:
            diverge();
            EXPECT_NE(git_try(repo, {"cherry-pick", "side"}).exit_code, 0);
            break;
        case State::Bisecting: git(repo, {"bisect", "start"}); break;
    }
}

class UserStates : public ::testing::Test {};

// A workspace with a remote that moved on, and a committed agent on branch a1.
struct Scene : CommandFixture {
    Workspace w;
    TempDir remote_dir;
    fs::path bare = remote_dir / "origin.git";
    fs::path wt;
    std::shared_ptr<FakeAgent> agent;

    Scene() {
        must({"git", "init", "-q", "--bare", bare.string()});
        git(w.ws, {"remote", "add", "origin", bare.string()});
        git(w.ws, {"push", "-q", "-u", "origin", "main"});
        const auto moved = git(bare, {"-c", "user.name=T", "-c", "user.email=t@e", "commit-tree", "main^{tree}", "-p",
                                      "main", "-m", "remote work"});
        git(bare, {"update-ref", "refs/heads/main", moved});
        wt = w.agent_with_change("a1", "agent.txt", "agent work\n");
        agent = place_agent(core(), "id1", "Agent One", w.ws, wt, std::string("main"), std::string("a1"));
    }
};

struct ActionCase {
    const char* name;
    std::function<std::string(Scene&)> run;  // "" when it went ahead, else the refusal text
};

std::string result_error(const Json& r) { return r["success"] == true ? std::string() : r["error"].dump(); }

const std::vector<ActionCase> kActions = {
    {"merge_agent",
     [](Scene& s) {
         return result_error(s.ok("merge_agent", {{"agentId", "id1"}}));
     }},
    {"merge_all_safe",
     [](Scene& s) {
         auto r = s.ok("merge_all_safe", Json::object());
         return r["merged"].size() == 1 ? std::string() : r["failed"].dump();
     }},
    {"cherry_pick_files",
     [](Scene& s) {
         auto r = s.call("cherry_pick_files", {{"agentId", "id1"}, {"files", {"agent.txt"}}});
         return r.ok() ? std::string() : r.error();
     }},
    {"pull_branch",
     [](Scene& s) {
         return result_error(s.ok("pull_branch", {{"workspacePath", s.w.ws.string()}}));
     }},
};

// One case per action and state: each sets up its own repositories, and together they are
// the slowest part of the unit tests, so they run side by side.
class WorkspaceActions : public ::testing::TestWithParam<std::tuple<std::size_t, std::size_t>> {};

TEST_P(WorkspaceActions, GoAheadOrRefuseAndKeepTheUsersState) {
    const ActionCase& action = kActions[std::get<0>(GetParam())];
    const StateCase& st = kStates[std::get<1>(GetParam())];
    SCOPED_TRACE(std::string(action.name) + " / " + st.name);
    Scene s;
    enter(s.w.ws, st.state);
    const Snapshot before = snapshot(s.w.ws);
    const std::string refusal = action.run(s);
    const Snapshot after = snapshot(s.w.ws);
    if (st.operation) {
        EXPECT_NE(refusal.find(std::string("has ") + st.operation + " in progress"), std::string::npos) << refusal;
        EXPECT_EQ(after, before);
        EXPECT_EQ(s.agent->git_status(), GitStatus::Committed);
        return;
    }
    EXPECT_EQ(refusal, "");
    // The work arrived, and the user's branch, edits and stash are as they were.
    EXPECT_EQ(after.branch, "main");
    EXPECT_EQ(after.status, before.status);
    EXPECT_EQ(after.stash, before.stash);
    EXPECT_EQ(after.readme, before.readme);
    EXPECT_EQ(after.markers, "");
    if (std::string(action.name) == "pull_branch") {
        EXPECT_EQ(after.head, git(s.bare, {"rev-parse", "main"}));
    } else {
        EXPECT_NE(after.head, before.head);
        EXPECT_EQ(git(s.w.ws, {"show", "HEAD:agent.txt"}), "agent work");
    }
}

INSTANTIATE_TEST_SUITE_P(UserStates, WorkspaceActions,
                         ::testing::Combine(::testing::Range<std::size_t>(0, kActions.size()),
                                            ::testing::Range<std::size_t>(0, kStates.size())),
                         [](const auto& test) {
                             std::string name = std::string(kActions[std::get<0>(test.param)].name) + "_" +
                                                kStates[std::get<1>(test.param)].name;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// Copying files in from a detached HEAD that has commits of its own would switch away from
// them and leave them on no branch: refused, naming them, with nothing touched.
TEST_F(UserStates, CherryPickFromADetachedHeadWithItsOwnCommitsIsRefused) {
    Scene s;
    git(s.w.ws, {"checkout", "-q", "--detach"});
    commit_file(s.w.ws, "loose.txt", "loose\n", "loose work");
    const std::string loose = git(s.w.ws, {"rev-parse", "HEAD"});
    const Snapshot before = snapshot(s.w.ws);
    auto r = s.call("cherry_pick_files", {{"agentId", "id1"}, {"files", {"agent.txt"}}});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("detached HEAD with commits that are on no branch (" + loose.substr(0, 7)),
              std::string::npos)
        << r.error();
    EXPECT_NE(r.error().find("loose work"), std::string::npos) << r.error();
    EXPECT_EQ(snapshot(s.w.ws), before);
    EXPECT_EQ(git(s.w.ws, {"rev-parse", "HEAD"}), loose);
    EXPECT_EQ(s.agent->git_status(), GitStatus::Committed);
}

TEST_F(UserStates, UndoLastCommitRefusesWhileTheWorktreeIsBusy) {
    for (const auto& st : kStates) {
        SCOPED_TRACE(st.name);
        Scene s;
        enter(s.wt, st.state);
        const Snapshot before = snapshot(s.wt);
        const std::string parent = git(s.wt, {"rev-parse", "HEAD~1"});
        auto r = s.call("undo_last_commit", {{"agentId", "id1"}});
        const Snapshot after = snapshot(s.wt);
        if (st.operation) {
            ASSERT_FALSE(r.ok());
            EXPECT_NE(r.error().find(std::string("has ") + st.operation + " in progress"), std::string::npos)
                << r.error();
            EXPECT_EQ(after, before);
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(after.head, parent);
        EXPECT_EQ(after.stash, before.stash);
        EXPECT_EQ(after.readme, before.readme);
        // The commit's file is back as an uncommitted change.
        EXPECT_NE(after.status.find("agent.txt"), std::string::npos) << after.status;
    }
}

// "Abort merge" on an agent ends only a merge that merging that agent started: the user's
// own merge, rebase, cherry-pick or bisect stays exactly as it was.
TEST_F(UserStates, AbortMergeLeavesTheUsersOwnOperationAlone) {
    for (const auto& st : kStates) {
        if (!st.operation) continue;
        SCOPED_TRACE(st.name);
        Scene s;
        enter(s.w.ws, st.state);
        const Snapshot before = snapshot(s.w.ws);
        auto r = s.call("abort_merge", {{"agentId", "id1"}});
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().find(std::string("has ") + st.operation + " in progress that was not started by merging"),
                  std::string::npos)
            << r.error();
        EXPECT_EQ(snapshot(s.w.ws), before);
    }
}

}  // namespace
}  // namespace vorn::test
