// Push and pull of the workspace against a bare repository as its remote.
#include <gtest/gtest.h>

#include <algorithm>

#include "merge_test_support.hpp"

namespace vorn::test {
namespace {

// Runs push_branch, pull_branch and abort_pull on real repositories: the workspace w.ws, a bare
// remote, and a second clone, other, that plays another person pushing to the same main. Tests
// make the sides differ by committing in one or both, run a command, then check its JSON answer
// and ask git what really happened. Outcomes that git decides, such as a rejected push or a
// conflict, are read through ok with success false, while commands that decline the request are
// read through fails as text.
class PushPull : public ::testing::Test, public CommandFixture {
protected:
    // Declared ahead of remote and other because their initializers read w.tmp, and members are
    // initialized in declaration order.
    Workspace w;
    fs::path remote = w.tmp / "remote.git";
    fs::path other = w.tmp / "other";

    void SetUp() override {
        must({"git", "init", "-q", "--bare", "-b", "main", remote.string()});
        git(w.ws, {"remote", "add", "origin", remote.string()});
        // Has to come before the clone, so that other starts from the same main. The -u records
        // origin/main as upstream, which the plain git pull in the settings test relies on.
        git(w.ws, {"push", "-q", "-u", "origin", "main"});
        must({"git", "clone", "-q", remote.string(), other.string()});
        git(other, {"config", "user.email", "o@example.com"});
        git(other, {"config", "user.name", "Other"});
    }
    Json ws() { return w.ws.string(); }
};

TEST_F(PushPull, PushSetsUpstreamAndAnnouncesIt) {
    // Both remotes lead to the same repository, so only the answer and the upstream setting can
    // show that origin was picked when remote is null.
    git(w.ws, {"remote", "add", "upstream", remote.string()});
    git(w.ws, {"checkout", "-q", "-b", "feature"});
    commit_file(w.ws, "f.txt", "1\n", "feature");
    auto r = ok("push_branch", {{"workspacePath", ws()}, {"branch", nullptr}, {"remote", nullptr}});
    EXPECT_EQ(r.dump(), R"({"success":true,"remote":"origin","branch":"feature","error":null})");
    EXPECT_EQ(git(w.ws, {"rev-parse", "--abbrev-ref", "feature@{upstream}"}), "origin/feature");
    EXPECT_EQ(git(remote, {"rev-parse", "feature"}), w.head());
    auto done = events->named("push-completed");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].dump(), R"({"branch":"feature","remote":"origin"})");
}

TEST_F(PushPull, RejectedPushIsAResultNotAFailure) {
    commit_file(other, "o.txt", "o\n", "other side");
    git(other, {"push", "-q", "origin", "main"});
    // Our commit sits on the old tip while the remote's main has moved on, so the push is not a
    // fast-forward and git rejects it.
    commit_file(w.ws, "w.txt", "w\n", "our side");
    auto r = ok("push_branch", {{"workspacePath", ws()}});
    EXPECT_EQ(r["success"], false);
    EXPECT_NE(r["error"].get<std::string>().find("rejected"), std::string::npos) << r.dump();
    EXPECT_TRUE(events->named("push-completed").empty());
}

TEST_F(PushPull, OutsideTextNeverBecomesAnOption) {
    const std::vector<std::pair<Json, std::string>> cases = {
        {{{"remote", "--upload-pack=touch pwned"}}, "No remote configured: No such remote: --upload-pack=touch pwned"},
        {{{"remote", "nosuch"}}, "No remote configured: No such remote: nosuch"},
        {{{"branch", "--force"}}, "Branch not found: Invalid branch name: --force"},
        {{{"branch", "a..b"}}, "Branch not found: Invalid branch name: a..b"},
    };
    // Taken by value because cases is const and each args still needs its workspacePath.
    for (auto [args, want] : cases) {
        SCOPED_TRACE(args.dump());
        args["workspacePath"] = ws();
        EXPECT_EQ(fails("push_branch", args), want);
    }
    // git runs the program that --upload-pack names, so had the remote's name been read as an
    // option, touch could have left this file.
    EXPECT_FALSE(fs::exists(w.ws / "pwned"));
}

TEST_F(PushPull, NoRemoteFailsWithItsText) {
    git(w.ws, {"remote", "remove", "origin"});
    EXPECT_EQ(fails("push_branch", {{"workspacePath", ws()}}),
              "No remote configured: No remote configured for this repository");
}

