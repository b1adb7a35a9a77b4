/*
 * Exercises the commands that connect agents and workspaces to a forge: parsing numbers, writing
 * context files, opening pull requests and issues as agents, and creating pull requests. The
 * fixtures build real git repositories with a local bare origin and replace just the forge program
 * or server, so a push can be verified by reading the bare repository. Commands run to completion
 * on the core's runtime, and the tests then compare the returned JSON, the arguments the fake
 * program received, the agent's state and the recorded events. Many tests are about order: what
 * must be refused before anything is pushed or any agent is made.
 */
#include <gtest/gtest.h>

#include "app/dispatcher.hpp"
#include "commands/forge.hpp"
#include "forge_test_support.hpp"
#include "gitea_test_server.hpp"
#include "merge_test_support.hpp"

namespace vorn::test {
namespace {

using commands::ForgeAgentHooks;

// Bare numbers may carry spaces and one leading '#', '!' or '+'. A bare 0 is accepted, yet a link
// ending in 0 is not. 99999999999 exceeds the 32-bit maximum of 4294967295, so it gives no value
// instead of wrapping.
TEST(ParsePrNumber, Table) {
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
        {"42", 42u},
        {"  #42 ", 42u},
        {"!42", 42u},
        {"+42", 42u},
        {"0", 0u},
        {"https://github.com/o/r/pull/42/files", 42u},
        {"https://gl/g/p/-/merge_requests/7", 7u},
        {"https://gitea/o/r/pulls/9", 9u},
        {"https://github.com/o/r/pull/0", std::nullopt},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"99999999999", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(commands::parse_pr_number(text), want) << text;
    EXPECT_EQ(commands::parse_issue_number("https://github.com/o/r/issues/15"), 15u);
    EXPECT_EQ(commands::parse_issue_number("https://gl/g/p/-/issues/3"), 3u);
    EXPECT_EQ(commands::parse_issue_number("#15"), 15u);
    EXPECT_EQ(commands::parse_issue_number("https://x/issues/0"), std::nullopt);
    // Colons and both kinds of slash each become one dash, so "C:\" turns into "C--".
    EXPECT_EQ(commands::workspace_event_id("C:\\Users\\me\\repo"), "workspace-C--Users-me-repo");
    EXPECT_EQ(commands::workspace_event_id("D:/work/app"), "workspace-D--work-app");
}

TEST(ContextFiles, Markdown) {
    PrContext c;
    c.body = "Fixes it";
    c.comments = {{"ann", "nice"}};
    c.reviews = {{"bo", "APPROVED", "ship"}};
    // The heading counts come from the list sizes, and the sections follow a fixed order:
    // description, comments, reviews.
    EXPECT_EQ(commands::pr_context_markdown(5, "T", "feat", "main", c),
              "# PR #5: T\n**Status:** Open | **Branch:** feat \u2192 main\n\n## Description\nFixes it\n\n"
              "## Comments (1)\n@ann: nice\n\n## Reviews (1)\n@bo: APPROVED \u2014 ship\n");
    // Empty parts lose their headings too, which leaves the title and the status line.
    EXPECT_EQ(commands::pr_context_markdown(5, "PR agent", "f", "main", PrContext{}),
              "# PR #5: PR agent\n**Status:** Open | **Branch:** f \u2192 main\n");
    IssueContext i;
    // The second member of a label, here "fff", does not reach the text.
    i.labels = {{"bug", std::nullopt}, {"ui", "fff"}};
    i.assignees = {"a", "b"};
    EXPECT_EQ(commands::issue_context_markdown(7, "Issue #7", i),
              "# Issue #7: Issue #7\n**Labels:** bug, ui\n**Assignees:** @a, @b\n");
    EXPECT_EQ(commands::pr_first_instruction(std::string("  fix the tests ")),
              "Read .vorn-pr-context.md for PR context, then: fix the tests");
    // A blank instruction counts as none, so nothing would be typed into a pull request agent. An
    // issue agent without an instruction, just below, is still told to start with a plan.
    EXPECT_EQ(commands::pr_first_instruction(std::string("   ")), std::nullopt);
    EXPECT_EQ(commands::issue_first_instruction(std::nullopt),
              "Read .vorn-issue-context.md for issue context, then work on the issue. Propose a plan first.");
}

TEST(ContextFiles, WriteDoesNotFollowALinkAndExcludeIsCreated) {
    TempDir tmp;
    write_file(tmp / "outside.txt", "keep");
    fs::create_directories(tmp / "wt");
    // A checked-out branch could contain a link under this very name. Writing through it would
    // change a file outside the worktree, so the link itself has to be replaced by a regular file.
    fs::create_symlink(tmp / "outside.txt", tmp / "wt" / ".vorn-pr-context.md");
    ASSERT_TRUE(commands::write_context_file(tmp / "wt" / ".vorn-pr-context.md", "ctx").ok());
    EXPECT_EQ(read_file(tmp / "outside.txt"), "keep");
    EXPECT_FALSE(fs::is_symlink(tmp / "wt" / ".vorn-pr-context.md"));
    EXPECT_EQ(read_file(tmp / "wt" / ".vorn-pr-context.md"), "ctx");

    // The info folder does not exist yet, so the call must create it. The second call finds its
    // line present and leaves the file as it was.
    const fs::path git = tmp / "gitdir";
    fs::create_directories(git);
    ASSERT_TRUE(commands::add_to_exclude(git, ".vorn-pr-context.md").ok());
    EXPECT_EQ(read_file(git / "info" / "exclude"), ".vorn-pr-context.md\n");
    ASSERT_TRUE(commands::add_to_exclude(git, ".vorn-pr-context.md").ok());
    EXPECT_EQ(read_file(git / "info" / "exclude"), ".vorn-pr-context.md\n");
    // Two traps in one file: the name occurs inside a longer entry, so a substring search would
    // wrongly take it as present, and the last line has no newline, so one must be added before
    // the new entry.
    write_file(git / "info" / "exclude", "# x\nold.vorn-issue-context.md.bak");
    ASSERT_TRUE(commands::add_to_exclude(git, ".vorn-issue-context.md").ok());
    EXPECT_EQ(read_file(git / "info" / "exclude"), "# x\nold.vorn-issue-context.md.bak\n.vorn-issue-context.md\n");
}

// A workspace whose origin is a local bare repository; detection picks GitLab through the
// fake glab, so pushes and fetches are real.
class ForgeCommandTest : public ::testing::Test {
protected:
    // Declared first because the initializer of bare uses it; members are built in declaration
    // order.
    TempDir tmp;
    fs::path bare = tmp / "origin.git";
    fs::path ws;
    // Makes glab the one forge program that can be found, and records the arguments of its runs.
    ForgeFakes fakes{{"glab"}};
    CoreFixture fx;
    // Shared with the core's emitter, so the tests can read what the commands emitted.
    std::shared_ptr<EventLog> events = std::make_shared<EventLog>();

