// What callers hand to spawns cannot reach outside our folders, children never see our
// secret, concurrent spawns in one repository each get their own folder, and a spawn that
// fails before its program runs leaves nothing behind.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "agent/registry.hpp"
#include "platform/detached.hpp"
#include "platform/process.hpp"
#include "support/core_fixture.hpp"
#include "support/fixtures.hpp"
#include "unit/pty_test_support.hpp"

namespace vorn::test {
namespace {

// The shebang and the execute bit let the file be started directly as a program, whether it is
// found by name on PATH or named by its full path in SHELL.
void write_script(const fs::path& p, const std::string& body) {
    write_file(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
}

// Tells whether it sees the token, then waits for input like an agent.
const char* kTellingProgram =
    "echo \"token:${VORN_BRIDGE_TOKEN-unset}\"\n"
    "echo ready\n"
    "while IFS= read -r line; do :; done\n";

// Puts a private TMPDIR, a PATH led by fake programs, a SHELL and a repository under one temporary
// folder. The tests can therefore list exactly what a spawn left there.
class SpawnSafety : public ::testing::Test {
protected:
    SpawnSafety()
        : tmpdir_("TMPDIR", (tmp_.path() / "tmp").string()),
          path_("PATH", bin_.string() + ":" + std::getenv("PATH")),
          shell_("SHELL", (bin_ / "telling-shell").string()),
          repo_(make_repo(tmp_.path() / "repo")),
          events_(std::make_shared<RecordingEmitter>()) {
        // TMPDIR already names this folder, but it exists only from here on. It starts empty, and
        // two tests later expect it to be empty still.
        fs::create_directories(tmp_.path() / "tmp");
        fs::create_directories(bin_);
        write_script(bin_ / "claude", kTellingProgram);
        write_script(bin_ / "telling-shell", kTellingProgram);
        core_.core().emitter.attach(events_);
    }
    // This body runs before the members are destroyed, so the repository, the temporary folder and
    // the changed environment still stand while the agents are shut down.
    ~SpawnSafety() override {
        (void)core_.call("shutdown_agents", {{"preserveWorktrees", false}});
        // Detached only after the shutdown, so events sent during it still have a receiver.
        core_.core().emitter.attach(nullptr);
    }

    CommandResult call(const std::string& cmd, Json args = Json::object()) { return core_.call(cmd, std::move(args)); }
    // A failed command marks the test as failed but does not stop it; the caller then gets a null
    // value.
    Json ok(const std::string& cmd, Json args = Json::object()) {
        auto r = call(cmd, std::move(args));
        EXPECT_TRUE(r.ok()) << cmd << ": " << (r.ok() ? "" : r.error());
        return r.ok() ? *r : Json();
    }
    // emplace leaves a key that is already present alone, so a test's own value wins over these
    // defaults. A null argument becomes an object with the first one.
    static Json spawn_args(Json args) {
        args.emplace("instruction", "do it");
        args.emplace("name", "Agent Test");
        args.emplace("agentType", "claude");
        return args;
    }
    // Looks for the text anywhere in the recorded output, for about 30 seconds (1500 rounds of 20
    // ms).
    bool wait_tail(const std::string& id, const std::string& needle) {
        for (int i = 0; i < 1500; ++i) {
            if (core_.core().registry->tail(id).find(needle) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    std::string git(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"git", "-C", repo_.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return must(argv);
    }
    // Counts direct entries only. A folder that does not exist sets the error code and gives 0, so
    // "never made" and "made but emptied" look the same.
    std::size_t entries_in(const fs::path& dir) {
        std::error_code ec;
        std::size_t n = 0;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
        return n;
    }

    CoreFixture core_;
    // Members are built in this order whatever the constructor lists: the paths and variables
    // below need tmp_, and make_repo runs with them already set.
    TempDir tmp_;
    fs::path bin_ = tmp_.path() / "bin";
    EnvVar tmpdir_;
    EnvVar path_;
    EnvVar shell_;
    fs::path repo_;
    std::shared_ptr<RecordingEmitter> events_;
};

TEST_F(SpawnSafety, NoChildSeesTheBridgeToken) {
    // Set in the test's own process, so a child that simply inherited the environment would print
    // the secret instead of "unset".
    EnvVar token("VORN_BRIDGE_TOKEN", "secret-token-4711");
    // An agent in its pseudo-terminal.
    const Json agent = ok("spawn_agent", spawn_args({}));
    const std::string id = agent["id"];
    // The script prints its token line before "ready", so once "ready" shows, the line checked
    // next is already in the output.
    ASSERT_TRUE(wait_tail(id, "ready")) << core_.core().registry->tail(id);
    EXPECT_NE(core_.core().registry->tail(id).find("token:unset"), std::string::npos);
    // A terminal shell.
    const Json shell = ok("spawn_shell");
    const std::string shell_id = shell["shell_id"];
    ASSERT_TRUE(wait_tail(shell_id, "ready")) << core_.core().registry->tail(shell_id);
    EXPECT_NE(core_.core().registry->tail(shell_id).find("token:unset"), std::string::npos);
    (void)call("kill_shell", {{"shellId", shell_id}});
    // A one-shot program (git, hooks, forges and generation all start this way).
    ProcessSpec spec;
    spec.program = "sh";
    // The form without a colon gives "unset" only for a variable that does not exist. One passed
    // on empty would print nothing and fail the check.
    spec.args = {"-c", "printf '%s' \"${VORN_BRIDGE_TOKEN-unset}\""};
    auto run = run_process(spec);
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run->out, "unset");
    // A detached helper.
    const fs::path said = tmp_.path() / "detached-said";
    // The path after the script arrives as $0. The text is written to a side file and renamed, so
    // the wait below never finds a half-written answer.
    auto started = platform::spawn_session_leader(
        "/bin/sh",
        {"-c", "printf '%s' \"${VORN_BRIDGE_TOKEN-unset}\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"", said.string()}, -1);
    ASSERT_TRUE(started.ok());
    for (int i = 0; i < 1500 && !fs::exists(said); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(read_file(said), "unset");
}

TEST_F(SpawnSafety, IdsThatAreNotSafeTokensAreRefusedBeforeAnythingIsMade) {
    // Where a joined path would land: from the TMPDIR folder, tmp/x/../../victim and tmp/../victim
    // both lead here.
    const fs::path victim = tmp_.path() / "victim";
    const std::vector<std::string> ids = {
        "x/../../victim", "../victim", "a/b", "..", ".", "", "-rf", "a b", "a\nb", "x\\y", std::string(129, 'a'),
    };
    for (const auto& id : ids) {
        SCOPED_TRACE(id);
        // Tried without and with a workspace, since a free agent and a worktree agent leave
        // different traces.
        for (const bool in_repo : {false, true}) {
            Json args = spawn_args({{"agentId", id}});
            if (in_repo) args["workspace"] = repo_.string();
            const auto r = call("spawn_agent", args);
            ASSERT_FALSE(r.ok());
            EXPECT_NE(r.error().find("Invalid agent id"), std::string::npos) << r.error();
        }
        // Opening a pull request takes an agent id as well. Checking the message shows that the id
        // was the reason, not the pull request number or the repository.
        const auto opened = call("open_pr", {{"workspace", repo_.string()}, {"prUrlOrNumber", "1"}, {"agentId", id}});
        ASSERT_FALSE(opened.ok());
        EXPECT_NE(opened.error().find("Invalid agent id"), std::string::npos) << opened.error();
    }
    EXPECT_FALSE(fs::exists(victim));
    EXPECT_EQ(entries_in(tmp_.path() / "tmp"), 0u);
    EXPECT_FALSE(fs::exists(repo_ / ".worktrees"));
    EXPECT_EQ(git({"branch", "--list", "vorn/*"}), "");
    EXPECT_EQ(ok("get_agents"), Json::array());
    // A plain token is still an id.
    const Json fine = ok("spawn_agent", spawn_args({{"agentId", "agent_7-b"}, {"workspace", repo_.string()}}));
    // The id goes into the branch name unchanged, which also shows that the refusals above were
    // not for every id given.
    EXPECT_EQ(fine["worktree_branch"], "vorn/agent_7-b");
}

TEST_F(SpawnSafety, StoredWorktreePathWithATrailingSlashIsRemovedWithItsBranch) {
    const Json info = ok("spawn_agent", spawn_args({{"workspace", repo_.string()}}));
    const std::string id = info["id"];
    const fs::path wt = info["worktree_path"].get<std::string>();
    // Keeps the worktree on disk, so that remove_agent below has something to remove.
    ok("shutdown_agents", {{"preserveWorktrees", true}});
    ASSERT_TRUE(fs::exists(wt));
    AgentInfo saved = AgentInfo();
    saved.id = id;
    saved.workspace_path = repo_.string();
    // With the slash, the last component of the path is empty, so code that compares paths as text
    // or takes the folder name from it would miss the worktree.
    saved.worktree_path = wt.string() + "/";
    saved.worktree_branch = "vorn/" + id;
    // The captures belong to a temporary lambda, so the coroutine must finish within this
    // statement. It then also lets go of the lock before remove_agent is called.
    await(core_.core().runtime, [&]() -> Task<void> {
        auto g = co_await core_.core().state.restored_agents.lock();
        (*g)[id] = saved;
    }());
    ok("remove_agent", {{"agentId", id}});
    EXPECT_FALSE(fs::exists(wt));
    EXPECT_EQ(git({"branch", "--list", "vorn/" + id}), "");
}

TEST_F(SpawnSafety, AssetPathWithATrailingSlashIsLinkedLikeWithout) {
    fs::create_directories(repo_ / "public" / "tiles");
    write_file(repo_ / "public" / "tiles" / "a.png", "png");
    for (const std::string rel : {"public/tiles", "public/tiles/"}) {
        SCOPED_TRACE(rel);
        // The lengths 12 and 13 give each spelling its own folder, wt-12 and wt-13, so the second
        // round cannot pass on the first one's link.
        const fs::path wt = tmp_.path() / ("wt-" + std::to_string(rel.size()));
        fs::create_directories(wt);
        ok("install_asset_link",
           {{"worktreePath", wt.string()}, {"sourcePath", repo_.string()}, {"sourceRel", rel}, {"isDir", true}});
        EXPECT_TRUE(fs::is_symlink(wt / "public" / "tiles"));
        EXPECT_EQ(read_file(wt / "public" / "tiles" / "a.png"), "png");
        const Json tracked = ok("get_tracked_symlinks", {{"worktreePath", wt.string()}});
        // Both spellings are recorded in the same form, without the slash.
        EXPECT_EQ(tracked, Json::array({"public/tiles"}));
    }
}

TEST_F(SpawnSafety, TenConcurrentSpawnsInOneRepositoryAllGetTheirOwnFolder) {
    constexpr int kSpawns = 10;
    std::vector<std::future<CommandResult>> answers;
    for (int i = 0; i < kSpawns; ++i) {
        // A promise cannot be copied; sharing it lets the callback be copied and keeps the promise
        // alive after this round of the loop ends.
        auto promise = std::make_shared<std::promise<CommandResult>>();
        answers.push_back(promise->get_future());
        Request req{"spawn_agent", spawn_args({{"workspace", repo_.string()}}),
                    [promise](CommandResult r) { promise->set_value(std::move(r)); }};
        // All requests are handed in before the first answer is awaited, so the spawns can
        // overlap.
        ASSERT_TRUE(core_.core().dispatcher.invoke(std::move(req)));
    }
    std::set<std::string> folders;
    for (auto& a : answers) {
        const CommandResult r = a.get();
        ASSERT_TRUE(r.ok()) << r.error();
        const fs::path wt = (*r)["worktree_path"].get<std::string>();
        EXPECT_TRUE(fs::is_directory(wt));
        EXPECT_EQ(wt.parent_path(), repo_ / ".worktrees" / "vorn");
        // A set drops duplicates: two agents sharing a folder would leave 9 entries instead of 10.
        folders.insert(wt.string());
    }
    EXPECT_EQ(folders.size(), static_cast<std::size_t>(kSpawns));
    EXPECT_EQ(ok("get_agents").size(), static_cast<std::size_t>(kSpawns));
}

TEST_F(SpawnSafety, SpawnWhoseProgramIsMissingLeavesNothingBehind) {
    fs::remove(bin_ / "claude");
    // Removing the fake is not enough if another claude is installed further along PATH.
    ASSERT_FALSE(resolve_on_path("claude").has_value()) << "a real claude on PATH would run";
    // A fixed id lets the check at the end look for this very agent in the stored state.
    const std::string id = "5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b";
    for (const bool in_repo : {true, false}) {
        SCOPED_TRACE(in_repo ? "worktree agent" : "free agent");
        Json args = spawn_args({{"agentId", id}});
        if (in_repo) args["workspace"] = repo_.string();
        const auto r = call("spawn_agent", args);
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().find("not found"), std::string::npos) << r.error();
    }
    EXPECT_EQ(entries_in(repo_ / ".worktrees" / "vorn"), 0u);
    EXPECT_EQ(git({"branch", "--list", "vorn/*"}), "");
    // Git keeps its own record of worktrees, which stays behind when only the folder is deleted,
    // so it is checked apart from the folder and the branch.
    EXPECT_EQ(git({"worktree", "list", "--porcelain"}).find(".worktrees"), std::string::npos);
    EXPECT_EQ(entries_in(tmp_.path() / "tmp"), 0u);
    EXPECT_EQ(ok("get_agents"), Json::array());
    // The stored agents are looked at directly under their lock, since an entry left there need
    // not show in get_agents.
    const bool restored = await(core_.core().runtime, [&]() -> Task<bool> {
        auto g = co_await core_.core().state.restored_agents.lock();
        co_return g->count(id) > 0;
    }());
    EXPECT_FALSE(restored);
}

}  // namespace
}  // namespace vorn::test