// The user's pull settings decide what a pull does; the answer says what it did.
TEST_F(PushPull, PullFollowsTheUsersSettingsAndSaysWhatItDid) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> config;
        bool remote_ahead, local_ahead;
        bool success;
        const char* outcome;  // or the start of git's reason when refused
        std::size_t parents;  // of HEAD afterwards
    };
    const std::vector<Case> cases = {
        {"no settings, diverged: a merge", {}, true, true, true, "merge", 2},
        {"pull.rebase, diverged: a rebase", {{"pull.rebase", "true"}}, true, true, true, "rebase", 1},
        {"branch's rebase setting", {{"branch.main.rebase", "true"}}, true, true, true, "rebase", 1},
        {"pull.ff=only, diverged: refused",
         {{"pull.ff", "only"}},
         true,
         true,
         false,
         "Not possible to fast-forward",
         1},
        {"pull.ff=only, behind: fast-forward", {{"pull.ff", "only"}}, true, false, true, "fast-forward", 1},
        {"nothing new", {}, false, true, true, "up to date", 1},
    };
    // Gives each case its own file names, w0.txt and o0.txt, then w1.txt and so on. Reusing a name
    // with the same content would leave nothing to commit, and separate files on the two sides
    // keep the pulls free of conflicts.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [k, v] : c.config) git(w.ws, {"config", k, v});
        const std::string tag = std::to_string(n++);
        if (c.remote_ahead) {
            commit_file(other, "o" + tag + ".txt", "o\n", "other side " + tag);
            git(other, {"push", "-q", "origin", "main"});
        }
        if (c.local_ahead) commit_file(w.ws, "w" + tag + ".txt", "w\n", "our side " + tag);
        // Read after the local commit, so a refused pull must leave that commit as HEAD.
        const auto before = w.head();
        auto r = ok("pull_branch", {{"workspacePath", ws()}});
        EXPECT_EQ(r["success"], c.success) << r.dump();
        if (c.success) {
            EXPECT_EQ(r["outcome"], c.outcome) << r.dump();
            EXPECT_EQ(r["error"], nullptr);
        } else {
            EXPECT_NE(r["error"].get<std::string>().find(c.outcome), std::string::npos) << r.dump();
            EXPECT_EQ(w.head(), before);
        }
        // Prints the commit's hash followed by its parents, separated by spaces, so the spaces
        // count the parents: a merge prints three hashes with two spaces, a rebased commit two
        // hashes with one.
        auto parents = git(w.ws, {"rev-list", "--parents", "-n", "1", "HEAD"});
        EXPECT_EQ(static_cast<std::size_t>(std::count(parents.begin(), parents.end(), ' ')), c.parents);
        if (std::string(c.outcome) == "rebase") {
            // Our commit replayed on top of what was fetched.
            EXPECT_EQ(git(w.ws, {"rev-parse", "HEAD^"}), git(w.ws, {"rev-parse", "origin/main"}));
            // Replaying gives the commit a new hash, so it is recognized by its subject.
            EXPECT_EQ(git(w.ws, {"log", "-1", "--format=%s"}), "our side " + tag);
        }
        EXPECT_EQ(git(w.ws, {"status", "--porcelain"}), "");
        // Must precede the catch-up pull below: with pull.ff=only still set, git would refuse that
        // merge too. It also keeps one case's settings out of the next.
        for (const auto& [k, v] : c.config) git(w.ws, {"config", "--unset", k});
        // Both sides even again for the next case.
        if (!c.success) git(w.ws, {"pull", "-q", "--no-rebase", "--no-edit"});
        git(w.ws, {"push", "-q", "origin", "main"});
        // A fast-forward by now; without it, the next push from other would be rejected.
        git(other, {"pull", "-q", "--no-rebase", "--no-edit"});
    }
}