    void SetUp() override {
        must({"git", "init", "-q", "--bare", bare.string()});
        ws = repo_with_remote(tmp / "ws", bare.string());
        // Puts main on the remote, so later branches have a common base there and the tests can
        // tell whether a push moved it.
        git(ws, {"push", "-q", "origin", "main"});
        fx.core().emitter.attach(events);
    }
    // The hooks live outside the fixture, and those set by OpenAsAgentTest capture its pointer.
    // Clearing them keeps a later test from calling into a destroyed object.
    void TearDown() override { commands::set_forge_agent_hooks({}); }
    Runtime& rt() { return fx.core().runtime; }
    Context& ctx() { return fx.core().ctx; }
    void add(std::shared_ptr<Agent> a) {
        // The coroutine gets the core and the agent as parameters, not captures: parameters are
        // kept in the coroutine frame, while captures would belong to the temporary lambda.
        await(rt(), [](Core& c, std::shared_ptr<Agent> agent) -> Task<void> {
            auto g = co_await c.state.agents.lock();
            g->push_back(std::move(agent));
        }(fx.core(), std::move(a)));
    }
    // Builds an agent that is ready for a pull request: a real worktree on its own branch, one
    // commit ahead of main, not yet pushed, with status Committed. Tests rely on that status to
    // show that a failed command changed nothing.
    std::shared_ptr<FakeAgent> worktree_agent(const std::string& branch) {
        auto a = std::make_shared<FakeAgent>("ag1", "Agent Elephant 2");
        const fs::path wt = tmp / "wt";
        git(ws, {"worktree", "add", "-q", "-b", branch, wt.string()});
        commit_file(wt, "f.txt", "x\n", "work");
        auto w = ws;
        const AgentServices services = agent_services(ctx());
        EXPECT_TRUE(await(rt(), a->spawn(w, "", services)).ok());
        a->set_worktree_path(wt);
        a->set_source_branch("main");
        a->set_worktree_branch(branch);
        a->set_git_status(GitStatus::Committed);
        add(a);
        return a;
    }
    // Blocks the test until the command has finished, so its effects can be checked right
    // afterwards.
    CommandResult run(Task<CommandResult> t) { return await(rt(), std::move(t)); }
};

TEST_F(ForgeCommandTest, CreatePrPushesOpensAndMarksTheAgent) {
    auto a = worktree_agent("vorn/abc");
    fakes.answer("glab", "mr", "create", "https://gl.example/g/p/-/merge_requests/31\n");
    // Null title and body make the command build its own: "<agent name>: <branch>" and "Changes by
    // agent: <agent name>".
    Json args{{"agentId", "ag1"}, {"title", nullptr}, {"body", nullptr}};
    auto r = run(commands::create_pr(ctx(), command_args("create_pr", args)));
    ASSERT_TRUE(r.ok()) << r.error();
    // Comparing the dumped text also fixes the order of the keys and the explicit null error.
    EXPECT_EQ(r->dump(), R"({"success":true,"url":"https://gl.example/g/p/-/merge_requests/31","number":31,)"
                         R"("title":"Agent Elephant 2: vorn/abc","error":null})");
    // Equal hashes in the bare repository and the worktree show that the agent's commit really
    // arrived.
    EXPECT_EQ(git(bare, {"rev-parse", "vorn/abc"}), git(tmp / "wt", {"rev-parse", "HEAD"}));
    auto call = fakes.calls("glab").at(0);
    EXPECT_EQ(call, (std::vector<std::string>{"mr", "create", "--target-branch", "main", "--source-branch", "vorn/abc",
                                              "--title", "Agent Elephant 2: vorn/abc", "--description",
                                              "Changes by agent: Agent Elephant 2", "--yes"}));
    EXPECT_EQ(a->git_status(), GitStatus::PrCreated);
    EXPECT_EQ(a->pr_url(), "https://gl.example/g/p/-/merge_requests/31");
    // The status change has to be announced before the pull request itself.
    EXPECT_EQ(events->names(), (std::vector<std::string>{"git-status-changed", "pr-created"}));
    EXPECT_EQ(events->named("pr-created")[0].dump(),
              R"({"agent_id":"ag1","pr_url":"https://gl.example/g/p/-/merge_requests/31","pr_number":31})");
}

TEST_F(ForgeCommandTest, FailedPushStopsCreatePr) {
    auto a = worktree_agent("vorn/abc");
    // The remote moved on: a non-fast-forward push is rejected.
    git(bare, {"update-ref", "refs/heads/vorn/abc", git(ws, {"rev-parse", "main"})});
    // A second clone adds a commit that the agent's branch lacks. Both sides now have one commit
    // of their own on top of main, so neither is an ancestor of the other.
    TempDir other;
    must({"git", "clone", "-q", bare.string(), (other / "c").string()});
    git(other / "c", {"config", "user.email", "t@e"});
    git(other / "c", {"config", "user.name", "T"});
    git(other / "c", {"checkout", "-q", "vorn/abc"});
    commit_file(other / "c", "g.txt", "y\n", "theirs");
    git(other / "c", {"push", "-q", "origin", "vorn/abc"});
    // The fake would answer a creation with success, so the empty call list below proves that the
    // command stopped at the push.
    fakes.answer("glab", "mr", "create", "https://gl.example/g/p/-/merge_requests/31\n");
    Json args{{"agentId", "ag1"}, {"title", "t"}, {"body", "b"}};
    auto r = run(commands::create_pr(ctx(), command_args("create_pr", args)));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("rejected"), std::string::npos) << r.error();
    EXPECT_TRUE(fakes.calls("glab").empty());
    EXPECT_EQ(a->git_status(), GitStatus::Committed);
    EXPECT_TRUE(events->all().empty());
}

TEST_F(ForgeCommandTest, AFailedCreationAfterThePushSaysTheBranchIsOnTheRemote) {
    auto a = worktree_agent("vorn/abc");
    // The fake exits with 1 and writes to its error output: the push has gone through by then, but
    // the creation fails.
    fakes.answer("glab", "mr", "create", "", "422 a merge request already exists", 1);
    Json args{{"agentId", "ag1"}, {"title", "t"}, {"body", "b"}};
    auto r = run(commands::create_pr(ctx(), command_args("create_pr", args)));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("422 a merge request already exists"), std::string::npos) << r.error();
    // The push is not undone, so the error has to name the branch left on the remote as well as
    // pass on the forge's own message.
    EXPECT_NE(r.error().find("the branch vorn/abc was pushed to origin"), std::string::npos) << r.error();
    // And it really was.
    EXPECT_EQ(git(bare, {"rev-parse", "vorn/abc"}), git(tmp / "wt", {"rev-parse", "HEAD"}));
    // With no pull request created, the agent keeps its earlier status even though its branch is
    // now on the remote.
    EXPECT_EQ(a->git_status(), GitStatus::Committed);
}

TEST_F(ForgeCommandTest, CreatePrMissingPieces) {
    Json args{{"agentId", "nobody"}};
    EXPECT_EQ(run(commands::create_pr(ctx(), command_args("create_pr", args))).error(), "Agent not found");
    // Found by its id, but it was not spawned in any folder, so there is no repository to work on.
    auto a = std::make_shared<FakeAgent>("ag2", "x");
    add(a);
    Json args2{{"agentId", "ag2"}};
    EXPECT_EQ(run(commands::create_pr(ctx(), command_args("create_pr", args2))).error(),
              "Git operations require a workspace agent");
}

TEST_F(ForgeCommandTest, WorkspacePrRefusesADetachedHead) {
    // With a detached HEAD there is no branch name to push or to offer as the source.
    git(ws, {"checkout", "-q", "--detach"});
    Json args{{"workspacePath", ws.string()}, {"targetBranch", "main"}, {"title", "t"}, {"body", nullptr}};
    auto r = run(commands::create_workspace_pr(ctx(), command_args("create_workspace_pr", args)));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("detached HEAD"), std::string::npos);
    EXPECT_TRUE(fakes.calls("glab").empty());
}

