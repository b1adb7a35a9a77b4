// Merges and commits that outlive the process: a stopped merge is aborted only while the
// workspace is exactly as that merge left it, its record survives a restart, and a run
// killed at any step of a merge or a commit is finished or taken back by the next one, with
// the user's branch, edits and stash where they belong. The kills are real: the test runs
// its own binary as the program and a git on PATH that ends it with SIGKILL at a named step.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <sstream>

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
        fs::copy(first.fx.data_dir(), second.fx.data_dir(),
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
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
         [](Workspace& w, const fs::path&, const std::string& pre) {
             git(w.ws, {"reset", "-q", "--hard", pre});
         },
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
            const Json spawned =
                first.fx
                    .call("spawn_agent",
                          {{"workspace", w.ws.string()}, {"instruction", ""}, {"name", "Heron"}, {"agentType", c.kind}})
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

        Json again = {{"workspace", w.ws.string()}, {"instruction", ""}, {"name", "Heron"},
                      {"agentType", c.kind},        {"agentId", id},     {"worktreePath", wt.string()},
                      {"resume", c.resume}};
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
        const Json spawned =
            f.fx.call("spawn_agent",
                      {{"workspace", w.ws.string()}, {"instruction", ""}, {"name", "Heron"}, {"agentType", "claude"}})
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

// ---- git refusing an action half way ----

// The user's own stash, an edit of a tracked file and an untracked file, which a merge
// killed at any step must leave as they were: README.md reads "user edit", notes.txt
// "untracked notes".
void leave_kill_point_user_work(const fs::path& ws) {
    write_file(ws / "README.md", "put aside\n");
    git(ws, {"stash", "push", "-q", "-m", "user-stash"});
    write_file(ws / "README.md", "user edit\n");
    write_file(ws / "notes.txt", "untracked notes\n");
}

// How git is made to refuse the commit an action makes: a hook of each kind that fails,
// signing without a usable key, or git ended by a signal at a named call.
enum class Way { PreCommit, CommitMsg, PreMergeCommit, Signing, Signal };

const char* way_name(Way w) {
    switch (w) {
        case Way::PreCommit: return "pre-commit";
        case Way::CommitMsg: return "commit-msg";
        case Way::PreMergeCommit: return "pre-merge-commit";
        case Way::Signing: return "signing";
        case Way::Signal: return "signal";
    }
    return "";
}

// Sets the failure up in `repo` (hooks and settings are shared by its worktrees) and, for a
// signal, puts a git on PATH that ends itself at `signal_at`; undone when it goes.
struct Refusal {
    fs::path repo;
    Way way;
    std::vector<std::unique_ptr<EnvVar>> env;

    fs::path hooks() const {
        return fs::path(git(repo, {"rev-parse", "--path-format=absolute", "--git-common-dir"})) / "hooks";
    }
    Refusal(const fs::path& r, Way w, const std::string& signal_at = {}, const std::string& when = "before")
        : repo(r), way(w) {
        switch (w) {
            case Way::PreCommit:
            case Way::CommitMsg:
            case Way::PreMergeCommit: {
                const fs::path hook = hooks() / way_name(w);
                fs::create_directories(hook.parent_path());
                write_file(hook,
                           std::string("#!/bin/sh\necho \"") + way_name(w) + " hook refuses this\" >&2\nexit 1\n");
                fs::permissions(hook, fs::perms::owner_all, fs::perm_options::add);
                break;
            }
            case Way::Signing:
                git(repo, {"config", "commit.gpgsign", "true"});
                git(repo, {"config", "gpg.program", std::string(VORN_FAKES_DIR) + "/failing-gpg/gpg"});
                break;
            case Way::Signal:
                env.push_back(
                    std::make_unique<EnvVar>("PATH", std::string(VORN_FAKES_DIR) + "/kill-git:" + std::getenv("PATH")));
                env.push_back(std::make_unique<EnvVar>("VORN_KILL_SELF", "1"));
                env.push_back(std::make_unique<EnvVar>("VORN_KILL_AT", signal_at));
                env.push_back(std::make_unique<EnvVar>("VORN_KILL_WHEN", when));
                break;
        }
    }
    // What the answer says: git's own reason.
    std::string says() const {
        switch (way) {
            case Way::Signing: return "gpg";
            case Way::Signal: return "git was ended by signal 9";
            default: return std::string(way_name(way)) + " hook refuses this";
        }
    }
    void lift() {
        env.clear();
        std::error_code ec;
        for (const char* h : {"pre-commit", "commit-msg", "pre-merge-commit"}) fs::remove(hooks() / h, ec);
        (void)git_try(repo, {"config", "--unset", "commit.gpgsign"});
    }
};

std::string reflog_of(const fs::path& repo, const std::string& ref) {
    return git(repo, {"reflog", "show", "--format=%H %gs", ref, "--"});
}

struct MergeRefusal {
    Way way;
    bool merge_commit;
    const char* signal_at = "";
    const char* when = "before";
    bool made = false;  // git made the merge before it was ended: it counts as made
};
void PrintTo(const MergeRefusal& c, std::ostream* os) {
    *os << (c.merge_commit ? "merge commit, " : "squash, ") << way_name(c.way) << " " << c.when << " " << c.signal_at;
}

class MergeRefusedByGit : public ::testing::TestWithParam<MergeRefusal> {};

// The agent and the user edited the same file; the user is on a branch of their own with a
// stash of their own. A merge git refuses leaves all of it exactly as it was, answers git's
// reason, leaves nothing for an abort and does not block the next merge.
TEST_P(MergeRefusedByGit, LeavesTheCheckoutAsItWasBeforeTheEditsComeBack) {
    const MergeRefusal& c = GetParam();
    Workspace w;
    auto wt = w.agent_with_change("a1", "README.md", "agent line\n");
    git(w.ws, {"checkout", "-q", "-b", "feature"});
    commit_file(w.ws, "feature.txt", "feature\n", "user feature");
    leave_kill_point_user_work(w.ws);
    const View before = view(w.ws);
    const std::string main_before = git(w.ws, {"rev-parse", "main"});
    const std::string main_log = reflog_of(w.ws, "main");
    const std::string strategy = c.merge_commit ? "MergeCommit" : "Squash";

    CommandFixture f;
    auto agent = place_agent(f.core(), "id1", "Agent One", w.ws, wt, std::string("main"), std::string("a1"));
    Refusal refusal(w.ws, c.way, c.signal_at, c.when);
    const Json r = f.ok("merge_agent", {{"agentId", "id1"}, {"strategy", strategy}});
    EXPECT_FALSE(read_merge_journal(journal_of(w.ws)).active);
    if (c.made) {
        EXPECT_EQ(r["success"], true) << r.dump();
        EXPECT_EQ(git(w.ws, {"rev-parse", "main^1"}), main_before);
        EXPECT_EQ(agent->git_status(), GitStatus::Merged);
        return;
    }
    ASSERT_EQ(r["success"], false) << r.dump();
    EXPECT_TRUE(r["conflicts"].is_null()) << r.dump();
    EXPECT_NE(r["error"].get<std::string>().find(refusal.says()), std::string::npos) << r.dump();
    EXPECT_FALSE(r.contains("stash_warning")) << r.dump();
    EXPECT_EQ(view(w.ws), before);
    EXPECT_EQ(read_file(w.ws / "README.md"), "user edit\n");
    EXPECT_EQ(git(w.ws, {"rev-parse", "main"}), main_before);
    EXPECT_EQ(reflog_of(w.ws, "main"), main_log);
    EXPECT_EQ(agent->git_status(), GitStatus::Committed);

    // Nothing of it is left to abort, and the next merge goes through.
    const std::string abort = f.fails("abort_merge", {{"agentId", "id1"}});
    EXPECT_NE(abort.find("Nothing to abort"), std::string::npos) << abort;
    refusal.lift();
    const Json again = f.ok("merge_agent", {{"agentId", "id1"}, {"strategy", strategy}});
    EXPECT_EQ(again["success"], true) << again.dump();
    EXPECT_EQ(git(w.ws, {"show", "main:README.md"}), "agent line");
}

INSTANTIATE_TEST_SUITE_P(Ways, MergeRefusedByGit,
                         ::testing::Values(MergeRefusal{Way::PreCommit, false}, MergeRefusal{Way::CommitMsg, false},
                                           MergeRefusal{Way::Signing, false},
                                           MergeRefusal{Way::Signal, false, "commit -F -", "before"},
                                           MergeRefusal{Way::Signal, false, "merge --squash", "after"},
                                           MergeRefusal{Way::Signal, false, "commit -F -", "after", true},
                                           MergeRefusal{Way::PreMergeCommit, true}, MergeRefusal{Way::CommitMsg, true},
                                           MergeRefusal{Way::Signing, true},
                                           MergeRefusal{Way::Signal, true, "merge --no-ff", "before"},
                                           MergeRefusal{Way::Signal, true, "merge --no-ff", "after", true}));

class CherryPickRefusedByGit : public ::testing::TestWithParam<Way> {};

// The picked files are not left staged on the user's branch: the workspace is as it was.
TEST_P(CherryPickRefusedByGit, TakesThePickedFilesBack) {
    const Way way = GetParam();
    Workspace w;
    auto wt = w.add_worktree("a1");
    commit_file(wt, "README.md", "agent readme\n", "agent readme");
    commit_file(wt, "new.txt", "new\n", "agent new");
    git(w.ws, {"checkout", "-q", "-b", "feature"});
    leave_kill_point_user_work(w.ws);
    git(w.ws, {"checkout", "-q", "--", "README.md"});
    write_file(w.ws / "other.txt", "untracked\n");
    const View before = view(w.ws);
    const std::string main_log = reflog_of(w.ws, "main");
    CommandFixture f;
    auto agent =
        place_agent(f.core(), "id1", "Agent One", w.ws, wt, std::string("main"), std::string("a1"), GitStatus::None);
    Refusal refusal(w.ws, way, "commit -F -", "before");
    const Json args = {{"agentId", "id1"}, {"files", {"README.md", "new.txt"}}, {"message", "pick"}};
    const std::string error = f.fails("cherry_pick_files", args);
    EXPECT_NE(error.find(refusal.says()), std::string::npos) << error;
    EXPECT_EQ(view(w.ws), before);
    EXPECT_FALSE(fs::exists(w.ws / "new.txt"));
    EXPECT_EQ(reflog_of(w.ws, "main"), main_log);
    EXPECT_FALSE(read_merge_journal(journal_of(w.ws)).active);
    EXPECT_EQ(agent->git_status(), GitStatus::None);
    refusal.lift();
    f.ok("cherry_pick_files", args);
    EXPECT_EQ(git(w.ws, {"show", "main:new.txt"}), "new");
    EXPECT_EQ(agent->git_status(), GitStatus::Committed);
}

INSTANTIATE_TEST_SUITE_P(Ways, CherryPickRefusedByGit,
                         ::testing::Values(Way::PreCommit, Way::CommitMsg, Way::Signing, Way::Signal));

class PullRefusedByGit : public ::testing::TestWithParam<Way> {};

// A pull that has to make a merge commit, which git refuses: the workspace is as it was.
TEST_P(PullRefusedByGit, TakesTheMergeBack) {
    const Way way = GetParam();
    TempDir tmp;
    const fs::path origin = make_repo(tmp / "origin");
    const fs::path ws = tmp / "ws";
    ASSERT_EQ(run_cmd({"git", "clone", "-q", origin.string(), ws.string()}).exit_code, 0);
    git(ws, {"config", "user.email", "t@example.com"});
    git(ws, {"config", "user.name", "T"});
    commit_file(origin, "theirs.txt", "theirs\n", "theirs");
    commit_file(ws, "mine.txt", "mine\n", "mine");
    write_file(ws / "README.md", "user edit\n");
    const View before = view(ws);
    CommandFixture f;
    Refusal refusal(ws, way);
    const Json r = f.ok("pull_branch", {{"workspacePath", ws.string()}});
    EXPECT_EQ(r["success"], false) << r.dump();
    EXPECT_NE(r["error"].get<std::string>().find(refusal.says()), std::string::npos) << r.dump();
    EXPECT_EQ(view(ws), before);
    EXPECT_FALSE(read_merge_journal(journal_of(ws)).active);
    refusal.lift();
    EXPECT_EQ(f.ok("pull_branch", {{"workspacePath", ws.string()}})["success"], true);
    EXPECT_EQ(read_file(ws / "theirs.txt"), "theirs\n");
}

INSTANTIATE_TEST_SUITE_P(Ways, PullRefusedByGit, ::testing::Values(Way::PreMergeCommit, Way::CommitMsg, Way::Signing));

// ---- the journal ----

// Every action refuses before touching anything when its journal cannot be written.
TEST(Unjournalled, NoActionRunsWhenItsJournalCannotBeWritten) {
    struct Case {
        const char* action;
        bool worktree_journal;  // the commit journal of the agent's worktree, else the workspace's
    };
    for (const Case& c : {Case{"merge_agent", false}, Case{"cherry_pick_files", false}, Case{"pull_branch", false},
                          Case{"commit_changes", true}, Case{"undo_last_commit", true}}) {
        SCOPED_TRACE(c.action);
        Workspace w;
        auto wt = w.agent_with_change("a1", "agent.txt", "agent\n");
        if (std::string(c.action) == "commit_changes") write_file(wt / "more.txt", "more\n");
        write_file(w.ws / "README.md", "user edit\n");
        const fs::path journal =
            c.worktree_journal ? fs::path(git(wt, {"rev-parse", "--path-format=absolute", "--git-dir"})) / "vorn-commit"
                               : journal_of(w.ws);
        fs::create_directories(journal / "in-the-way");
        const View ws_before = view(w.ws), wt_before = view(wt);
        CommandFixture f;
        auto agent = place_agent(f.core(), "id1", "Agent One", w.ws, wt, std::string("main"), std::string("a1"));
        Json args = {{"agentId", "id1"}};
        if (std::string(c.action) == "cherry_pick_files") args["files"] = {"agent.txt"};
        if (std::string(c.action) == "pull_branch") args = {{"workspacePath", w.ws.string()}};
        auto r = f.call(c.action, args);
        const std::string said = r.ok() ? expand_raw_json(*r).dump() : r.error();
        EXPECT_NE(said.find("journal"), std::string::npos) << said;
        EXPECT_NE(said.find("cannot be written"), std::string::npos) << said;
        EXPECT_EQ(view(w.ws), ws_before);
        EXPECT_EQ(view(wt), wt_before);
        EXPECT_EQ(agent->git_status(), GitStatus::Committed);
    }
}

// A commit journal left by a process that is gone does not block commits, whatever process
// has its id now; one of a process that is still at work does.
TEST(Unjournalled, AStaleCommitJournalIsToldFromALiveOne) {
    Workspace w;
    auto wt = w.add_worktree("a1");
    const fs::path journal = fs::path(git(wt, {"rev-parse", "--path-format=absolute", "--git-dir"})) / "vorn-commit";
    const std::string head = git(wt, {"rev-parse", "HEAD"});
    Runtime rt{2, 4};
    // pid 1 is alive, but it is not the process that wrote these.
    const std::string live_boot = read_file("/proc/sys/kernel/random/boot_id").substr(0, 36);
    const std::vector<std::pair<const char*, std::string>> stale = {
        {"the earlier line format", head + " 1\n"},
        {"another boot", R"({"active":{"action":"commit","pre_merge":")" + head +
                             R"(","owner":{"pid":1,"started":1,"boot":"00000000-0000-0000-0000-000000000000"}}})"},
        {"a later process with the id", R"({"active":{"action":"commit","pre_merge":")" + head +
                                            R"(","owner":{"pid":1,"started":987654321,"boot":")" + live_boot +
                                            R"("}}})"},
    };
    int n = 0;
    for (const auto& [name, text] : stale) {
        SCOPED_TRACE(name);
        write_file(journal, text);
        write_file(wt / ("file" + std::to_string(++n) + ".txt"), "x\n");
        auto r = await(rt, commit_in_worktree(rt, wt, std::string("work"), {}));
        EXPECT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_FALSE(fs::exists(journal));
    }
    // A process of this program still committing there (a child standing in for it).
    const pid_t other = ::fork();
    if (other == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(other, 0);
    std::string stat = read_file("/proc/" + std::to_string(other) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 0; i < 20 && fields >> field; ++i) {
    }
    write_file(journal, R"({"active":{"action":"commit","pre_merge":")" + git(wt, {"rev-parse", "HEAD"}) +
                            R"(","owner":{"pid":)" + std::to_string(other) + R"(,"started":)" + field + R"(,"boot":")" +
                            live_boot + R"("}}})");
    write_file(wt / "late.txt", "late\n");
    auto blocked = await(rt, commit_in_worktree(rt, wt, std::string("work"), {}));
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error().kind(), ErrorKind::GitLocked) << blocked.error().to_string();
    EXPECT_EQ(view(wt).head, git(wt, {"rev-parse", "HEAD"}));
    // Once it is gone, the next commit goes through.
    auto after = await(rt, commit_in_worktree(rt, wt, std::string("work"), {}));
    EXPECT_TRUE(after.ok()) << after.error().to_string();
    EXPECT_EQ(git(wt, {"show", "HEAD:late.txt"}), "late");
}