TEST_F(PushPull, RebasingPullStoppedInConflictsIsAbortedBackToWhereItWas) {
    git(w.ws, {"config", "pull.rebase", "true"});
    commit_file(other, "README.md", "theirs\n", "other side");
    git(other, {"push", "-q", "origin", "main"});
    commit_file(w.ws, "README.md", "ours\n", "our side");
    const auto head = w.head();
    auto r = ok("pull_branch", {{"workspacePath", ws()}});
    EXPECT_EQ(r["success"], false);
    // The outcome names the way the pull was going even though it stopped.
    EXPECT_EQ(r["outcome"], "rebase");
    EXPECT_EQ(r["conflicts"].dump(), R"([{"file_path":"README.md","conflict_type":"BothModified"}])");
    EXPECT_EQ(ok("abort_pull", {{"workspacePath", ws()}}), nullptr);
    EXPECT_EQ(w.head(), head);
    // HEAD is detached while a rebase is stopped, and symbolic-ref fails then, so this shows main
    // is checked out again.
    EXPECT_EQ(git(w.ws, {"symbolic-ref", "--short", "HEAD"}), "main");
    EXPECT_EQ(read_file(w.ws / "README.md"), "ours\n");
    EXPECT_EQ(repo_view(w.ws).markers, "");

    // A rebase the user started by hand is not the pull's to abort.
    commit_file(w.ws, "README.md", "mine\n", "mine");
    // Starts side at the "ours" commit, one before "mine". Both branches then change the same line
    // of README.md, so rebasing side onto main has to stop.
    git(w.ws, {"branch", "side", "HEAD~1"});
    git(w.ws, {"checkout", "-q", "side"});
    commit_file(w.ws, "README.md", "side\n", "side edit");
    ASSERT_NE(git_try(w.ws, {"rebase", "main"}).exit_code, 0);
    auto why = fails("abort_pull", {{"workspacePath", ws()}});
    EXPECT_NE(why.find("did not come from a pull"), std::string::npos) << why;
    // The refusal must leave the user's rebase in progress.
    EXPECT_NE(repo_view(w.ws).markers.find("rebase-merge"), std::string::npos);
}

TEST_F(PushPull, ConflictedPullListsFilesAndAbortEndsOnlyThatMerge) {
    commit_file(other, "README.md", "theirs\n", "other side");
    git(other, {"push", "-q", "origin", "main"});
    commit_file(w.ws, "README.md", "ours\n", "our side");
    const auto head = w.head();
    auto r = ok("pull_branch", {{"workspacePath", ws()}});
    EXPECT_EQ(r["success"], false);
    // Conflicts are told through their own list, so error stays null.
    EXPECT_EQ(r["error"], nullptr);
    EXPECT_EQ(r["conflicts"].dump(), R"([{"file_path":"README.md","conflict_type":"BothModified"}])");
    EXPECT_EQ(ok("abort_pull", {{"workspacePath", ws()}}), nullptr);
    EXPECT_EQ(w.head(), head);
    EXPECT_EQ(read_file(w.ws / "README.md"), "ours\n");
    // The first abort ended the merge, so a second one finds nothing to abort.
    EXPECT_NE(fails("abort_pull", {{"workspacePath", ws()}}).find("MERGE_HEAD missing"), std::string::npos);
}

TEST_F(PushPull, AbortPullLeavesAnAgentsMergeAlone) {
    git(w.ws, {"fetch", "-q", "origin"});  // a FETCH_HEAD that is not the merge in progress
    auto wt = w.agent_with_change("a1", "README.md", "agent\n");
    commit_file(w.ws, "README.md", "main\n", "main");
    // MERGE_HEAD is now the tip of a1, while FETCH_HEAD holds what came from origin. The assertion
    // makes sure a merge really is in progress before the abort is tried.
    ASSERT_NE(git_try(w.ws, {"merge", "a1"}).exit_code, 0);
    auto why = fails("abort_pull", {{"workspacePath", ws()}});
    EXPECT_NE(why.find("did not come from a pull"), std::string::npos) << why;
    // Succeeds only while MERGE_HEAD resolves, so the agent's merge is still open.
    EXPECT_EQ(git_try(w.ws, {"rev-parse", "-q", "--verify", "MERGE_HEAD"}).exit_code, 0);
}

TEST_F(PushPull, PullRefusedByLocalEditsKeepsThemAndReportsGit) {
    commit_file(other, "README.md", "theirs\n", "other side");
    git(other, {"push", "-q", "origin", "main"});
    // Left uncommitted on purpose: git stops before merging rather than overwrite the edit, so
    // conflicts is null here and the reason is in error.
    write_file(w.ws / "README.md", "uncommitted\n");
    auto r = ok("pull_branch", {{"workspacePath", ws()}});
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["conflicts"], nullptr);
    EXPECT_NE(r["error"].get<std::string>().find("overwritten"), std::string::npos) << r.dump();
    EXPECT_EQ(read_file(w.ws / "README.md"), "uncommitted\n");
}

}  // namespace
}  // namespace vorn::test