TEST_F(ForgeCommandTest, WorkspacePrFromTheTargetBranchPushesNothing) {
    // Local main is now one commit ahead of origin, so a push made before the check would move the
    // remote branch and be noticed.
    commit_file(ws, "m.txt", "m\n", "on main");
    const std::string before = git(bare, {"rev-parse", "main"});
    Json args{{"workspacePath", ws.string()}, {"targetBranch", "main"}, {"title", "t"}, {"body", nullptr}};
    auto r = run(commands::create_workspace_pr(ctx(), command_args("create_workspace_pr", args)));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("cannot go from a branch into itself"), std::string::npos) << r.error();
    EXPECT_EQ(git(bare, {"rev-parse", "main"}), before);
    EXPECT_TRUE(fakes.calls("glab").empty());
}

// No forge program at all: nothing may reach the remote before that is known.
class NoForgeCommandTest : public ForgeCommandTest {
protected:
    // Built after the base class's fakes, so this empty set of programs is the one in force during
    // the test.
    ForgeFakes none{{}};
};

TEST_F(NoForgeCommandTest, NeitherPullRequestPushesWithoutAForge) {
    auto a = worktree_agent("vorn/abc");
    Json agent_args{{"agentId", "ag1"}, {"title", "t"}, {"body", "b"}};
    auto r = run(commands::create_pr(ctx(), command_args("create_pr", agent_args)));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("no GitHub or GitLab CLI found"), std::string::npos) << r.error();
    // The error for a failed creation mentions a pushed branch; here that would be false.
    EXPECT_EQ(r.error().find("was pushed"), std::string::npos) << r.error();
    // rev-parse --verify exits with a non-zero code when the ref is missing, so the exit code
    // answers whether the branch reached the remote.
    EXPECT_NE(run_cmd({"git", "-C", bare.string(), "rev-parse", "--verify", "-q", "refs/heads/vorn/abc"}).exit_code, 0);
    EXPECT_EQ(a->git_status(), GitStatus::Committed);

    // A branch other than the target, so the refusal of a branch into itself cannot be what stops
    // the command.
    git(ws, {"checkout", "-q", "-b", "topic"});
    commit_file(ws, "t.txt", "t\n", "topic");
    Json ws_args{{"workspacePath", ws.string()}, {"targetBranch", "main"}, {"title", "t"}, {"body", nullptr}};
    auto w = run(commands::create_workspace_pr(ctx(), command_args("create_workspace_pr", ws_args)));
    ASSERT_FALSE(w.ok());
    EXPECT_NE(w.error().find("no GitHub or GitLab CLI found"), std::string::npos) << w.error();
    EXPECT_NE(run_cmd({"git", "-C", bare.string(), "rev-parse", "--verify", "-q", "refs/heads/topic"}).exit_code, 0);
}

