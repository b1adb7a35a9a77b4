// What an agent's commit carries: exactly the change list, never the instruction files the
// program wrote into its worktree, and merges of such commits that leave the user's branch
// free of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "agent/kinds.hpp"
#include "merge_test_support.hpp"
#include "worktree/isolation.hpp"
#include "worktree/isolation_content.hpp"
#include "worktree/isolation_hide.hpp"
#include "worktree/worktree.hpp"

namespace vorn::test {
namespace {

// git as a program started in the agent's worktree runs it: with the environment the
// worktree's programs get.
inline std::string agent_git(const fs::path& wt, std::vector<std::string> args) {
    std::vector<std::string> env;
    add_isolation_excludes_env(env, wt);
    std::vector<std::string> argv = {"env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), {"git", "-C", wt.string()});
    argv.insert(argv.end(), args.begin(), args.end());
    return must(argv);
}

class IsolationCommits : public ::testing::Test, public CommandFixture {
protected:
    Workspace w;

    // A worktree for an agent of `kind`, its instruction files written as at its start.
    fs::path prepared_worktree(const std::string& branch, AgentType kind, const std::string& id) {
        auto wt = w.add_worktree(branch);
        auto real = create_agent(kind, "probe");
        real->set_worktree_path(wt);
        write_isolation_files(id, wt, real->isolation_files(), core().emitter);
        std::vector<std::string> rels;
        for (const auto& f : real->isolation_files()) rels.push_back(f.first);
        await(core().runtime, hide_isolation_files(core().runtime, wt, rels));
        place_agent(core(), id, "Agent " + id, w.ws, wt, std::string("main"), branch, GitStatus::None);
        return wt;
    }
    std::vector<std::string> change_list(const std::string& id) {
        std::vector<std::string> out;
        const Json record = ok("get_diff", {{"agentId", id}});
        for (const auto& f : record["changes"]) out.push_back(f["path"]);
        std::sort(out.begin(), out.end());
        return out;
    }
    // The same agent's paths as the page's refresh of every agent reads them.
    std::vector<std::string> refresh_list(const std::string& id) {
        std::vector<std::string> out;
        for (const auto& record : ok("get_unified_diff", Json::object())) {
            if (record["agent_id"] != id) continue;
            for (const auto& f : record["changes"]) out.push_back(f["path"]);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // The added and removed lines of a diff text, without its headers: what a person
    // reviewing it reads as the change.
    static std::vector<std::string> changed_lines(const std::string& diff) {
        std::vector<std::string> out;
        for (const auto& line : lines_of(diff)) {
            if (line.starts_with("+++ ") || line.starts_with("--- ")) continue;
            if (line.starts_with('+') || line.starts_with('-')) out.push_back(line);
        }
        return out;
    }
    std::vector<std::string> committed_paths(const fs::path& repo) {
        std::vector<std::string> out;
        for (const auto& line : lines_of(git(repo, {"diff", "--name-only", "HEAD~1", "HEAD"}))) out.push_back(line);
        std::sort(out.begin(), out.end());
        return out;
    }
};

struct CommitCase {
    const char* what;
    AgentType kind;
    std::function<void(const fs::path& ws)> repo;   // the repository before the agent starts
    std::function<void(const fs::path& wt)> agent;  // what the agent does
    std::map<std::string, std::string> committed;   // path -> content; empty: nothing to commit
};

// A committed path whose content is this: the commit deletes it.
const std::string kDeleted = "\x01 deleted";

const std::string kUserSettings =
    "{\n  \"model\": \"small\",\n  \"permissions\": {\n    \"allow\": [\"Bash\"]\n  }\n}\n";

std::vector<CommitCase> commit_cases() {
    auto nothing = [](const fs::path&) {};
    auto tracks = [](std::string rel, std::string content) {
        return [rel, content](const fs::path& ws) {
            write_file(ws / rel, content);
            git(ws, {"add", "--", rel});
            // Several cases share a file: it is committed once.
            if (!git(ws, {"status", "--porcelain", "--untracked-files=no"}).empty())
                git(ws, {"commit", "-q", "-m", "track " + rel});
        };
    };
    return {
        {"Claude Code agent that changed nothing", AgentType::ClaudeCode, nothing, nothing, {}},
        {"Claude Code agent with one new file",
         AgentType::ClaudeCode,
         nothing,
         [](const fs::path& wt) { write_file(wt / "src.txt", "code\n"); },
         {{"src.txt", "code\n"}}},
        {"Codex agent, tracked AGENTS.md untouched by the agent",
         AgentType::Codex,
         tracks("AGENTS.md", "# Rules\nkeep\n"),
         nothing,
         {}},
        {"Codex agent that edited the tracked AGENTS.md",
         AgentType::Codex,
         tracks("AGENTS.md", "# Rules\nkeep\n"),
         [](const fs::path& wt) {
             auto text = read_file(wt / "AGENTS.md");
             write_file(wt / "AGENTS.md", "# Rules (reviewed)" + text.substr(text.find('\n')));
         },
         {{"AGENTS.md", "# Rules (reviewed)\nkeep\n"}}},
        {"Codex agent that deleted the tracked AGENTS.md",
         AgentType::Codex,
         tracks("AGENTS.md", "# Rules\nkeep\n"),
         [](const fs::path& wt) { fs::remove(wt / "AGENTS.md"); },
         {{"AGENTS.md", kDeleted}}},
        {"Kimi agent in a repository without instruction files",
         AgentType::KimiCode,
         nothing,
         [](const fs::path& wt) { write_file(wt / "other.txt", "o\n"); },
         {{"other.txt", "o\n"}}},
        {"Kimi agent that added its own notes below the notice",
         AgentType::KimiCode,
         nothing,
         [](const fs::path& wt) { write_file(wt / "KIMI.md", read_file(wt / "KIMI.md") + "\n\n# Notes\nuse tabs\n"); },
         {{"KIMI.md", "# Notes\nuse tabs\n"}}},
        {"Claude Code agent, tracked .claude/CLAUDE.md untouched",
         AgentType::ClaudeCode,
         tracks(".claude/CLAUDE.md", "Project notes\n"),
         nothing,
         {}},
        {"Claude Code agent that changed a tracked file below .claude/",
         AgentType::ClaudeCode,
         tracks(".claude/commands/review.md", "review\n"),
         [](const fs::path& wt) { write_file(wt / ".claude/commands/review.md", "review carefully\n"); },
         {{".claude/commands/review.md", "review carefully\n"}}},
        {"Claude Code agent that changed the repository's own local settings",
         AgentType::ClaudeCode,
         tracks(".claude/settings.local.json", kUserSettings),
         [](const fs::path& wt) {
             auto text = read_file(wt / ".claude/settings.local.json");
             text.replace(text.find("small"), 5, "large");
             write_file(wt / ".claude/settings.local.json", text);
         },
         {{".claude/settings.local.json",
           "{\n  \"model\": \"large\",\n  \"permissions\": {\n    \"allow\": [\n      \"Bash\"\n    ]\n  }\n}\n"}}},
        {"Claude Code agent whose only settings change is the program's",
         AgentType::ClaudeCode,
         tracks(".claude/settings.local.json", kUserSettings),
         nothing,
         {}},
    };
}

TEST_F(IsolationCommits, CommitCarriesExactlyTheChangeListAndMergesCleanly) {
    int n = 0;
    for (const auto& c : commit_cases()) {
        SCOPED_TRACE(c.what);
        const std::string id = "id" + std::to_string(++n);
        c.repo(w.ws);
        const auto wt = prepared_worktree("b" + std::to_string(n), c.kind, id);
        c.agent(wt);

        std::vector<std::string> expected_paths;
        for (const auto& [p, content] : c.committed) expected_paths.push_back(p);
        EXPECT_EQ(change_list(id), expected_paths);
        EXPECT_EQ(refresh_list(id), expected_paths);

        // The diff shown for each listed file and its counted lines, to hold against what
        // its commit carries.
        std::map<std::string, std::string> shown;
        for (const auto& p : expected_paths) shown[p] = ok("get_file_diff", {{"agentId", id}, {"filePath", p}});
        std::map<std::string, Json> listed;
        const Json record = ok("get_diff", {{"agentId", id}});
        for (const auto& f : record["changes"]) listed[f["path"].get<std::string>()] = f;

        const auto before = git(wt, {"rev-parse", "HEAD"});
        if (c.committed.empty()) {
            EXPECT_EQ(fails("commit_changes", {{"agentId", id}}), "Nothing to commit: No changes to commit");
            EXPECT_EQ(git(wt, {"rev-parse", "HEAD"}), before);
            continue;
        }
        ok("commit_changes", {{"agentId", id}});
        EXPECT_EQ(committed_paths(wt), expected_paths);
        for (const auto& [p, content] : c.committed) {
            if (content == kDeleted) EXPECT_NE(git_try(wt, {"cat-file", "-e", "HEAD:" + p}).exit_code, 0) << p;
            else EXPECT_EQ(git(wt, {"show", "HEAD:" + p}) + "\n", content) << p;
        }
        for (const auto& [p, text] : shown) {
            const auto carried = changed_lines(git(wt, {"diff", "HEAD~1", "HEAD", "--", p}));
            EXPECT_FALSE(carried.empty()) << p;
            EXPECT_TRUE(text.starts_with("diff --git a/" + p + " b/" + p + "\n")) << text;
            // A new file is not counted, as no untracked file is; any other counts as committed.
            const auto numstat = git(wt, {"diff", "--numstat", "HEAD~1", "HEAD", "--", p});
            const Json& f = listed[p];
            const std::string counted = f["status"] == "Added"
                                            ? numstat.substr(0, numstat.find('\t')) + "\t0"
                                            : std::to_string(f["insertions"].get<std::uint64_t>()) + "\t" +
                                                  std::to_string(f["deletions"].get<std::uint64_t>());
            EXPECT_EQ(numstat.substr(0, numstat.find('\t', numstat.find('\t') + 1)), counted) << p << ": " << f.dump();
            EXPECT_EQ(changed_lines(text), carried) << p << " shown as:\n" << text;
        }
        // After the commit the agent has nothing left to show or commit.
        EXPECT_EQ(change_list(id), std::vector<std::string>{});
        EXPECT_EQ(fails("commit_changes", {{"agentId", id}}), "Nothing to commit: No changes to commit");

        auto merged = ok("merge_agent", {{"agentId", id}});
        ASSERT_EQ(merged["success"], true) << merged.dump();
        for (const auto& p : {".claude/CLAUDE.md", "AGENTS.md", "KIMI.md", ".claude/settings.local.json"}) {
            const auto at_head = git_try(w.ws, {"show", std::string("HEAD:") + p});
            if (at_head.exit_code != 0) continue;
            EXPECT_EQ(at_head.out.find("VORN-ISOLATION"), std::string::npos) << p;
            EXPECT_EQ(at_head.out.find("You are running inside a Vorn git worktree"), std::string::npos) << p;
            EXPECT_EQ(at_head.out.find("acceptEdits"), std::string::npos) << p;
        }
    }
}

// What agents do when told to commit: everything git shows them, in one commit.
TEST_F(IsolationCommits, AgentsOwnCommitOfEverythingHoldsNoFileOfOurs) {
    // The user's checkout has untracked files of the same names: it keeps showing them.
    write_file(w.ws / "KIMI.md", "the user's own notes\n");
    write_file(w.ws / ".claude" / "CLAUDE.md", "the user's own\n");
    // What the user's checkout shows, the agents' worktrees below it aside.
    const auto users_view = [&] {
        std::string out;
        for (const auto& line : lines_of(git(w.ws, {"status", "--porcelain"})))
            if (line != "?? .worktrees/") out += line + "\n";
        return out;
    };
    const std::string users_status = users_view();
    int n = 0;
    for (const auto& c : commit_cases()) {
        SCOPED_TRACE(c.what);
        const std::string id = "own" + std::to_string(++n);
        c.repo(w.ws);
        const std::string users_before = users_view();
        const auto wt = prepared_worktree("own" + std::to_string(n), c.kind, id);
        c.agent(wt);
        agent_git(wt, {"add", "-A"});
        agent_git(wt, {"commit", "-q", "--allow-empty", "-m", "agent's own commit"});
        for (const auto& p : committed_paths(wt)) {
            const auto shown = git_try(wt, {"show", "HEAD:" + p});
            if (shown.exit_code != 0) continue;  // the agent's deletion
            EXPECT_EQ(shown.out.find("VORN-ISOLATION"), std::string::npos) << p;
            EXPECT_EQ(shown.out.find("You are running inside a Vorn git worktree"), std::string::npos) << p;
            EXPECT_EQ(shown.out.find(wt.string()), std::string::npos) << p;
            EXPECT_EQ(shown.out.find("acceptEdits"), std::string::npos) << p;
        }
        // The agent's own edits of a tracked instruction file are in its commit, as it made
        // them; what it wrote into a file of ours (untracked) or into settings we merged into
        // is still this program's to commit. Nothing of ours is left for git to show.
        std::vector<std::string> left;
        for (const auto& [p, content] : c.committed) {
            if (!is_isolation_path(p)) continue;
            const bool tracked_text =
                !p.ends_with(".json") && git_try(w.ws, {"cat-file", "-e", "HEAD:" + p}).exit_code == 0;
            if (!tracked_text) {
                left.push_back(p);
                continue;
            }
            if (content == kDeleted) EXPECT_NE(git_try(wt, {"cat-file", "-e", "HEAD:" + p}).exit_code, 0) << p;
            else EXPECT_EQ(git(wt, {"show", "HEAD:" + p}) + "\n", content) << p;
        }
        EXPECT_EQ(agent_git(wt, {"status", "--porcelain"}), "");
        EXPECT_EQ(change_list(id), left);
        EXPECT_EQ(users_view(), users_before);
    }
    EXPECT_NE(users_status.find("?? KIMI.md"), std::string::npos) << users_status;
    EXPECT_NE(users_status.find("?? .claude/"), std::string::npos) << users_status;
    // The user's own excludes file still holds in the agent's worktree.
    const fs::path users_ignore = w.ws.parent_path() / "users-ignore";
    write_file(users_ignore, "*.log\n");
    git(w.ws, {"config", "core.excludesFile", users_ignore.string()});
    const auto wt = prepared_worktree("own-log", AgentType::Codex, "own-log");
    write_file(wt / "build.log", "x\n");
    write_file(w.ws / "build.log", "x\n");
    EXPECT_EQ(agent_git(wt, {"status", "--porcelain"}), "");
    EXPECT_EQ(users_view().find("build.log"), std::string::npos);
}

// Hiding the instruction files writes nothing into the repository's configuration; a
// configuration an earlier version left for its worktrees goes with the last of them.
TEST_F(IsolationCommits, TheRepositorysConfigurationStaysAsItWas) {
    const fs::path config = w.ws / ".git" / "config";
    const std::string before = read_file(config);
    const auto wt = prepared_worktree("cfg", AgentType::ClaudeCode, "cfg1");
    // The agent's git reads the worktree's own excludes all the same.
    std::vector<std::string> env;
    add_isolation_excludes_env(env, wt);
    ASSERT_EQ(env.size(), 3u);
    EXPECT_EQ(env[0], "GIT_CONFIG_KEY_0=core.excludesFile");
    EXPECT_EQ(env[2], "GIT_CONFIG_COUNT=1");
    // After settings the environment gives already; none in the user's checkout.
    std::vector<std::string> given = {"GIT_CONFIG_COUNT=2", "GIT_CONFIG_KEY_0=a.b", "GIT_CONFIG_VALUE_0=1"};
    add_isolation_excludes_env(given, wt);
    EXPECT_EQ(given.back(), "GIT_CONFIG_COUNT=3");
    EXPECT_NE(std::find(given.begin(), given.end(), "GIT_CONFIG_KEY_2=core.excludesFile"), given.end());
    std::vector<std::string> users;
    add_isolation_excludes_env(users, w.ws);
    EXPECT_TRUE(users.empty());
    // A git of the user's own in the worktree (a terminal beside the program) leaves the
    // program's files out as well.
    EXPECT_EQ(git(wt, {"status", "--porcelain"}).find(".claude"), std::string::npos);
    // Once the worktree is gone, the repository's configuration is as it was.
    ASSERT_TRUE(await(core().runtime, remove_worktree(core().runtime, wt)).ok());
    EXPECT_EQ(read_file(config), before);

    // A worktree as an earlier version made it: per-worktree configuration turned on.
    const auto old_wt = w.add_worktree("old-style");
    git(old_wt, {"config", "extensions.worktreeConfig", "true"});
    const fs::path old_dir = git(old_wt, {"rev-parse", "--path-format=absolute", "--git-dir"});
    write_file(old_dir / "vorn-exclude", "/CLAUDE.md\n");
    git(old_wt, {"config", "--worktree", "core.excludesFile", (old_dir / "vorn-exclude").string()});
    auto removed = await(core().runtime, remove_worktree(core().runtime, old_wt));
    ASSERT_TRUE(removed.ok()) << removed.error().to_string();
    EXPECT_NE(git_try(w.ws, {"config", "--get", "extensions.worktreeConfig"}).exit_code, 0);
    // A setting of the user's own is never taken out with ours.
    git(w.ws, {"config", "extensions.worktreeConfig", "true"});
    write_file(w.ws / ".git" / "config.worktree", "[core]\n\tsparseCheckout = false\n");
    const auto another = w.add_worktree("old-style-2");
    const fs::path another_dir = git(another, {"rev-parse", "--path-format=absolute", "--git-dir"});
    write_file(another_dir / "config.worktree",
               "[core]\n\texcludesFile = " + (another_dir / "vorn-exclude").string() + "\n");
    ASSERT_TRUE(await(core().runtime, remove_worktree(core().runtime, another)).ok());
    EXPECT_EQ(git(w.ws, {"config", "--get", "extensions.worktreeConfig"}), "true");
}

TEST_F(IsolationCommits, ChosenFilesKeepTheRestOfTheIndexAndLeaveIsolationOut) {
    commit_file(w.ws, "AGENTS.md", "# Rules\n", "rules");
    const auto wt = prepared_worktree("c1", AgentType::KimiCode, "k1");
    write_file(wt / "a.txt", "a\n");
    write_file(wt / "b.txt", "b\n");
    git(wt, {"add", "b.txt"});
    // The instruction file is not the agent's change, so choosing it adds nothing.
    ok("commit_changes", {{"agentId", "k1"}, {"message", "only a"}, {"files", {"a.txt", "AGENTS.md"}}});
    EXPECT_EQ(committed_paths(wt), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(git(wt, {"diff", "--cached", "--name-only"}), "b.txt");
}

// A resumed agent gets its files written and hidden again; what was hidden before stays
// known, so a deletion after that is still the agent's change.
TEST_F(IsolationCommits, AResumedAgentsDeletedInstructionFileIsStillItsChange) {
    commit_file(w.ws, "AGENTS.md", "# Rules\n", "rules");
    const auto wt = prepared_worktree("resumed", AgentType::Codex, "r1");
    auto again = create_agent(AgentType::Codex, "probe");
    again->set_worktree_path(wt);
    write_isolation_files("r1", wt, again->isolation_files(), core().emitter);
    std::vector<std::string> rels;
    for (const auto& f : again->isolation_files()) rels.push_back(f.first);
    await(core().runtime, hide_isolation_files(core().runtime, wt, rels));
    EXPECT_EQ(change_list("r1"), std::vector<std::string>{});

    fs::remove(wt / "AGENTS.md");
    EXPECT_EQ(change_list("r1"), std::vector<std::string>{"AGENTS.md"});
    ok("commit_changes", {{"agentId", "r1"}, {"message", "drop the rules"}});
    EXPECT_EQ(committed_paths(wt), std::vector<std::string>{"AGENTS.md"});
    EXPECT_NE(git_try(wt, {"cat-file", "-e", "HEAD:AGENTS.md"}).exit_code, 0);
    EXPECT_EQ(change_list("r1"), std::vector<std::string>{});
}

TEST_F(IsolationCommits, TwoAgentsWithDisjointEditsMergeOneAfterTheOther) {
    for (AgentType kind : {AgentType::ClaudeCode, AgentType::Codex, AgentType::KimiCode}) {
        SCOPED_TRACE(agent_type_name(kind));
        const std::string k(agent_type_name(kind));
        commit_file(w.ws, "AGENTS.md", "# Rules " + k + "\n", "rules");
        const auto one = prepared_worktree(k + "-1", kind, k + "1");
        const auto two = prepared_worktree(k + "-2", kind, k + "2");
        write_file(one / ("one-" + k + ".txt"), "1\n");
        write_file(two / ("two-" + k + ".txt"), "2\n");
        ok("commit_changes", {{"agentId", k + "1"}});
        ok("commit_changes", {{"agentId", k + "2"}});
        auto r = ok("merge_all_safe", Json::object());
        EXPECT_EQ(r["merged"], Json::array({k + "1", k + "2"})) << r.dump();
        EXPECT_EQ(r["failed"], Json::array());
        EXPECT_EQ(read_file(w.ws / "AGENTS.md"), "# Rules " + k + "\n");
        EXPECT_FALSE(fs::exists(w.ws / ".claude"));
        EXPECT_FALSE(fs::exists(w.ws / "KIMI.md"));
        EXPECT_EQ(git(w.ws, {"status", "--porcelain", "--untracked-files=no"}), "");
    }
}

TEST(IsolationContent, TellsTheProgramsPartFromTheAgents) {
    const std::string notice = worktree_notice("/tmp/wt");
    const std::string block = "\n\n<!-- VORN-ISOLATION-START -->\n" + notice + "\n<!-- VORN-ISOLATION-END -->\n";
    struct Case {
        const char* what;
        std::string rel, present;
        std::optional<std::string> head, want;
    };
    const std::vector<Case> cases = {
        {"block only", "AGENTS.md", "# A\nx\n" + block, "# A\nx\n", std::nullopt},
        {"block on a file without final line feed", "AGENTS.md", "# A" + block, "# A", std::nullopt},
        {"edit above the block", "AGENTS.md", "# B\nx\n" + block, "# A\nx\n", "# B\nx\n"},
        {"text after the block", "AGENTS.md", "# A\n" + block + "more\n", "# A\n", "# A\nmore\n"},
        {"bare notice in a new file", "KIMI.md", notice, std::nullopt, std::nullopt},
        {"notice and then a block", "KIMI.md", notice + block, std::nullopt, std::nullopt},
        {"a new file of the agent's own", "AGENTS.md", "# Mine\n", std::nullopt, "# Mine\n"},
        {"settings we created", ".claude/settings.local.json", claude_settings_text(), std::nullopt, std::nullopt},
        {"settings with the agent's own key", ".claude/settings.local.json",
         R"({"permissions":{"defaultMode":"acceptEdits","allow":["Read","Glob","Grep"]},"env":{"A":"1"}})",
         std::nullopt, "{\n  \"env\": {\n    \"A\": \"1\"\n  }\n}\n"},
        {"user's mode restored", ".claude/settings.local.json",
         R"({"permissions":{"defaultMode":"acceptEdits","allow":["Read","Bash","Glob","Grep"]}})",
         R"({"permissions":{"defaultMode":"plan","allow":["Read","Bash"]}})", std::nullopt},
        {"not a path of ours is never asked", "README.md", "x", "x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.rel == "README.md") {
            EXPECT_FALSE(is_isolation_path(c.rel));
            continue;
        }
        EXPECT_TRUE(is_isolation_path(c.rel));
        EXPECT_EQ(agent_content(c.rel, c.present, c.head), c.want);
    }
}

}  // namespace
}  // namespace vorn::test
