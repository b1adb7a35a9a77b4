// Merges and commits that outlive the process: a stopped merge is aborted only while the
// workspace is exactly as that merge left it, its record survives a restart, and a run
// killed at any step of a merge or a commit is finished or taken back by the next one, with
// the user's branch, edits and stash where they belong. The kills are real: the test runs
// its own binary as the program and a git on PATH that ends it with SIGKILL at a named step.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include "git_ops/merge.hpp"
#include "git_ops/merge_journal.hpp"
#include "git_ops/worktree_ops.hpp"
#include "session/session.hpp"
#include "merge_test_support.hpp"
#include "worktree/isolation_hide.hpp"

namespace vorn::test {
namespace {

using View = RepoView;
View view(const fs::path& repo) { return repo_view(repo); }

fs::path journal_of(const fs::path& repo) {
    return fs::path(git(repo, {"rev-parse", "--path-format=absolute", "--git-common-dir"})) / "vorn-merge.json";
}

// The agent's record as a restarted program reads it, settled against the repository.
AgentInfo settled_record(CommandFixture& f, const fs::path& ws, const fs::path& wt, GitStatus saved) {
    AgentInfo info;
    info.id = "id1";
    info.name = "Agent One";
    info.workspace_path = ws.string();
    info.worktree_path = wt.string();
    info.source_branch = "main";
    info.worktree_branch = "a1";
    info.git_status = saved;
    std::vector<AgentInfo*> records{&info};
    await(f.core().runtime, commands::settle_saved_merges(f.core().ctx, records));
    return info;
}

// A merge of agent a1 into main that stops in conflicts over README.md, with the user's
// tracked edit of another file put aside in the stash.
struct Stopped {
    Workspace w;
    fs::path wt;
    std::string pre;