TEST_F(ForgeCommandTest, WorkspacePrSendsAnEmptyBody) {
    git(ws, {"checkout", "-q", "-b", "topic"});
    commit_file(ws, "t.txt", "t\n", "topic");
    fakes.answer("glab", "mr", "create", "https://gl.example/g/p/-/merge_requests/2\n");
    Json args{{"workspacePath", ws.string()}, {"targetBranch", "main"}, {"title", "t"}, {"body", nullptr}};
    auto r = run(commands::create_workspace_pr(ctx(), command_args("create_workspace_pr", args)));
    ASSERT_TRUE(r.ok()) << r.error();
    auto call = fakes.calls("glab").at(0);
    // In the arguments "mr create --target-branch main --source-branch topic --title t
    // --description", followed by the body, index 5 is the source branch and index 9 the body. A
    // null body is sent as an empty string, unlike create_pr, which fills in a default.
    EXPECT_EQ(call[5], "topic");
    EXPECT_EQ(call[9], "");
}

TEST_F(ForgeCommandTest, ListingCommands) {
    fakes.answer("glab", "mr", "list", R"([{"iid":3,"title":"b","state":"opened","web_url":"u","source_branch":"s"},
      {"iid":1,"title":"a","state":"opened","web_url":"u","source_branch":"s"}])");
    Json args{{"workspace", ws.string()}};
    auto prs = run(commands::list_prs(ctx(), command_args("list_prs", args)));
    ASSERT_TRUE(prs.ok()) << prs.error();
    ASSERT_EQ(prs->size(), 2u);
    // The forge's order is kept: number 3 comes before number 1, as in its answer.
    EXPECT_EQ((*prs)[0]["number"], 3);
    // A failing program must surface as an error. An empty list would look like a repository
    // without issues.
    fakes.answer("glab", "issue", "list", "", "401 unauthorized", 1);
    auto issues = run(commands::list_issues(ctx(), command_args("list_issues", args)));
    ASSERT_FALSE(issues.ok());
    EXPECT_EQ(issues.error(), "Forge CLI not available: glab not authenticated: 401 unauthorized");

    // A folder with no forge lists as empty, while asking it for one particular issue is an error.
    TempDir plain;
    Json none{{"workspace", plain.path().string()}};
    EXPECT_EQ(run(commands::list_prs(ctx(), command_args("list_prs", none)))->dump(), "[]");
    // 4294967295 is the largest 32-bit number and gets as far as forge detection. One more, used
    // below, must be refused instead of wrapping to 0.
    Json ctxargs{{"workspace", plain.path().string()}, {"number", 4294967295u}};
    EXPECT_EQ(run(commands::get_issue_context(ctx(), command_args("get_issue_context", ctxargs))).error(),
              "No forge detected for this workspace");
    Json big{{"workspace", ws.string()}, {"number", 4294967296u}};
    EXPECT_FALSE(run(commands::get_issue_context(ctx(), command_args("get_issue_context", big))).ok());
    // The two runs are the list calls above, so the oversized number was turned down before glab
    // was asked.
    EXPECT_TRUE(fakes.calls("glab").size() == 2u);
}

