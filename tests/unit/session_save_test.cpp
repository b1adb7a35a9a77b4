// Every change to the set of agents reaches the saved session before it is answered, so a
// kill right after it (before the page's next save) restores the agent and its worktree is
// never taken for an orphan.
#include <gtest/gtest.h>

#include "session/session.hpp"
#include "support/core_fixture.hpp"
#include "support/fixtures.hpp"

namespace vorn {
namespace {
namespace fs = std::filesystem;
using test::EnvVar;
using test::TempDir;

std::vector<std::string> saved_ids(const fs::path& data_dir) {
    std::vector<std::string> ids;
    auto loaded = load_session(data_dir);
    if (!loaded.ok()) return ids;
    for (const auto& a : loaded->data.agents) ids.push_back(a.info.id);
    return ids;
}

TEST(SessionSave, AgentsSpawnedAndRemovedAreInTheSavedSessionBeforeTheAnswer) {
    EnvVar path("PATH", std::string(VORN_FAKES_DIR) + "/agents:" + std::getenv("PATH"));
    TempDir dir;
    const fs::path repo = test::make_repo(dir / "repo");
    test::CoreFixture f;
    // What the page saved a while ago: an agent it keeps (not running now) and its titles.
    PersistedAgent kept;
    kept.info.id = "kept-1";
    kept.info.name = "Otter";
    kept.title = "kept title";
    SessionData before;
    before.agents.push_back(kept);
    before.saved_at = session_timestamp_now();
    before.workspace_order = {repo.string()};
    fs::create_directories(f.data_dir());
    ASSERT_TRUE(write_session(f.data_dir(), before).ok());

    auto spawned = f.call(
        "spawn_agent", {{"workspace", repo.string()}, {"instruction", ""}, {"name", "Heron"}, {"agentType", "claude"}});
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    const std::string id = (*spawned)["id"];
    // Read straight after the answer, as a restart after a kill -9 would.
    auto loaded = load_session(f.data_dir());
    ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
    ASSERT_EQ(loaded->data.agents.size(), 2u);
    EXPECT_EQ(loaded->data.agents[0].title, "kept title");  // what the page saved stays
    EXPECT_EQ(loaded->data.agents[1].info.id, id);
    EXPECT_EQ(loaded->data.agents[1].info.worktree_path, (*spawned)["worktree_path"].get<std::string>());
    EXPECT_TRUE(loaded->data.agents[1].pid.has_value());
    EXPECT_EQ(loaded->data.workspace_order, before.workspace_order);

    ASSERT_TRUE(f.call("remove_agent", {{"agentId", id}}).ok());
    EXPECT_EQ(saved_ids(f.data_dir()), std::vector<std::string>{"kept-1"});
}

// A session file that does not read is not written over by a spawn: the restore keeps it
// aside and reports it.
TEST(SessionSave, ASpawnLeavesADamagedSessionFileAlone) {
    TempDir dir;
    const std::string cut = "{\"agents\":[{\"info\":{\"id\":\"a\"";
    test::write_file(dir / "session.json", cut);
    AgentInfo info;
    info.id = "new-1";
    EXPECT_FALSE(record_session_agent(dir.path(), info, 7).ok());
    EXPECT_EQ(test::read_file(dir / "session.json"), cut);
    // A missing file is started with the agent.
    TempDir empty;
    ASSERT_TRUE(record_session_agent(empty.path(), info, 7).ok());
    EXPECT_EQ(saved_ids(empty.path()), std::vector<std::string>{"new-1"});
}

}  // namespace
}  // namespace vorn