// ---- merging an agent again after a squash merge ----

// An agent that goes on after its work was squash-merged brings only what it did since at
// its next merge, squash or merge commit alike, also from "Merge all"; nothing more is left
// to merge after that.
TEST(SquashPoint, TheNextMergeCarriesOnlyWhatTheAgentDidSince) {
    for (const char* second : {"Squash", "MergeCommit", "merge_all_safe"}) {
        SCOPED_TRACE(second);
        Workspace w;
        auto wt = w.agent_with_change("a1", "README.md", "first\n");
        auto wt2 = w.agent_with_change("a2", "two.txt", "two\n");
        CommandFixture f;
        auto agent = place_agent(f.core(), "id1", "Agent One", w.ws, wt, std::string("main"), std::string("a1"));
        ASSERT_EQ(f.ok("merge_agent", {{"agentId", "id1"}})["success"], true);
        // The agent rewrites the lines it wrote, and the user goes on with the same file.
        commit_file(wt, "README.md", "second\n", "agent again");
        commit_file(wt, "later.txt", "later\n", "agent later");
        commit_file(w.ws, "user.txt", "user\n", "user work");
        agent->set_git_status(GitStatus::Committed);
        const std::string before = w.head();
        if (std::string(second) == "merge_all_safe") {
            auto other = place_agent(f.core(), "id2", "Agent Two", w.ws, wt2, std::string("main"), std::string("a2"));
            const Json all = f.ok("merge_all_safe", Json::object());
            EXPECT_EQ(all["merged"], Json({"id1", "id2"})) << all.dump();
            EXPECT_EQ(other->git_status(), GitStatus::Merged);
            EXPECT_EQ(git(w.ws, {"show", "main:two.txt"}), "two");
        } else {
            const Json r = f.ok("merge_agent", {{"agentId", "id1"}, {"strategy", second}});
            ASSERT_EQ(r["success"], true) << r.dump();
            const std::string made = git(w.ws, {"rev-parse", "main"});
            const bool merge_commit = std::string(second) == "MergeCommit";
            EXPECT_EQ(git(w.ws, {"rev-parse", made + "^1"}), before);
            EXPECT_EQ(git_try(w.ws, {"rev-parse", "-q", "--verify", made + "^2"}).exit_code == 0, merge_commit);
            // Exactly the agent's two new changes.
            EXPECT_EQ(git(w.ws, {"diff", "--name-only", before, made}), "README.md\nlater.txt");
        }
        EXPECT_EQ(git(w.ws, {"show", "main:README.md"}), "second");
        EXPECT_EQ(git(w.ws, {"show", "main:user.txt"}), "user");
        EXPECT_EQ(agent->git_status(), GitStatus::Merged);
        EXPECT_EQ(view(w.ws).markers, "");
        // Nothing new since: the next merge says so.
        agent->set_git_status(GitStatus::Committed);
        const Json again = f.ok("merge_agent", {{"agentId", "id1"}});
        EXPECT_EQ(again["success"], false);
        EXPECT_NE(again["error"].get<std::string>().find("already"), std::string::npos) << again.dump();
    }
}