TEST_F(ForgeCommandTest, WorkspaceDescriptionWithoutAnyAgentProgramFailsAtOnce) {
    // A precondition of the test: if either program could be found, the command would have
    // something to run and would not fail at once.
    ASSERT_FALSE(cli_available("claude"));
    ASSERT_FALSE(cli_available("codex"));
    Json args{{"workspacePath", ws.string()}, {"targetBranch", "main"}, {"agentType", nullptr}};
    auto r = run(
        commands::generate_workspace_pr_description(ctx(), command_args("generate_workspace_pr_description", args)));
    // The command itself succeeds with null; the failure is reported through the event.
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->is_null());
    auto ev = events->named("agent-event");
    ASSERT_EQ(ev.size(), 1u);
    // No agent is involved, so the event carries an id derived from the workspace path, which lets
    // a listener match it to the workspace.
    Json want = {{"agent_id", commands::workspace_event_id(ws.string())},
                 {"event", {{"type", "WorkspacePrDescriptionFailed"}}}};
    EXPECT_EQ(ev[0], want);
}

class OpenAsAgentTest : public ForgeCommandTest {
protected:
    // The agent the create hook made last; still null when a command was refused before that step.
    std::shared_ptr<FakeAgent> made;

    void SetUp() override {
        ForgeCommandTest::SetUp();
        // The pull request's branch lives only on the remote.
        git(ws, {"checkout", "-q", "-b", "feature"});
        commit_file(ws, "feat.txt", "f\n", "feature work");
        git(ws, {"push", "-q", "origin", "feature"});
        git(ws, {"checkout", "-q", "main"});
        git(ws, {"branch", "-q", "-D", "feature"});
        // Removes the remote-tracking ref as well. With it left behind, a worktree could be made
        // from the old ref and a missing fetch would go unnoticed.
        git(ws, {"update-ref", "-d", "refs/remotes/origin/feature"});
        ForgeAgentHooks h;
        h.create_agent = [this](const std::string& id, const std::string& name) {
            made = std::make_shared<FakeAgent>(id, name);
            return made;
        };
        h.prepare_worktree =
            [this](Context&, std::shared_ptr<Agent> a, fs::path w, std::optional<WslPath>,
                   std::optional<std::string> base) -> Task<Result<std::shared_ptr<WorktreeClaim>, std::string>> {
            const fs::path wt = tmp / ("wt-" + a->id());
            // Claimed before git creates the folder, so there is no moment in which it exists
            // unclaimed. The claim goes back to the caller, which has to hold it until the agent
            // is registered.
            auto claim = claim_worktree(wt);
            std::vector<std::string> args{"git", "-C", w.string(), "worktree", "add", "-q", "-b", a->id(), wt.string()};
            // The start point for the new branch; without one, git branches from the workspace's
            // current HEAD.
            if (base) args.push_back(*base);
            auto r = run_cmd(args);
            if (r.exit_code != 0) co_return err_text("Worktree creation failed: " + r.err);
            a->set_worktree_path(wt);
            a->set_source_branch("main");
            a->set_worktree_branch(a->id());
            co_return claim;
        };
        h.spawn_and_register = [this](Context& c, std::shared_ptr<Agent> a,
                                      fs::path w) -> Task<Result<AgentInfo, std::string>> {
            (void)this;
            // Until registration, orphan cleanup must still see the new folder as claimed.
            EXPECT_TRUE(is_worktree_claimed(tmp / ("wt-" + a->id())));
            const AgentServices services = agent_services(c);
            EXPECT_TRUE((co_await a->spawn(w, "", services)).ok());
            // The agent list is shared, so the new agent is added under its lock.
            auto g = co_await c.state.agents.lock();
            g->push_back(a);
            co_return a->info();
        };
        commands::set_forge_agent_hooks(h);
    }
    // The phase names in the order they were emitted, taken from the spawn-progress events.
    std::vector<std::string> phases() {
        std::vector<std::string> out;
        for (auto& p : events->named("spawn-progress")) out.push_back(p["phase"]);
        return out;
    }
};

