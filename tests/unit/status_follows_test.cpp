// An agent's git status follows what the user does by hand in a terminal, in its worktree or
// in the workspace: read while the agents run (the listing, the refresh of every agent) and
// from the saved record at the next start, and acted on by merge, "Merge all" and undo.
#include <gtest/gtest.h>

#include <functional>

#include "app/dispatcher.hpp"
#include "commands/agents.hpp"
#include "commands/git_actions.hpp"
#include "merge_test_support.hpp"

namespace vorn::test {
namespace {

class StatusFollows : public ::testing::Test, public CommandFixture {
public:
    Workspace w;
    std::string id;  // the agent of the case at hand

    std::string short_head(const fs::path& repo) { return git(repo, {"rev-parse", "--short", "HEAD"}); }
    Json listing() {
        return expand_raw_json(
            await(core().runtime, commands::get_agents(core().ctx, command_args("get_agents", Json::object())))
                .value());
    }
    // What the next start makes of the record saved before the user's action.
    AgentInfo after_restart(AgentInfo saved) {
        std::vector<AgentInfo*> records = {&saved};
        await(core().runtime, commands::settle_saved_merges(core().ctx, records));
        return saved;
    }
};

struct Follow {
    const char* what;
    // Brings the agent into its state through the program, then acts by hand.
    std::function<void(StatusFollows&, const fs::path&wt)> setup, by_hand;
    GitStatus want;
    // The recorded commit afterwards: none, the worktree's HEAD, or left as it was.
    enum class Hash { None, Head, Kept } hash;
};

// The user's hand in the worktree or the workspace, one case per kind of change.
std::vector<Follow> follow_cases() {
    auto nothing = [](StatusFollows&, const fs::path&) {};
    auto committed_once = [](StatusFollows& t, const fs::path& wt) {
        write_file(wt / "a.txt", "a\n");
        t.ok("commit_changes", {{"agentId", t.id}, {"message", "a"}});
    };
    auto committed_twice = [](StatusFollows& t, const fs::path& wt) {
        write_file(wt / "a.txt", "a\n");
        t.ok("commit_changes", {{"agentId", t.id}, {"message", "a"}});
        write_file(wt / "b.txt", "b\n");
        t.ok("commit_changes", {{"agentId", t.id}, {"message", "b"}});
    };
    auto conflicted = [](StatusFollows& t, const fs::path& wt) {
        commit_file(wt, "README.md", "agent " + t.id + "\n", "agent edit");
        commit_file(t.w.ws, "README.md", "main " + t.id + "\n", "main edit");
        ASSERT_EQ(t.ok("merge_agent", {{"agentId", t.id}, {"strategy", "MergeCommit"}})["success"], false);
    };
    auto merged = [](StatusFollows& t, const fs::path& wt) {
        commit_file(wt, "m-" + t.id + ".txt", "m\n", "agent work");
        ASSERT_EQ(t.ok("merge_agent", {{"agentId", t.id}, {"strategy", "MergeCommit"}})["success"], true);
    };
    using H = Follow::Hash;
    return {
        {"agent commits in its own terminal", nothing,
         [](StatusFollows&, const fs::path& wt) { commit_file(wt, "own.txt", "own\n", "by the agent"); },
         GitStatus::Committed, H::Head},
        {"commit taken back by hand", committed_once,
         [](StatusFollows&, const fs::path& wt) {
             git(wt, {"reset", "-q", "HEAD~1"});
         },
         GitStatus::None, H::None},
        {"one of two commits taken back by hand", committed_twice,
         [](StatusFollows&, const fs::path& wt) {
             git(wt, {"reset", "-q", "HEAD~1"});
         },
         GitStatus::Committed, H::Head},
        {"commit amended by hand", committed_once,
         [](StatusFollows&, const fs::path& wt) {
             git(wt, {"commit", "-q", "--amend", "-m", "reworded"});
         },
         GitStatus::Committed, H::Head},
        {"work stashed by hand", committed_once,
         [](StatusFollows&, const fs::path& wt) {
             write_file(wt / "a.txt", "more\n");
             git(wt, {"stash", "-q"});
         },
         GitStatus::Committed, H::Kept},
        {"conflict resolved and committed by hand", conflicted,
         [](StatusFollows& t, const fs::path&) {
             write_file(t.w.ws / "README.md", "both " + t.id + "\n");
             git(t.w.ws, {"add", "README.md"});
             git(t.w.ws, {"commit", "-q", "--no-edit"});
         },
         GitStatus::Merged, H::Kept},
        {"merge aborted by hand", conflicted,
         [](StatusFollows& t, const fs::path&) {
             git(t.w.ws, {"merge", "--abort"});
         },
         GitStatus::Committed, H::Head},
        {"resolved merge put aside with git stash", conflicted,
         [](StatusFollows& t, const fs::path&) {
             write_file(t.w.ws / "README.md", "both " + t.id + "\n");
             git(t.w.ws, {"add", "README.md"});
             git(t.w.ws, {"stash", "-q"});
         },
         GitStatus::Committed, H::Head},
        {"merge reset away by hand", merged,
         [](StatusFollows& t, const fs::path&) {
             git(t.w.ws, {"reset", "-q", "--hard", "HEAD~1"});
         },
         GitStatus::Committed, H::Head},
        {"merge commit reworded by hand", merged,
         [](StatusFollows& t, const fs::path&) {
             git(t.w.ws, {"commit", "-q", "--amend", "-m", "Merged by me"});
         },
         GitStatus::Merged, H::Kept},
    };
}

TEST_F(StatusFollows, EveryChangeByHandWhileRunningAndAfterARestart) {
    int n = 0;
    for (const bool restart : {false, true}) {
        for (const auto& c : follow_cases()) {
            SCOPED_TRACE(std::string(c.what) + (restart ? ", after a restart" : ", while running"));
            id = "id" + std::to_string(++n);
            auto wt = w.add_worktree("f" + std::to_string(n));
            auto gone = [](Core& core) -> Task<void> {
                auto g = co_await core.state.agents.lock();
                g->clear();
            };
            await(core().runtime, gone(core()));
            auto a = place_agent(core(), id, "Agent " + id, w.ws, wt, std::string("main"), "f" + std::to_string(n),
                                 GitStatus::None);
            c.setup(*this, wt);
            const AgentInfo saved = a->info();
            const auto hash_before = saved.commit_hash;
            c.by_hand(*this, wt);

            std::optional<std::string> hash;
            if (restart) {
                // From the record saved before the user's action.
                const AgentInfo restarted = after_restart(saved);
                EXPECT_EQ(git_status_name(restarted.git_status), git_status_name(c.want));
                hash = restarted.commit_hash;
                if (c.want != GitStatus::Merged) {
                    EXPECT_FALSE(restarted.pre_merge_hash);
                }
            } else {
                // The listing reads the repository and announces the change.
                events->clear();
                const Json listed = listing();
                ASSERT_EQ(listed.size(), 1u);
                EXPECT_EQ(listed[0]["git_status"], git_status_name(c.want)) << listed[0].dump();
                EXPECT_EQ(git_status_name(a->git_status()), git_status_name(c.want));
                if (saved.git_status != c.want) {
                    EXPECT_FALSE(events->named("git-status-changed").empty());
                }
                hash = a->commit_hash();
                if (c.want != GitStatus::Merged) {
                    EXPECT_FALSE(a->pre_merge_hash());
                }
                // Read again, nothing changes.
                events->clear();
                listing();
                EXPECT_TRUE(events->named("git-status-changed").empty());
            }
            switch (c.hash) {
                case Follow::Hash::None: EXPECT_FALSE(hash); break;
                case Follow::Hash::Head: EXPECT_EQ(hash, short_head(wt)); break;
                case Follow::Hash::Kept: EXPECT_EQ(hash, hash_before); break;
            }
            // Back to a clean main for the next case.
            git_try(w.ws, {"merge", "--abort"});
            git(w.ws, {"reset", "-q", "--hard"});
            git(w.ws, {"checkout", "-q", "main"});
        }
    }
}

// Merge on an agent whose conflict the user resolved and committed by hand answers with that
// commit; nothing is merged again and no conflict comes back.
TEST_F(StatusFollows, MergeAfterAConflictSettledByHandDoesNotOpenItAgain) {
    for (const char* strategy : {"MergeCommit", "Squash"}) {
        SCOPED_TRACE(strategy);
        const std::string branch = std::string("s-") + strategy;
        auto wt = w.add_worktree(branch);
        auto a = place_agent(core(), std::string("id-") + strategy, "Agent", w.ws, wt, std::string("main"), branch);
        commit_file(wt, "README.md", std::string("agent ") + strategy + "\n", "agent edit");
        commit_file(w.ws, "README.md", std::string("main ") + strategy + "\n", "main edit");
        const Json args = {{"agentId", a->id()}, {"strategy", strategy}};
        ASSERT_EQ(ok("merge_agent", args)["success"], false);
        ASSERT_EQ(a->git_status(), GitStatus::Conflicted);
        write_file(w.ws / "README.md", "settled\n");
        git(w.ws, {"add", "README.md"});
        git(w.ws, {"commit", "-q", "--no-edit", "-m", "settled by hand"});
        const auto head = w.head();
        auto r = ok("merge_agent", args);
        EXPECT_EQ(r["success"], true) << r.dump();
        EXPECT_EQ(r["conflicts"], nullptr);
        EXPECT_EQ(w.head(), head);
        EXPECT_EQ(repo_view(w.ws).markers, "");
        EXPECT_EQ(read_file(w.ws / "README.md"), "settled\n");
        EXPECT_EQ(a->git_status(), GitStatus::Merged);
        // And once more: nothing new on the agent's branch, nothing merged.
        r = ok("merge_agent", args);
        EXPECT_EQ(r["success"], false);
        EXPECT_EQ(r["conflicts"], nullptr);
        EXPECT_EQ(w.head(), head);
        EXPECT_EQ(repo_view(w.ws).markers, "");
    }
}

// "Merge all" takes the agents that committed in their own terminals and leaves out those
// whose commits were taken back by hand.
TEST_F(StatusFollows, MergeAllTakesWhatTheRepositoriesShow) {
    auto own = w.add_worktree("own");
    auto back = w.add_worktree("back");
    auto a_own = place_agent(core(), "own", "Own", w.ws, own, std::string("main"), "own", GitStatus::None);
    auto a_back = place_agent(core(), "back", "Back", w.ws, back, std::string("main"), "back", GitStatus::None);
    commit_file(own, "own.txt", "own\n", "committed by the agent itself");
    write_file(back / "b.txt", "b\n");
    ok("commit_changes", {{"agentId", "back"}, {"message", "b"}});
    git(back, {"reset", "-q", "HEAD~1"});
    auto r = ok("merge_all_safe", Json::object());
    EXPECT_EQ(r["merged"], Json::array({"own"})) << r.dump();
    EXPECT_EQ(r["failed"], Json::array());
    EXPECT_EQ(read_file(w.ws / "own.txt"), "own\n");
    EXPECT_FALSE(fs::exists(w.ws / "b.txt"));
    EXPECT_EQ(a_own->git_status(), GitStatus::Merged);
    EXPECT_EQ(a_back->git_status(), GitStatus::None);
}

// Undo of a merge whose commit was amended gives one answer whenever it is asked: taken back
// when only its message changed, refused (nothing touched) when it holds changes of its own.
TEST_F(StatusFollows, UndoOfAnAmendedMergeAnswersTheSameWhenever) {
    struct Case {
        const char* what;
        bool with_change;
    };
    for (const Case c : {Case{"reworded", false}, Case{"amended with a change", true}}) {
        SCOPED_TRACE(c.what);
        const std::string branch = c.with_change ? "am-change" : "am-word";
        auto wt = w.add_worktree(branch);
        auto a = place_agent(core(), branch, "Agent", w.ws, wt, std::string("main"), branch);
        commit_file(wt, branch + ".txt", "work\n", "agent work");
        const auto pre = w.head();
        ASSERT_EQ(ok("merge_agent", {{"agentId", branch}, {"strategy", "MergeCommit"}})["success"], true);
        if (c.with_change) write_file(w.ws / "mine.txt", "mine\n");
        if (c.with_change) git(w.ws, {"add", "mine.txt"});
        git(w.ws, {"commit", "-q", "--amend", "-m", "my words"});
        const auto amended = w.head();
        if (!c.with_change) {
            // Still the merge: the refresh keeps it merged, and undo takes it back.
            ok("get_unified_diff", Json::object());
            EXPECT_EQ(a->git_status(), GitStatus::Merged);
            EXPECT_EQ(ok("undo_last_merge", {{"agentId", branch}}), nullptr);
            EXPECT_EQ(w.head(), pre);
            EXPECT_EQ(a->git_status(), GitStatus::Committed);
            continue;
        }
        std::string first;
        for (bool refreshed_first : {false, true}) {
            SCOPED_TRACE(refreshed_first ? "after a refresh" : "at once");
            if (refreshed_first) ok("get_unified_diff", Json::object());
            auto why = fails("undo_last_merge", {{"agentId", branch}});
            EXPECT_NE(why.find("amended"), std::string::npos) << why;
            if (refreshed_first) {
                EXPECT_EQ(why, first);
            }
            first = why;
            EXPECT_EQ(w.head(), amended);
            EXPECT_EQ(read_file(w.ws / "mine.txt"), "mine\n");
            EXPECT_EQ(a->git_status(), GitStatus::Merged);
        }
        git(w.ws, {"reset", "-q", "--hard", pre});
    }
}

}  // namespace
}  // namespace vorn::test