    explicit Stopped(bool merge_commit) {
        wt = w.agent_with_change("a1", "README.md", "agent line\n");
        commit_file(w.ws, "README.md", "main line\n", "main moves on");
        commit_file(w.ws, "other.txt", "base\n", "other");
        write_file(w.ws / "other.txt", "user edit\n");
        pre = w.head();
        Runtime rt{2, 4};
        auto r = await(rt, merge_worktree_branch(rt, w.ws, "main", "a1", "Merge it", wt, merge_commit, "id1"));
        EXPECT_TRUE(r.ok() && r->conflicts) << (r.ok() ? merge_result_to_json(*r).dump() : r.error().to_string());
        EXPECT_EQ(read_file(w.ws / "other.txt"), "base\n");  // in the stash until the end
    }
};

TEST(MergeJournal, AbortRefusesAWorkspaceTheMergeNoLongerOwnsAndTouchesNothing) {
    struct Case {
        const char* name;
        bool merge_commit;
        std::function<void(Stopped&)> act;  // what the user or the resolving agent did since
        const char* says;
    };
    const std::vector<Case> cases = {
        {"squash ended by hand, then new files staged and edits made", false,
         [](Stopped& s) {
             git(s.w.ws, {"reset", "-q", "--hard"});
             write_file(s.w.ws / "new.txt", "brand new\n");
             git(s.w.ws, {"add", "new.txt"});
             write_file(s.w.ws / "README.md", "user rewrite\n");
         },
         "SQUASH_MSG missing"},
        {"squash still stopped, an unrelated file staged", false,
         [](Stopped& s) {
             write_file(s.w.ws / "mine.txt", "mine\n");
             git(s.w.ws, {"add", "mine.txt"});
         },
         "the index holds changes the merge did not make (mine.txt)"},
        {"merge ended by hand, the user's own merge in progress", true,
         [](Stopped& s) {
             git(s.w.ws, {"merge", "--abort"});
             git(s.w.ws, {"checkout", "-q", "-b", "side", s.pre + "~2"});
             commit_file(s.w.ws, "README.md", "side line\n", "side");
             git(s.w.ws, {"checkout", "-q", "main"});
             EXPECT_NE(git_try(s.w.ws, {"merge", "-q", "side"}).exit_code, 0);
         },
         "another merge is in progress (MERGE_HEAD is"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stopped s(c.merge_commit);
        c.act(s);
        const View before = view(s.w.ws);
        const std::string journal_before = read_file(journal_of(s.w.ws));
        CommandFixture f;
        place_agent(f.core(), "id1", "Agent One", s.w.ws, s.wt, std::string("main"), std::string("a1"),
                    GitStatus::Conflicted);
        const std::string refusal = f.fails("abort_merge", {{"agentId", "id1"}});
        EXPECT_NE(refusal.find(c.says), std::string::npos) << refusal;
        EXPECT_EQ(view(s.w.ws), before);
        if (std::string(c.name).starts_with("squash still")) {
            // Still ours: the record stays for a later abort.
            EXPECT_EQ(read_file(journal_of(s.w.ws)), journal_before);
        }
    }
}

TEST(MergeJournal, AfterARestartAbortEndsOurStoppedMergeAndGivesTheEditsBack) {
    for (bool merge_commit : {false, true}) {
        SCOPED_TRACE(merge_commit ? "merge commit" : "squash");
        Stopped s(merge_commit);
        // A new program: nothing of the first run is in memory.
        CommandFixture f;
        const AgentInfo record = settled_record(f, s.w.ws, s.wt, GitStatus::None);
        EXPECT_EQ(record.git_status, GitStatus::Conflicted);
        place_agent(f.core(), "id1", "Agent One", s.w.ws, s.wt, std::string("main"), std::string("a1"),
                    GitStatus::Conflicted);
        const Json answer = f.ok("abort_merge", {{"agentId", "id1"}});
        EXPECT_TRUE(answer.is_null()) << answer.dump();
        const View after = view(s.w.ws);
        EXPECT_EQ(after.head, s.pre);
        EXPECT_EQ(after.markers, "");
        EXPECT_EQ(after.stash, "");
        EXPECT_EQ(read_file(s.w.ws / "other.txt"), "user edit\n");
        EXPECT_EQ(read_file(s.w.ws / "README.md"), "main line\n");
        EXPECT_FALSE(fs::exists(journal_of(s.w.ws)));
    }
}

TEST(MergeJournal, AMergeTheResolvingAgentCommittedIsMergedAndCanBeUndone) {
    Stopped s(true);
    // The resolving agent's work.
    write_file(s.w.ws / "README.md", "both lines\n");
    git(s.w.ws, {"add", "README.md"});
    git(s.w.ws, {"commit", "-q", "--no-edit"});
    const std::string made = s.w.head();

    CommandFixture f;
    auto agent = place_agent(f.core(), "id1", "Agent One", s.w.ws, s.wt, std::string("main"), std::string("a1"),
                             GitStatus::Conflicted);
    const std::string refusal = f.fails("abort_merge", {{"agentId", "id1"}});
    EXPECT_NE(refusal.find("was completed as commit " + made.substr(0, 10)), std::string::npos) << refusal;
    EXPECT_EQ(agent->git_status(), GitStatus::Merged);
    EXPECT_EQ(agent->pre_merge_hash(), s.pre);
    // The edits put aside for the merge are back, and nothing of the merge is pending.
    EXPECT_EQ(read_file(s.w.ws / "other.txt"), "user edit\n");
    EXPECT_EQ(git(s.w.ws, {"stash", "list"}), "");
    EXPECT_EQ(view(s.w.ws).markers, "");
    // The undo knows the commit from the journal, not from memory.
    git(s.w.ws, {"checkout", "-q", "--", "other.txt"});
    f.ok("undo_last_merge", {{"agentId", "id1"}});
    EXPECT_EQ(s.w.head(), s.pre);
}

TEST(MergeJournal, AMergeCommitUndoSurvivesARestart) {
    Workspace w;
    auto wt = w.agent_with_change("a1", "feature.txt", "feature\n");
    const std::string pre = w.head();
    {
        CommandFixture first;
        place_agent(first.core(), "id1", "Agent One", w.ws, wt, std::string("main"), std::string("a1"));
        const Json r = first.ok("merge_agent", {{"agentId", "id1"}, {"strategy", "MergeCommit"}});
        ASSERT_EQ(r["success"], true) << r.dump();
    }
    CommandFixture second;
    auto agent = place_agent(second.core(), "id1", "Agent One", w.ws, wt, std::string("main"), std::string("a1"),
                             GitStatus::Merged);
    agent->set_pre_merge_hash(pre);
    second.ok("undo_last_merge", {{"agentId", "id1"}});
    EXPECT_EQ(w.head(), pre);
}

// A merge that ended well is "Merged" after a restart too: the saved record keeps its
// status and undo point, and the restarted program acts on them.
TEST(MergeJournal, AMergedAgentIsStillMergedAfterARestart) {
    Workspace w;
    auto wt = w.agent_with_change("a1", "feature.txt", "feature\n");
    const std::string pre = w.head();
    CommandFixture second;
    {
        CommandFixture first;
        place_agent(first.core(), "id1", "Agent One", w.ws, wt, std::string("main"), std::string("a1"));
        const Json r = first.ok("merge_agent", {{"agentId", "id1"}, {"strategy", "MergeCommit"}});
        ASSERT_EQ(r["success"], true) << r.dump();
        fs::create_directories(first.fx.data_dir());
        auto persisted = first.fx.call("persist_session");
        ASSERT_TRUE(persisted.ok()) << persisted.error();
        finish_session_saves();
        fs::create_directories(second.fx.data_dir());
        fs::copy(first.fx.data_dir(), second.fx.data_dir(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }
    auto answer = second.fx.call("restore_session");
    ASSERT_TRUE(answer.ok()) << answer.error();
    const Json& restored = *answer;
    ASSERT_EQ(restored["agents"].size(), 1u) << restored.dump();
    const Json& info = restored["agents"][0]["info"];
    EXPECT_EQ(info["git_status"], "Merged") << info.dump();
    EXPECT_EQ(info["pre_merge_hash"], pre) << info.dump();
    EXPECT_NE(w.head(), pre);
    second.ok("undo_last_merge", {{"agentId", "id1"}});
    EXPECT_EQ(w.head(), pre);
}

// The program ended right after a merge, before the record was saved again: the restarted
// program reads the merge back from the repository, as long as it still stands.
TEST(MergeJournal, AMergeThatEndedAfterTheLastSavedRecordIsReadBackFromTheRepository) {
    struct Case {
        const char* name;
        std::function<void(Workspace&, const fs::path&, const std::string&)> then;
        GitStatus status;
    };
    const Case cases[] = {
        {"nothing since", [](Workspace&, const fs::path&, const std::string&) {}, GitStatus::Merged},
        {"the agent committed since",
         [](Workspace&, const fs::path& wt, const std::string&) { commit_file(wt, "more.txt", "more\n", "more work"); },
         GitStatus::Committed},
        {"the user took the merge back",
         [](Workspace& w, const fs::path&, const std::string& pre) { git(w.ws, {"reset", "-q", "--hard", pre}); },
         GitStatus::Committed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Workspace w;
        auto wt = w.agent_with_change("a1", "feature.txt", "feature\n");
        const std::string pre = w.head();
        {
            Runtime rt{2, 4};
            auto r = await(rt, merge_worktree_branch(rt, w.ws, "main", "a1", "Merge it", wt, false, "id1"));
            ASSERT_TRUE(r.ok() && r->success) << (r.ok() ? merge_result_to_json(*r).dump() : r.error().to_string());
        }
        c.then(w, wt, pre);
        CommandFixture restarted;
        const AgentInfo record = settled_record(restarted, w.ws, wt, GitStatus::Committed);
        EXPECT_EQ(record.git_status, c.status);
        if (c.status == GitStatus::Merged) {
            EXPECT_EQ(record.pre_merge_hash, pre);
            EXPECT_EQ(record.post_merge_worktree_hash, git(wt, {"rev-parse", "HEAD"}));
        } else {
            EXPECT_FALSE(record.pre_merge_hash);
        }
    }
}

// An agent spawned, committed and merged, the program killed before it saved again and
// started anew: the record and the agent started again in its worktree (resumed, or started
// afresh by a program that cannot resume) say what the repository shows, not what was saved.
TEST(MergeJournal, AnAgentStartedAgainAfterAKillTakesItsGitStatusFromTheRepository) {
    struct Case {
        const char* name;
        const char* kind;
        bool resume;
        bool commit_after_merge;  // the agent made more work after its merge
        const char* status;
    };
    const Case cases[] = {
        {"resumed", "claude", true, false, "Merged"},
        {"started afresh where it cannot resume", "codex", false, false, "Merged"},
        {"more work after the merge", "claude", true, true, "Committed"},
    };
    EnvVar path("PATH", std::string(VORN_FAKES_DIR) + "/agents:" + std::getenv("PATH"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Workspace w;
        CommandFixture second;
        std::string id;
        fs::path wt;
        std::string pre;
        {
            CommandFixture first;
            const Json spawned = first.fx.call("spawn_agent", {{"workspace", w.ws.string()}, {"instruction", ""},
                                                               {"name", "Heron"}, {"agentType", c.kind}})
                                     .value_or(Json());
            ASSERT_TRUE(spawned.is_object()) << spawned.dump();
            id = spawned["id"];
            wt = spawned["worktree_path"].get<std::string>();
            // The last save the killed program made: before any git work.
            fs::create_directories(first.fx.data_dir());
            ASSERT_TRUE(first.fx.call("persist_session").ok());
            finish_session_saves();
            write_file(wt / "feature.txt", "feature\n");
            first.ok("commit_changes", {{"agentId", id}});
            pre = w.head();
            const Json merged = first.ok("merge_agent", {{"agentId", id}});
            ASSERT_EQ(merged["success"], true) << merged.dump();
            if (c.commit_after_merge) commit_file(wt, "more.txt", "more\n", "more work");
            fs::create_directories(second.fx.data_dir());
            fs::copy(first.fx.data_dir(), second.fx.data_dir(),
                     fs::copy_options::recursive | fs::copy_options::overwrite_existing);
            (void)first.fx.call("shutdown_agents", {{"preserveWorktrees", true}});
        }
        auto restored = second.fx.call("restore_session");
        ASSERT_TRUE(restored.ok()) << restored.error();
        ASSERT_EQ((*restored)["agents"].size(), 1u) << restored->dump();
        const Json& record = (*restored)["agents"][0]["info"];
        EXPECT_EQ(record["git_status"], c.status) << record.dump();

        Json again = {{"workspace", w.ws.string()}, {"instruction", ""}, {"name", "Heron"}, {"agentType", c.kind},
                      {"agentId", id}, {"worktreePath", wt.string()}, {"resume", c.resume}};
        auto started = second.fx.call("spawn_agent", again);
        ASSERT_TRUE(started.ok()) << started.error();
        EXPECT_EQ((*started)["worktree_path"], wt.string());
        EXPECT_EQ((*started)["git_status"], c.status) << started->dump();
        if (std::string(c.status) == "Merged") {
            EXPECT_EQ((*started)["pre_merge_hash"], pre) << started->dump();
            // And it acts on it: the merge is taken back.
            EXPECT_TRUE(second.fx.call("undo_last_merge", {{"agentId", id}}).ok());
            EXPECT_EQ(w.head(), pre);
        }
        (void)second.fx.call("shutdown_agents", {{"preserveWorktrees", true}});
    }
}

// A running agent that committed again in its own terminal after its merge, or whose merge
// the user took back by hand, is no longer counted as merged once its branch is looked at:
// the removal question would otherwise pass its new commits over as "already merged".
TEST(MergeJournal, ARunningAgentsMergeIsCheckedAgainWhenItsBranchIsRead) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& ws, const fs::path& wt, const std::string& pre)> after;
        const char* status;
    };
    const Case cases[] = {
        {"nothing since", [](const fs::path&, const fs::path&, const std::string&) {}, "Merged"},
        {"a commit made in the agent's terminal",
         [](const fs::path&, const fs::path& wt, const std::string&) { commit_file(wt, "more.txt", "more\n", "more"); },
         "Committed"},
        {"the merge reset away by hand",
         [](const fs::path& ws, const fs::path&, const std::string& pre) {
             ASSERT_EQ(run_cmd({"git", "-C", ws.string(), "reset", "-q", "--hard", pre}).exit_code, 0);
         },
         "Committed"},
    };
    EnvVar path("PATH", std::string(VORN_FAKES_DIR) + "/agents:" + std::getenv("PATH"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Workspace w;
        CommandFixture f;
        const Json spawned = f.fx.call("spawn_agent", {{"workspace", w.ws.string()}, {"instruction", ""},
                                                       {"name", "Heron"}, {"agentType", "claude"}})
                                 .value_or(Json());
        ASSERT_TRUE(spawned.is_object()) << spawned.dump();
        const std::string id = spawned["id"];
        const fs::path wt = spawned["worktree_path"].get<std::string>();
        write_file(wt / "feature.txt", "feature\n");
        f.ok("commit_changes", {{"agentId", id}});
        const std::string pre = w.head();
        ASSERT_EQ(f.ok("merge_agent", {{"agentId", id}})["success"], true);
        c.after(w.ws, wt, pre);
        const std::size_t sent = f.events->named("git-status-changed").size();

        auto branch = f.fx.call("get_branch_diff", {{"agentId", id}});
        ASSERT_TRUE(branch.ok()) << branch.error();
        auto listed = f.fx.call("get_agents", Json::object());
        ASSERT_TRUE(listed.ok()) << listed.error();
        const Json agents = expand_raw_json(*listed);
        ASSERT_TRUE(agents.is_array()) << agents.dump();
        const Json* info = nullptr;
        for (const auto& a : agents)
            if (a.is_object() && a.value("id", "") == id) info = &a;
        ASSERT_NE(info, nullptr) << agents.dump();
        EXPECT_EQ((*info)["git_status"], c.status) << info->dump();
        const bool changed = std::string(c.status) != "Merged";
        EXPECT_EQ(f.events->named("git-status-changed").size(), sent + (changed ? 1 : 0));
        if (changed) {
            EXPECT_TRUE(!info->contains("pre_merge_hash") || (*info)["pre_merge_hash"].is_null());
        }
        (void)f.fx.call("shutdown_agents", {{"preserveWorktrees", true}});
    }
}

// ---- kills ----

constexpr const char* kChildJob = "VORN_TEST_KILL_JOB";

// The program the kill-point tests end: runs one git action from the environment's
// description and exits. Skipped when not started by those tests.
TEST(KillPointChild, RunsOnlyWhenStartedByAKillPointTest) {
    const char* job = std::getenv(kChildJob);
    if (!job) GTEST_SKIP() << "started only by the kill-point tests";
    const std::string pid = std::to_string(::getpid());
    ::setenv("VORN_KILL_PID", pid.c_str(), 1);
    Runtime rt{2, 4};
    const fs::path ws = std::getenv("VORN_TEST_WS");
    const fs::path wt = std::getenv("VORN_TEST_WT");
    if (std::string(job) == "commit") {
        auto r = await(rt, commit_in_worktree(rt, wt, std::string("agent work"), {}));
        ASSERT_TRUE(r.ok()) << r.error().to_string();
    } else if (std::string(job) == "batch") {
        CommandFixture f;
        place_agent(f.core(), "id1", "Agent One", ws, wt, std::string("main"), std::string("a1"));
        place_agent(f.core(), "id2", "Agent Two", ws, fs::path(std::getenv("VORN_TEST_WT2")), std::string("main"),
                    std::string("a2"));
        f.ok("merge_all_safe", Json::object());
    } else {
        const bool merge_commit = std::string(job) == "merge-commit";
        auto r = await(rt, merge_worktree_branch(rt, ws, "main", "a1", "Merge it", wt, merge_commit, "id1"));
        ASSERT_TRUE(r.ok()) << r.error().to_string();
    }
}

// Runs the child with a git on PATH that kills it at the step; answers its exit code.
int run_killed(const std::string& job, const fs::path& ws, const fs::path& wt, const std::string& at,
               const std::string& when) {
    char self[4096];
    const auto n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return -1;
    self[n] = '\0';
    EnvVar j(kChildJob, job), w("VORN_TEST_WS", ws.string()), t("VORN_TEST_WT", wt.string());
    EnvVar a("VORN_KILL_AT", at), wh("VORN_KILL_WHEN", when);
    EnvVar path("PATH", std::string(VORN_FAKES_DIR) + "/kill-git:" + std::getenv("PATH"));
    // The child runs its one test whatever share of the tests this process was given.
    EnvVar shards("GTEST_TOTAL_SHARDS", std::nullopt), shard("GTEST_SHARD_INDEX", std::nullopt);
    return run_cmd({self, "--gtest_filter=KillPointChild.*"}).exit_code;
}

// The user's own stash, an edit of a tracked file and an untracked file, which a merge
// killed at any step must leave as they were: README.md reads "user edit", notes.txt
// "untracked notes".
void leave_kill_point_user_work(const fs::path& ws) {
    write_file(ws / "README.md", "put aside\n");
    git(ws, {"stash", "push", "-q", "-m", "user-stash"});
    write_file(ws / "README.md", "user edit\n");
    write_file(ws / "notes.txt", "untracked notes\n");
}

struct MergeKill {
    const char* at;
    const char* when;
    const char* job;
    bool merged;  // the merge is in after the restart; otherwise taken back
};
void PrintTo(const MergeKill& c, std::ostream* os) { *os << c.job << ": killed " << c.when << " " << c.at; }

// One test per step (not one loop), so that the test processes share the steps out.
class MergeKilledAtAStep : public ::testing::TestWithParam<MergeKill> {};

TEST_P(MergeKilledAtAStep, IsFinishedOrTakenBackOnTheNextStart) {
    const MergeKill& c = GetParam();
    Workspace w;
    auto wt = w.agent_with_change("a1", "agent.txt", "agent work\n");
    // The user is on a branch of their own, with their own stash and edits in progress.
    git(w.ws, {"checkout", "-q", "-b", "feature"});
    commit_file(w.ws, "feature.txt", "feature\n", "user feature");
    leave_kill_point_user_work(w.ws);
    const View before = view(w.ws);
    const std::string main_before = git(w.ws, {"rev-parse", "main"});

    const int code = run_killed(c.job, w.ws, wt, c.at, c.when);
    ASSERT_EQ(code, 128 + SIGKILL) << "the kill point was never reached";

    CommandFixture restarted;
    const AgentInfo record = settled_record(restarted, w.ws, wt, GitStatus::Committed);
    const View after = view(w.ws);
    // Nothing is left in flight; only a merge that was made keeps its undo record.
    const MergeJournal journal = read_merge_journal(journal_of(w.ws));
    EXPECT_FALSE(journal.active);
    EXPECT_EQ(journal.undo.size(), c.merged ? 1u : 0u);
    EXPECT_EQ(after.stash, before.stash);
    EXPECT_EQ(after.markers, "");
    EXPECT_EQ(read_file(w.ws / "README.md"), "user edit\n");
    EXPECT_EQ(read_file(w.ws / "notes.txt"), "untracked notes\n");
    if (c.merged) {
        EXPECT_EQ(record.git_status, GitStatus::Merged);
        EXPECT_EQ(record.pre_merge_hash, main_before);
        EXPECT_EQ(after.branch, "main");
        EXPECT_EQ(git(w.ws, {"rev-parse", "HEAD^1"}), main_before);
        EXPECT_EQ(git(w.ws, {"show", "HEAD:agent.txt"}), "agent work");
        Runtime rt{1, 2};
        EXPECT_EQ(await(rt, recorded_merge_commit(rt, w.ws, "id1")), after.head);
    } else {
        EXPECT_EQ(record.git_status, GitStatus::Committed);
        EXPECT_EQ(after, before);
        EXPECT_EQ(git(w.ws, {"rev-parse", "main"}), main_before);
    }
}

INSTANTIATE_TEST_SUITE_P(KillPoints, MergeKilledAtAStep,
                         ::testing::Values(MergeKill{"stash push", "before", "squash", false},
                                           MergeKill{"stash push", "after", "squash", false},
                                           MergeKill{"checkout -q main --", "after", "squash", false},
                                           MergeKill{"merge --squash", "before", "squash", false},
                                           MergeKill{"merge --squash", "after", "squash", false},
                                           MergeKill{"commit -F -", "before", "squash", false},
                                           MergeKill{"commit -F -", "after", "squash", true},
                                           MergeKill{"stash pop", "before", "squash", true},
                                           MergeKill{"merge --no-ff", "after", "merge-commit", true},
                                           MergeKill{"merge --no-ff", "before", "merge-commit", false}));

// Killed inside a batch, in the second agent's merge: the first agent's merge stands and its
// record says so on the next start, the second is taken back, and the user's edits return.
TEST(KillPoints, ABatchKilledInItsSecondMergeKeepsTheFirstAndTakesBackTheSecond) {
    Workspace w;
    auto wt1 = w.agent_with_change("a1", "agent.txt", "agent work\n");
    auto wt2 = w.agent_with_change("a2", "second.txt", "second work\n");
    git(w.ws, {"checkout", "-q", "-b", "feature"});
    leave_kill_point_user_work(w.ws);
    const View before = view(w.ws);
    const std::string main_before = git(w.ws, {"rev-parse", "main"});

    EnvVar second("VORN_TEST_WT2", wt2.string());
    ASSERT_EQ(run_killed("batch", w.ws, wt1, "merge --squash a2", "after"), 128 + SIGKILL)
        << "the kill point was never reached";

    // The records as the last save left them, before the batch.
    CommandFixture restarted;
    AgentInfo one, two;
    for (auto [info, id, wt, branch] : {std::tuple{&one, "id1", wt1, "a1"}, std::tuple{&two, "id2", wt2, "a2"}}) {
        info->id = id;
        info->workspace_path = w.ws.string();
        info->worktree_path = wt.string();
        info->source_branch = "main";
        info->worktree_branch = branch;
        info->git_status = GitStatus::Committed;
    }
    std::vector<AgentInfo*> records{&one, &two};
    await(restarted.core().runtime, commands::settle_saved_merges(restarted.core().ctx, records));

    const View after = view(w.ws);
    EXPECT_FALSE(read_merge_journal(journal_of(w.ws)).active);
    EXPECT_EQ(one.git_status, GitStatus::Merged);
    EXPECT_EQ(one.pre_merge_hash, main_before);
    EXPECT_EQ(two.git_status, GitStatus::Committed);
    EXPECT_EQ(git(w.ws, {"rev-parse", "main^1"}), main_before);
    EXPECT_EQ(git(w.ws, {"show", "main:agent.txt"}), "agent work");
    EXPECT_NE(git_try(w.ws, {"cat-file", "-e", "main:second.txt"}).exit_code, 0);
    EXPECT_EQ(after.stash, before.stash);
    EXPECT_EQ(after.markers, "");
    EXPECT_EQ(read_file(w.ws / "README.md"), "user edit\n");
    EXPECT_EQ(read_file(w.ws / "notes.txt"), "untracked notes\n");
    EXPECT_FALSE(fs::exists(w.ws / "second.txt"));
}

struct CommitKill {
    const char* at;
    const char* when;
    bool committed;
};
void PrintTo(const CommitKill& c, std::ostream* os) { *os << "killed " << c.when << " " << c.at; }

class CommitKilledAtAStep : public ::testing::TestWithParam<CommitKill> {};

TEST_P(CommitKilledAtAStep, IsMendedAndTheIndexFollowsHead) {
    const CommitKill& c = GetParam();
    Workspace w;
    auto wt = w.add_worktree("a1");
    const std::string head = git(wt, {"rev-parse", "HEAD"});
    write_file(wt / "new.txt", "new\n");
    write_file(wt / "README.md", "changed\n");
    const View before = view(wt);
    ASSERT_EQ(run_killed("commit", w.ws, wt, c.at, c.when), 128 + SIGKILL) << "the kill point was never reached";

    // The start of the next run mends it: no lock left for the agent's own git.
    Runtime rt{2, 4};
    auto mended = await(rt, repair_interrupted_commit(rt, wt));
    ASSERT_TRUE(mended.ok()) << mended.error().to_string();
    const View after = view(wt);
    EXPECT_EQ(after.markers, "");
    if (c.committed) {
        EXPECT_EQ(git(wt, {"rev-parse", "HEAD^1"}), head);
        EXPECT_EQ(after.status, "");
    } else {
        EXPECT_EQ(after, before);
    }
    const fs::path gd = git(wt, {"rev-parse", "--path-format=absolute", "--git-dir"});
    for (const auto& e : fs::directory_iterator(gd))
        EXPECT_EQ(e.path().filename().string().find("vorn-commit"), std::string::npos) << e.path();
    // The agent's own git works again, and so does the next commit.
    write_file(wt / "later.txt", "later\n");
    auto again = await(rt, commit_in_worktree(rt, wt, std::string("later"), {}));
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    EXPECT_EQ(view(wt).status, "");
    EXPECT_EQ(git(wt, {"show", "HEAD:later.txt"}), "later");
}

INSTANTIATE_TEST_SUITE_P(KillPoints, CommitKilledAtAStep,
                         ::testing::Values(CommitKill{"add -A", "before", false},
                                           CommitKill{"commit -q --no-edit -F -", "before", false},
                                           CommitKill{"commit -q --no-edit -F -", "after", true},
                                           CommitKill{"diff --cached --name-only -z --no-renames", "before", true}));

// An agent that deleted a tracked instruction file the program hid from git: the commit
// removes it from its index itself. Killed around that step, the deletion is still the
// agent's pending change, and the next commit carries it.
class HiddenDeletionCommitKilledAtAStep : public ::testing::TestWithParam<CommitKill> {};

TEST_P(HiddenDeletionCommitKilledAtAStep, KeepsTheDeletionForTheNextCommit) {
    const CommitKill& c = GetParam();
    Workspace w;
    commit_file(w.ws, "AGENTS.md", "# Rules\n", "rules");
    auto wt = w.add_worktree("a1");
    Runtime rt{2, 4};
    write_file(wt / "AGENTS.md", "# Rules\n\nthe program's block\n");
    await(rt, hide_isolation_files(rt, wt, {"AGENTS.md"}));
    fs::remove(wt / "AGENTS.md");
    const std::string head = git(wt, {"rev-parse", "HEAD"});
    ASSERT_EQ(run_killed("commit", w.ws, wt, c.at, c.when), 128 + SIGKILL) << "the kill point was never reached";

    auto mended = await(rt, repair_interrupted_commit(rt, wt));
    ASSERT_TRUE(mended.ok()) << mended.error().to_string();
    EXPECT_FALSE(fs::exists(wt / "AGENTS.md"));
    if (c.committed) {
        EXPECT_EQ(git(wt, {"rev-parse", "HEAD^1"}), head);
        EXPECT_NE(git_try(wt, {"cat-file", "-e", "HEAD:AGENTS.md"}).exit_code, 0);
        return;
    }
    EXPECT_EQ(git(wt, {"rev-parse", "HEAD"}), head);
    auto again = await(rt, commit_in_worktree(rt, wt, std::string("drop the rules"), {}));
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    EXPECT_EQ(git(wt, {"rev-parse", "HEAD^1"}), head);
    EXPECT_NE(git_try(wt, {"cat-file", "-e", "HEAD:AGENTS.md"}).exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(KillPoints, HiddenDeletionCommitKilledAtAStep,
                         ::testing::Values(CommitKill{"update-index --force-remove", "before", false},
                                           CommitKill{"update-index --force-remove", "after", false},
                                           CommitKill{"commit -q --no-edit -F -", "after", true}));

}  // namespace
}  // namespace vorn::test