TEST_F(OpenAsAgentTest, OpenPrFetchesWritesContextAndInstructs) {
    // The notes of the forge's answer become the comments section of the context file, and the
    // title becomes part of the agent's name.
    fakes.answer("glab", "mr", "view", R"({"state":"opened","title":"Add feature","iid":5,
      "web_url":"https://gl.example/g/p/-/merge_requests/5","source_branch":"feature","description":"Why",
      "notes":[{"author":{"username":"ann"},"body":"lgtm"}]})");
    Json args{{"workspace", ws.string()},         {"prUrlOrNumber", "!5"}, {"agentId", "pr-agent"},
              {"instruction", " fix the tests "}, {"cols", 100},           {"rows", nullptr}};
    auto r = run(commands::open_pr(ctx(), command_args("open_pr", args)));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["name"], "PR #5: Add feature");
    EXPECT_EQ((*r)["pr_url"], "https://gl.example/g/p/-/merge_requests/5");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->cols, 120);  // cols without rows leaves the default size
    const fs::path wt = tmp / "wt-pr-agent";
    EXPECT_FALSE(is_worktree_claimed(wt));  // held only until the agent was registered
    // This file exists just on the feature branch, so its presence shows that the branch was
    // fetched and used as the base.
    EXPECT_TRUE(fs::exists(wt / "feat.txt"));
    EXPECT_EQ(read_file(wt / ".vorn-pr-context.md"),
              "# PR #5: Add feature\n**Status:** Open | **Branch:** feature \u2192 main\n\n## Description\nWhy\n\n"
              "## Comments (1)\n@ann: lgtm\n");
    // An empty status means git ignores the context file, so the agent cannot commit it by
    // accident.
    EXPECT_EQ(git(wt, {"status", "--porcelain"}), "");
    // Typed, then submitted with its own Enter.
    EXPECT_EQ(made->written_when(2),
              (std::vector<std::string>{"Read .vorn-pr-context.md for PR context, then: fix the tests", "\r"}));
    EXPECT_EQ(phases(),
              (std::vector<std::string>{"querying_pr", "fetching_branch", "creating_worktree", "spawning_process"}));
    EXPECT_TRUE(events->named("agent-spawn-failed").empty());

    // The same pull request again is refused while the agent exists.
    Json again{{"workspace", ws.string()}, {"prUrlOrNumber", "5"}, {"agentId", "other"}};
    // "!5" and "5" parse to the same number, so the different spelling does not get around the
    // check.
    EXPECT_EQ(run(commands::open_pr(ctx(), command_args("open_pr", again))).error(),
              "PR #5 is already open by agent \"PR #5: Add feature\"");
}

TEST_F(OpenAsAgentTest, OpenPrRefusals) {
    struct Case {
        std::string view, want;
    };
    // The state is judged first, then the branch name. A name starting with a dash would be read
    // by git as an option, so it is refused before any fetch. The last expected text ends in ": "
    // because git's own message follows, hence the prefix comparison below.
    const std::vector<Case> cases = {
        {R"({"state":"merged","source_branch":"feature"})", "PR #5 is already merged"},
        {R"({"state":"closed","source_branch":"feature"})", "PR #5 is closed"},
        {R"({"state":"draft"})", "PR #5 has unknown state"},
        {R"({"state":"opened"})", "Could not determine head branch for PR #5"},
        {R"({"state":"opened","source_branch":"--upload-pack=touch /tmp/x"})",
         "Refusing the branch name given by the forge: --upload-pack=touch /tmp/x"},
        {R"({"state":"opened","source_branch":"gone"})", "Failed to fetch branch 'gone': "},
    };
    for (const auto& c : cases) {
        fakes.answer("glab", "mr", "view", c.view);
        // Events pile up across the cases, so each case checks for exactly one more failure event
        // than before, carrying the same text as the returned error.
        const auto failed_before = events->named("agent-spawn-failed").size();
        Json args{{"workspace", ws.string()}, {"prUrlOrNumber", "5"}};
        auto r = run(commands::open_pr(ctx(), command_args("open_pr", args)));
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().starts_with(c.want)) << r.error();
        EXPECT_EQ(events->named("agent-spawn-failed").size(), failed_before + 1);
        EXPECT_EQ(events->named("agent-spawn-failed").back()["error"], r.error());
    }
    // All six refusals came before an agent was created.
    EXPECT_FALSE(made);
    Json bad{{"workspace", ws.string()}, {"prUrlOrNumber", "abc"}};
    EXPECT_EQ(run(commands::open_pr(ctx(), command_args("open_pr", bad))).error(),
              "Could not parse PR number from: abc");
}