// A squash point is not used once the squash was taken back: the whole branch is merged.
TEST(SquashPoint, IsForgottenWhenTheSquashIsUndone) {
    Workspace w;
    auto wt = w.agent_with_change("a1", "README.md", "first\n");
    CommandFixture f;
    auto agent = place_agent(f.core(), "id1", "Agent One", w.ws, wt, std::string("main"), std::string("a1"));
    const std::string pre = w.head();
    ASSERT_EQ(f.ok("merge_agent", {{"agentId", "id1"}})["success"], true);
    git(w.ws, {"reset", "-q", "--hard", pre});
    commit_file(wt, "later.txt", "later\n", "agent later");
    agent->set_git_status(GitStatus::Committed);
    ASSERT_EQ(f.ok("merge_agent", {{"agentId", "id1"}})["success"], true);
    EXPECT_EQ(git(w.ws, {"diff", "--name-only", pre, "main"}), "README.md\nlater.txt");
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
    } else if (std::string(job) == "cherry-pick") {
        CommandFixture f;
        place_agent(f.core(), "id1", "Agent One", ws, wt, std::string("main"), std::string("a1"), GitStatus::None);
        (void)f.call("cherry_pick_files",
                     {{"agentId", "id1"}, {"files", {"README.md", "new.txt"}}, {"message", "pick"}});
    } else if (std::string(job) == "undo-commit") {
        CommandFixture f;
        place_agent(f.core(), "id1", "Agent One", ws, wt, std::string("main"), std::string("a1"));
        (void)f.call("undo_last_commit", {{"agentId", "id1"}});
    } else if (std::string(job) == "undo-merge") {
        CommandFixture f;
        auto agent = place_agent(f.core(), "id1", "Agent One", ws, wt, std::string("main"), std::string("a1"),
                                 GitStatus::Merged);
        agent->set_pre_merge_hash(std::string(std::getenv("VORN_TEST_PRE")));
        (void)f.call("undo_last_merge", {{"agentId", "id1"}});
    } else if (std::string(job) == "spawn") {
        EnvVar agents("PATH", std::string(VORN_FAKES_DIR) + "/agents:" + std::getenv("PATH"));
        CommandFixture f;
        (void)f.fx.call("spawn_agent",
                        {{"workspace", ws.string()}, {"instruction", ""}, {"name", "Heron"}, {"agentType", "claude"}});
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

// A file pick killed at a step: on the next start it is taken back (the user's branch,
// index and files as they were) or, when its commit was made, kept and the record says so.
struct PickKill {
    const char* at;
    const char* when;
    bool made;
};
void PrintTo(const PickKill& c, std::ostream* os) { *os << "killed " << c.when << " " << c.at; }

class CherryPickKilledAtAStep : public ::testing::TestWithParam<PickKill> {};

TEST_P(CherryPickKilledAtAStep, IsTakenBackOrKeptOnTheNextStart) {
    const PickKill& c = GetParam();
    Workspace w;
    auto wt = w.add_worktree("a1");
    commit_file(wt, "README.md", "agent readme\n", "agent readme");
    commit_file(wt, "new.txt", "new\n", "agent new");
    git(w.ws, {"checkout", "-q", "-b", "feature"});
    leave_kill_point_user_work(w.ws);
    git(w.ws, {"checkout", "-q", "--", "README.md"});
    const View before = view(w.ws);
    const std::string main_before = git(w.ws, {"rev-parse", "main"});
    ASSERT_EQ(run_killed("cherry-pick", w.ws, wt, c.at, c.when), 128 + SIGKILL) << "the kill point was never reached";

    CommandFixture restarted;
    const AgentInfo record = settled_record(restarted, w.ws, wt, GitStatus::None);
    EXPECT_FALSE(read_merge_journal(journal_of(w.ws)).active);
    const View after = view(w.ws);
    EXPECT_EQ(after.markers, "");
    EXPECT_EQ(after.stash, before.stash);
    if (c.made) {
        EXPECT_EQ(git(w.ws, {"rev-parse", "main^1"}), main_before);
        EXPECT_EQ(git(w.ws, {"show", "main:new.txt"}), "new");
        EXPECT_EQ(record.git_status, GitStatus::Committed);
        EXPECT_EQ(record.commit_hash, git(w.ws, {"rev-parse", "--short", "main"}));
        EXPECT_EQ(after.status, before.status);
    } else {
        EXPECT_EQ(after, before);
        EXPECT_FALSE(fs::exists(w.ws / "new.txt"));
        EXPECT_EQ(git(w.ws, {"rev-parse", "main"}), main_before);
        // Nothing was picked; the record shows the agent's own commits, as its branch holds them.
        EXPECT_EQ(record.commit_hash, git(wt, {"rev-parse", "--short", "HEAD"}));
    }
}

INSTANTIATE_TEST_SUITE_P(KillPoints, CherryPickKilledAtAStep,
                         ::testing::Values(PickKill{"checkout -q main --", "after", false},
                                           PickKill{"checkout a1 --", "after", false},
                                           PickKill{"commit -F - --", "before", false},
                                           PickKill{"commit -F - --", "after", true}));

// An undo killed as its reset runs: the record on the next start says what the branch shows.
TEST(KillPoints, AnUndoOfACommitKilledAtItsResetLeavesARecordThatFollowsTheBranch) {
    for (const char* when : {"before", "after"}) {
        SCOPED_TRACE(when);
        Workspace w;
        auto wt = w.agent_with_change("a1", "agent.txt", "agent\n");
        const std::string committed = git(wt, {"rev-parse", "HEAD"});
        ASSERT_EQ(run_killed("undo-commit", w.ws, wt, "reset HEAD~1", when), 128 + SIGKILL)
            << "the kill point was never reached";
        CommandFixture restarted;
        AgentInfo info;
        info.id = "id1";
        info.workspace_path = w.ws.string();
        info.worktree_path = wt.string();
        info.source_branch = "main";
        info.worktree_branch = "a1";
        info.git_status = GitStatus::Committed;
        info.commit_hash = committed.substr(0, 7);
        std::vector<AgentInfo*> records{&info};
        await(restarted.core().runtime, commands::settle_saved_merges(restarted.core().ctx, records));
        const fs::path gd = git(wt, {"rev-parse", "--path-format=absolute", "--git-dir"});
        EXPECT_FALSE(fs::exists(gd / "vorn-commit"));
        if (std::string(when) == "after") {
            EXPECT_EQ(git(wt, {"rev-parse", "HEAD"}), git(w.ws, {"rev-parse", "main"}));
            EXPECT_EQ(info.git_status, GitStatus::None);
            EXPECT_FALSE(info.commit_hash);
            EXPECT_EQ(read_file(wt / "agent.txt"), "agent\n");
        } else {
            EXPECT_EQ(git(wt, {"rev-parse", "HEAD"}), committed);
            EXPECT_EQ(info.git_status, GitStatus::Committed);
        }
    }
}

// An undo of a merge killed as its reset runs: on the next start the record says Merged only
// while the merge still stands, and a later merge brings the agent's whole branch again.
TEST(KillPoints, AnUndoOfAMergeKilledAtItsResetLeavesARecordThatFollowsTheBranch) {
    for (const char* when : {"before", "after"}) {
        SCOPED_TRACE(when);
        Workspace w;
        auto wt = w.agent_with_change("a1", "agent.txt", "agent\n");
        const std::string pre = w.head();
        {
            Runtime rt{2, 4};
            auto r = await(rt, merge_worktree_branch(rt, w.ws, "main", "a1", "Merge it", wt, false, "id1"));
            ASSERT_TRUE(r.ok() && r->success);
        }
        EnvVar pre_env("VORN_TEST_PRE", pre);
        ASSERT_EQ(run_killed("undo-merge", w.ws, wt, "reset --keep", when), 128 + SIGKILL)
            << "the kill point was never reached";
        CommandFixture restarted;
        AgentInfo info = settled_record(restarted, w.ws, wt, GitStatus::Merged);
        const bool undone = std::string(when) == "after";
        EXPECT_EQ(w.head() == pre, undone);
        EXPECT_EQ(info.git_status, undone ? GitStatus::Committed : GitStatus::Merged);
        if (undone) {
            place_agent(restarted.core(), "id1", "Agent One", w.ws, wt, std::string("main"), std::string("a1"));
            EXPECT_EQ(restarted.ok("merge_agent", {{"agentId", "id1"}})["success"], true);
            EXPECT_EQ(git(w.ws, {"show", "main:agent.txt"}), "agent");
        }
    }
}

// A spawn killed right after git made the agent's worktree: the user's status is clean.
TEST(KillPoints, ASpawnKilledAfterTheWorktreeIsAddedLeavesTheUsersStatusClean) {
    Workspace w;
    ASSERT_EQ(git(w.ws, {"status", "--porcelain", "--untracked-files=all"}), "");
    ASSERT_EQ(run_killed("spawn", w.ws, w.ws, "worktree add", "after"), 128 + SIGKILL)
        << "the kill point was never reached";
    EXPECT_TRUE(fs::exists(w.ws / ".worktrees" / "vorn"));
    EXPECT_EQ(git(w.ws, {"status", "--porcelain"}), "");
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
                         ::testing::Values(CommitKill{"update-index --add --remove -z --stdin", "before", false},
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
