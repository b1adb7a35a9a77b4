// The road from two agents' work to the user's branch through the command table: real
// Claude Code agents (a fake program on PATH) in their own worktrees of a real repository,
// disjoint edits, a commit each and "merge all committed".
#include <gtest/gtest.h>

#include "support/core_fixture.hpp"
#include "support/fixtures.hpp"
#include "unit/pty_test_support.hpp"

namespace vorn::test {
namespace {

// Runs commands against an in-process core and then asks git directly what the repository holds,
// so a result is not judged by the command's own answer alone. ok() records a failed command and
// hands back null JSON, which lets the test go on to its next check. Members are built in
// declaration order: the temporary folder exists before the variables and the repository that take
// paths from it. The destructor shuts the agents down before those members go.
class AgentWorkMerge : public ::testing::Test {
protected:
    AgentWorkMerge()
        : tmpdir_("TMPDIR", (tmp_.path() / "tmp").string()),
          path_("PATH", std::string(VORN_FAKES_DIR) + "/agents:" + std::getenv("PATH")),
          repo_(make_repo(tmp_.path() / "repo")) {
        fs::create_directories(tmp_.path() / "tmp");
    }
    ~AgentWorkMerge() override { (void)core_.call("shutdown_agents", {{"preserveWorktrees", true}}); }

    Json ok(const std::string& cmd, Json args) {
        auto r = core_.call(cmd, std::move(args));
        EXPECT_TRUE(r.ok()) << cmd << ": " << (r.ok() ? "" : r.error());
        return r.ok() ? *r : Json();
    }
    std::string git(std::vector<std::string> args) {
        args.insert(args.begin(), {"git", "-C", repo_.string()});
        return must(args);
    }

    CoreFixture core_;
    TempDir tmp_;
    EnvVar tmpdir_;
    EnvVar path_;
    fs::path repo_;
};

TEST_F(AgentWorkMerge, TwoClaudeCodeAgentsWithDisjointEditsMergeWithoutIsolationFiles) {
    // The user's repository tracks an AGENTS.md of its own and has their own edit pending.
    write_file(repo_ / "AGENTS.md", "# Team rules\n");
    git({"add", "AGENTS.md"});
    git({"commit", "-q", "-m", "rules"});
    // Left uncommitted on purpose: the merge has to move HEAD while this edit sits in the working
    // tree, and may neither overwrite it nor park it in a stash.
    write_file(repo_ / "README.md", "user edit in progress\n");

    std::vector<std::pair<std::string, fs::path>> agents;
    for (const char* name : {"Left", "Right"}) {
        const Json info =
            ok("spawn_agent",
               {{"workspace", repo_.string()}, {"agentType", "claude"}, {"instruction", "work"}, {"name", name}});
        const fs::path wt = info["worktree_path"].get<std::string>();
        // Proves that the isolation file was really written, so its absence from the diff, the
        // commit and the merge below means something.
        ASSERT_TRUE(fs::exists(wt / ".claude" / "settings.local.json"));
        agents.emplace_back(info["id"], wt);
    }
    write_file(agents[0].second / "left.txt", "left\n");
    write_file(agents[1].second / "right.txt", "right\n");

    for (const auto& [id, wt] : agents) {
        std::vector<std::string> listed;
        const Json record = ok("get_diff", {{"agentId", id}});
        for (const auto& c : record["changes"]) listed.push_back(c["path"]);
        // Exactly one path per agent: the edit is listed and the .claude files in the same
        // worktree are not.
        EXPECT_EQ(listed.size(), 1u) << record.dump() << "\n"
                                     << must({"git", "-C", wt.string(), "status", "--porcelain"});
        const Json commit = ok("commit_changes", {{"agentId", id}});
        EXPECT_EQ(commit["files_changed"], 1);
    }
    const Json merged = ok("merge_all_safe", Json::object());
    EXPECT_EQ(merged["merged"], Json::array({agents[0].first, agents[1].first})) << merged.dump();
    EXPECT_EQ(merged["failed"], Json::array());

    // The full tree at HEAD, so a stray isolation file would show up as an extra name.
    EXPECT_EQ(git({"ls-tree", "-r", "--name-only", "HEAD"}), "AGENTS.md\nREADME.md\nleft.txt\nright.txt");
    EXPECT_EQ(git({"show", "HEAD:AGENTS.md"}), "# Team rules");
    EXPECT_FALSE(fs::exists(repo_ / ".claude"));
    EXPECT_EQ(read_file(repo_ / "README.md"), "user edit in progress\n");
    EXPECT_EQ(git({"stash", "list"}), "");
}

}  // namespace
}  // namespace vorn::test