TEST_F(OpenAsAgentTest, OpenIssueWritesContextAndAsksForAPlan) {
    // The answer has no title, so the name falls back to "Issue #7" and the number appears twice
    // in the agent's name.
    fakes.answer("glab", "issue", "view", R"({"iid":7,"labels":["bug"],"description":"Broken"})");
    Json args{
        {"workspace", ws.string()}, {"issueNumberOrUrl", "https://gl.example/g/p/-/issues/7"}, {"agentId", "is-agent"}};
    auto r = run(commands::open_issue(ctx(), command_args("open_issue", args)));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["name"], "Issue #7: Issue #7");
    const fs::path wt = tmp / "wt-is-agent";
    EXPECT_FALSE(is_worktree_claimed(wt));
    EXPECT_EQ(read_file(wt / ".vorn-issue-context.md"),
              "# Issue #7: Issue #7\n**Labels:** bug\n\n## Description\nBroken\n");
    // The entry is in the main repository's exclude file, because git reads info/exclude from the
    // common directory that linked worktrees share.
    EXPECT_NE(read_file(ws / ".git" / "info" / "exclude").find(".vorn-issue-context.md\n"), std::string::npos);
    EXPECT_EQ(made->written_when(2),
              (std::vector<std::string>{"Read .vorn-issue-context.md for issue context, then work on "
                                        "the issue. Propose a plan first.",
                                        "\r"}));
    // No fetching phase, unlike a pull request: an issue has no branch of its own to start from.
    EXPECT_EQ(phases(), (std::vector<std::string>{"querying_issue", "creating_worktree", "spawning_process"}));
}

// Review comments addressed by an agent opened from a pull request land on that pull
// request: its commits go to the pull request's branch and no second one is opened.
TEST_F(OpenAsAgentTest, CreatePrOfAnAgentOpenedFromAPullRequestPushesToItsBranch) {
    const std::string url = "https://gl.example/g/p/-/merge_requests/5";
    // Source and target project are both 7, which marks the pull request as coming from the same
    // repository and not from a fork.
    fakes.answer("glab", "mr", "view",
                 R"({"state":"opened","title":"Add feature","iid":5,"web_url":")" + url +
                     R"(","source_branch":"feature","source_project_id":7,"target_project_id":7})");
    Json args{{"workspace", ws.string()}, {"prUrlOrNumber", "5"}, {"agentId", "pr-agent"}};
    ASSERT_TRUE(run(commands::open_pr(ctx(), command_args("open_pr", args))).ok());
    const fs::path wt = tmp / "wt-pr-agent";
    commit_file(wt, "fix.txt", "fixed\n", "address review");
    // Opening the agent emitted events of its own; create_pr is expected to add exactly two.
    const auto before_events = events->all().size();

    Json create{{"agentId", "pr-agent"}, {"title", nullptr}, {"body", nullptr}};
    auto r = run(commands::create_pr(ctx(), command_args("create_pr", create)));
    ASSERT_TRUE(r.ok()) << r.error();
    // Title and number are those of the existing pull request, not defaults built from the agent's
    // name and branch.
    EXPECT_EQ(r->dump(), R"({"success":true,"url":")" + url + R"(","number":5,"title":"Add feature","error":null})");
    // The worktree's branch is pr-agent, yet its commit has to land on feature, the branch the
    // pull request is made from.
    EXPECT_EQ(git(bare, {"rev-parse", "refs/heads/feature"}), git(wt, {"rev-parse", "HEAD"}));
    for (const auto& call : fakes.calls("glab")) EXPECT_NE(call.at(1), "create");
    EXPECT_NE(run_cmd({"git", "-C", bare.string(), "rev-parse", "--verify", "-q", "refs/heads/pr-agent"}).exit_code, 0);
    EXPECT_EQ(made->pr_url(), url);
    EXPECT_EQ(made->git_status(), GitStatus::PrCreated);
    ASSERT_EQ(events->all().size(), before_events + 2);
    EXPECT_EQ(events->named("pr-created").back().dump(),
              R"({"agent_id":"pr-agent","pr_url":")" + url + R"(","pr_number":5})");

    // Someone else pushed to the pull request meanwhile: their commit is never overwritten.
    TempDir other;
    must({"git", "clone", "-q", "-b", "feature", bare.string(), (other / "c").string()});
    git(other / "c", {"config", "user.email", "t@e"});
    git(other / "c", {"config", "user.name", "T"});
    commit_file(other / "c", "theirs.txt", "t\n", "theirs");
    git(other / "c", {"push", "-q", "origin", "feature"});
    const std::string theirs = git(other / "c", {"rev-parse", "HEAD"});
    // The agent's branch and the remote one now each hold a commit the other lacks, so a push
    // would succeed just by force.
    commit_file(wt, "fix2.txt", "more\n", "more review");
    auto rejected = run(commands::create_pr(ctx(), command_args("create_pr", create)));
    ASSERT_FALSE(rejected.ok());
    EXPECT_TRUE(rejected.error().starts_with("Could not push to the branch 'feature' of PR #5: ")) << rejected.error();
    EXPECT_EQ(git(bare, {"rev-parse", "refs/heads/feature"}), theirs);
    // A rejected push leaves the link in place, so the agent still belongs to the same pull
    // request.
    EXPECT_EQ(made->pr_url(), url);
}

TEST_F(OpenAsAgentTest, PullRequestsFromForksAreNotPushedToOriginsBranchOfTheSameName) {
    // A fork's "main" is not origin's: opening it would give the agent other code.
    fakes.answer(
        "glab", "mr", "view",
        R"({"state":"opened","title":"From a fork","iid":6,"web_url":"https://gl.example/g/p/-/merge_requests/6",
      "source_branch":"main","source_project_id":8,"target_project_id":7})");
    // Project 8 is the source and 7 the target. Origin has a main branch too, so fetching by name
    // would succeed and quietly bring the wrong commits.
    Json args{{"workspace", ws.string()}, {"prUrlOrNumber", "6"}, {"agentId", "fork-agent"}};
    auto opened = run(commands::open_pr(ctx(), command_args("open_pr", args)));
    ASSERT_FALSE(opened.ok());
    EXPECT_TRUE(opened.error().starts_with("PR #6 comes from a fork")) << opened.error();
    EXPECT_FALSE(made);

    // An agent linked to a fork's pull request: create_pr says so and pushes nothing.
    auto a = worktree_agent("vorn/abc");
    a->set_pr_url("https://gl.example/g/p/-/merge_requests/6");
    // The helper left the status at Committed; with None, the last check can tell that the refusal
    // did not touch it.
    a->set_git_status(GitStatus::None);
    fakes.answer("glab", "mr", "view",
                 R"({"state":"opened","iid":6,"web_url":"https://gl.example/g/p/-/merge_requests/6",
      "source_branch":"contrib","source_project_id":8,"target_project_id":7})");
    Json create{{"agentId", "ag1"}, {"title", nullptr}, {"body", nullptr}};
    auto r = run(commands::create_pr(ctx(), command_args("create_pr", create)));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "PR #6 takes its commits from a fork: its branch 'contrib' cannot be pushed from this repository. Push "
              "the agent's branch 'vorn/abc' to the fork yourself.");
    // Listing all branches shows that neither contrib nor vorn/abc was created on origin.
    EXPECT_EQ(git(bare, {"for-each-ref", "--format=%(refname)", "refs/heads"}), "refs/heads/feature\nrefs/heads/main");
    for (const auto& call : fakes.calls("glab")) EXPECT_NE(call.at(1), "create");
    EXPECT_EQ(a->git_status(), GitStatus::None);
}

// A Gitea remote with GITEA_TOKEN set is served by Gitea on a machine that also has gh and
// glab; the stand-in server answers, the programs are never run.
TEST(ForgeCommandsOnGitea, ListingGoesToTheRemotesForgeWhateverIsInstalled) {
    FakeGitea server;
    TempDir tmp;
    // Both programs are present, so choosing a forge by what is installed would pick one of them
    // and show up in the call lists.
    ForgeFakes fakes{{"gh", "glab"}};
    EnvVar token("GITEA_TOKEN", "tok");
    const fs::path ws = repo_with_remote(tmp / "ws", server.base() + "/team/app.git");
    CoreFixture fx;
    // The owner and repository in the API path come from the remote's URL: "/team/app.git" gives
    // team/app, without the suffix.
    const std::string root = "/api/v1/repos/team/app";
    server.route("GET " + root + "/issues?state=open&type=issues&limit=100&sort=newest", 200,
                 R"([{"number":1,"title":"Bug","state":"open","html_url":"h1","user":{"login":"ann"},)"
                 R"("created_at":"c","updated_at":"u"}])");
    Json args{{"workspace", ws.string()}};
    auto r = await(fx.core().runtime, commands::list_issues(fx.core().ctx, command_args("list_issues", args)));
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0]["title"], "Bug");
    // A 401 has to name the token variable to check. The prefix is the same as for a failing
    // program, although no program is involved here.
    server.route("GET " + root + "/issues/9", 401, R"({"message":"token is required"})");
    Json ctx_args{{"workspace", ws.string()}, {"number", 9}};
    auto c = await(fx.core().runtime,
                   commands::get_issue_context(fx.core().ctx, command_args("get_issue_context", ctx_args)));
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error(), "Forge CLI not available: Gitea auth failed (HTTP 401): check GITEA_TOKEN");
    EXPECT_TRUE(fakes.calls("gh").empty());
    EXPECT_TRUE(fakes.calls("glab").empty());
    // One request for each command: the listing was answered at once and the refused one was not
    // retried.
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(ForgeCommandTest, OpenWithoutTheAgentRuntimeConnectedSaysSo) {
    commands::set_forge_agent_hooks({});  // the core connects them at start
    Json args{{"workspace", ws.string()}, {"prUrlOrNumber", "5"}};
    EXPECT_EQ(run(commands::open_pr(ctx(), command_args("open_pr", args))).error(), commands::kForgeAgentsUnavailable);
    // Refused before the forge is asked, since without the hooks no agent could be made from its
    // answer.
    EXPECT_TRUE(fakes.calls("glab").empty());
}

}  // namespace
}  // namespace vorn::test
