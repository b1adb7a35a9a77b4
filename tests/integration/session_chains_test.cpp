// The saved session and agent chains through the command table.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <unistd.h>
#include <thread>

#include "agent/registry.hpp"
#include "session/session.hpp"
#include "support/core_fixture.hpp"
#include "support/fixtures.hpp"
#include "unit/pty_test_support.hpp"

namespace vorn::test {
namespace {

const std::string kChainAgentFakes = std::string(VORN_FAKES_DIR) + "/agents";

class SessionChains : public ::testing::Test {
protected:
    // The fakes folder goes in front of the old PATH, so a program name is looked up there first.
    // tmpdir_ is built from tmp_, which works because tmp_ is declared before it.
    SessionChains()
        : tmpdir_("TMPDIR", (tmp_.path() / "tmp").string()),
          path_("PATH", kChainAgentFakes + ":" + std::getenv("PATH")),
          events_(std::make_shared<RecordingEmitter>()) {
        // TMPDIR already names this folder but nothing has made it yet, so it has to exist before
        // a test starts an agent.
        fs::create_directories(tmp_.path() / "tmp");
        fs::create_directories(core_.data_dir());  // start-up makes it
        // Attached before any command runs, so the first spawn is recorded too; the tests count
        // agent-spawned events from the very first agent.
        core_.core().emitter.attach(events_);
    }
    // The body runs before any member is destroyed, so the agents are shut down while the core,
    // the environment and the temporary folder still exist. The result is dropped because the
    // test's checks are over by then.
    ~SessionChains() override { (void)core_.call("shutdown_agents", {{"preserveWorktrees", true}}); }

    CommandResult call(const std::string& cmd, Json args = Json::object()) { return core_.call(cmd, std::move(args)); }
    // A failed command marks the test as failed through EXPECT but does not stop it: the caller
    // then gets a null Json. Tests that expect a failure use call() instead.
    Json ok(const std::string& cmd, Json args = Json::object()) {
        auto r = call(cmd, std::move(args));
        EXPECT_TRUE(r.ok()) << cmd << ": " << (r.ok() ? "" : r.error());
        return r.ok() ? *r : Json();
    }
    fs::path session_file() const { return core_.data_dir() / "session.json"; }
    // Copies the map while holding its lock, so the checks work on a snapshot and the lock is
    // released when the coroutine ends. The lambda is a temporary that lives until the whole
    // return expression is done, which keeps its captured this valid for as long as await runs the
    // task.
    std::map<std::string, AgentInfo> restored() {
        return await(core_.core().runtime, [this]() -> Task<std::map<std::string, AgentInfo>> {
            auto g = co_await core_.core().state.restored_agents.lock();
            co_return std::map<std::string, AgentInfo>(g->begin(), g->end());
        }());
    }
    // A small record that restore accepts: it has no pid, buffer or activity time, so those may be
    // absent. Tests change single fields of it to make one damaged record beside a good one.
    static Json record(const std::string& id, const std::string& title) {
        return Json{{"info",
                     {{"id", id},
                      {"name", "n"},
                      {"state", {{"type", "Idle"}}},
                      {"agent_type", "ClaudeCode"},
                      {"started_at", "2025-01-02T12:00:01Z"},
                      {"files_changed", 0u}}},
                    {"title", title}};
    }

    // Members are built in this order and destroyed in reverse: tmp_ must come before tmpdir_,
    // which takes its path, and core_ outlives the rest.
    CoreFixture core_;
    TempDir tmp_;
    EnvVar tmpdir_;
    EnvVar path_;
    std::shared_ptr<RecordingEmitter> events_;
};

// The saved list is the running agents, then extraAgents in the order given. A record whose id
// belongs to a running agent is dropped, but two extra records with the same id are both written;
// it is restore that reduces them to one.
TEST_F(SessionChains, PersistKeepsRunningAgentsFirstAndExtraRecordsAsGiven) {
    const Json running = ok("spawn_agent", {{"instruction", ""}, {"name", "Live"}});
    const std::string id = running["id"];
    // Of the three extra records, the stale copy shares its id with the running agent and is left
    // out, so the file holds 1 + 2 = 3 agents. The title for "ghost" matches no agent and creates
    // no record.
    ok("persist_session",
       {{"titles", {{id, "Live title"}, {"ghost", "unused"}}},
        {"buffers", {{id, Json::array({"line 1", "line 2"})}}},
        {"extraAgents", Json::array({record(id, "stale copy"), record("other", "first"), record("other", "second")})},
        {"workspaceOrder", Json::array({"/a", "/b"})},
        {"lastActivityAt", {{id, 42}}}});
    finish_session_saves();  // the answer does not wait for the file
    const std::string text = read_file(session_file());
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.back(), '\n');
    // Pins the indented layout with two spaces per level: the 17 characters end one space into the
    // line after the opening bracket.
    EXPECT_EQ(text.substr(0, 17), "{\n  \"agents\": [\n ");
    const Json file = Json::parse(text);
    ASSERT_EQ(file["agents"].size(), 3u);
    EXPECT_EQ(file["agents"][0]["info"]["id"], id);
    EXPECT_EQ(file["agents"][0]["title"], "Live title");
    EXPECT_EQ(file["agents"][0]["terminal_buffer"], Json::array({"line 1", "line 2"}));
    EXPECT_EQ(file["agents"][0]["last_activity_at"], 42);
    EXPECT_TRUE(file["agents"][0]["task_started_at"].is_null());
    EXPECT_EQ(file["agents"][1]["title"], "first");
    EXPECT_EQ(file["agents"][2]["title"], "second");
    EXPECT_TRUE(file["saved_at"].get<std::string>().ends_with("+00:00"));
    EXPECT_EQ(file["workspace_order"], Json::array({"/a", "/b"}));
    std::vector<std::string> keys;
    for (auto& [k, v] : file["agents"][0].items()) keys.push_back(k);
    // Compares names and order, so it also shows that task_started_at is written as null rather
    // than left out.
    EXPECT_EQ(keys, (std::vector<std::string>{"info", "pid", "title", "terminal_buffer", "last_activity_at",
                                              "user_input_history", "task_started_at"}));

    const Json back = ok("restore_session");
    // Three saved records come back as two: of the pair with id "other" the first one wins, in the
    // answer as well as in the map, which is keyed by id.
    ASSERT_EQ(back["agents"].size(), 2u);
    EXPECT_EQ(back["agents"][1]["title"], "first");
    const auto map = restored();
    EXPECT_EQ(map.size(), 2u);
    EXPECT_TRUE(map.contains("other"));
    // A second restore replaces the map rather than adding to it.
    write_file(session_file(), R"({"agents": [], "chains": [], "saved_at": "x"})");
    // The file has no workspace_order at all, which reads as an empty list and is not counted as
    // damage.
    EXPECT_EQ(ok("restore_session")["workspace_order"], Json::array());
    EXPECT_TRUE(restored().empty());
}

// The files beside session.json that a damaged one was moved to.
std::vector<fs::path> kept_files(const fs::path& dir) {
    // The match is on the name alone, so folders and links count as well as plain files. Directory
    // order is unspecified, so callers check that there is exactly one entry before they use
    // kept[0].
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("session.damaged-")) out.push_back(e.path());
    return out;
}

TEST_F(SessionChains, RestoreFailuresLeaveTheMapAloneAndKeepTheFileAside) {
    // A missing file is reported as stale, not corrupt.
    EXPECT_EQ(call("restore_session").error(), "Session data is stale: No session file found");
    write_file(session_file(), R"({"agents": [], "chains": [], "saved_at": "x"})");
    ok("restore_session");
    // Puts agent "a" in the map, so that the failed restore below has something it could wrongly
    // wipe.
    write_file(session_file(),
               Json{{"agents", Json::array({record("a", "t")})}, {"chains", Json::array()}, {"saved_at", "x"}}.dump());
    ok("restore_session");
    // The byte 0xff can't occur in UTF-8, so although the JSON around it is well formed, the
    // failure is reported as one of reading the file, not of parsing it.
    const std::string bad = "{\"agents\": [], \"chains\": [], \"saved_at\": \"\xff\"}";
    write_file(session_file(), bad);
    auto r = call("restore_session");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("Corrupt session data: Failed to read session file: ")) << r.error();
    EXPECT_EQ(restored().size(), 1u);
    EXPECT_TRUE(restored().contains("a"));
    const auto kept = kept_files(core_.data_dir());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_file(kept[0]), bad);
    EXPECT_NE(r.error().find("The unreadable file was kept as " + kept[0].string() + "."), std::string::npos)
        << r.error();
    EXPECT_FALSE(fs::exists(session_file()));
    // session.json was moved away by the failed restore, so both clears run with no file there and
    // must still succeed.
    ok("clear_session");
    EXPECT_FALSE(fs::exists(session_file()));
    ok("clear_session");
    EXPECT_TRUE(fs::exists(kept[0])) << "clearing the session leaves the kept file";
}

// A file that is JSON but not quite a session: the records that read come back, the rest is
// named, the file is kept aside as it was and what could be read is the new session.json.
TEST_F(SessionChains, WhatReadsOfADamagedSessionIsRestoredAndTheRestNamed) {
    const Json good = record("good", "kept");
    Json newer = record("newer", "from a newer version");
    // An agent type this build does not know, as a later version might write: only that record is
    // lost, not the session.
    newer["info"]["agent_type"] = "FutureAgent";
    Json wrong_typed = record("typed", "t");
    wrong_typed["terminal_buffer"] = "not a list";
    struct Case {
        std::string name;
        std::string text;
        std::vector<std::string> ids;  // restored, in order
        std::string problem;           // the start of the first named problem
    };
    const Case cases[] = {
        {"second agent lacks info",
         "{\"agents\": [" + good.dump() + ", {\"title\": null}],\n\"chains\": [], \"saved_at\": \"x\"}",
         {"good"},
         "agent 2: missing field `info` at line 1 column "},
        {"agent kind of a newer version",
         Json{{"agents", {newer, good}}, {"chains", Json::array()}, {"saved_at", "x"}}.dump(2),
         {"good"},
         "agent 1: "},
        {"one wrong-typed field",
         Json{{"agents", {good, wrong_typed}}, {"chains", Json::array()}, {"saved_at", "x"}}.dump(2),
         {"good"},
         "agent 2: invalid type: string \"not a list\", expected a sequence"},
        {"a key given twice",
         R"({"agents": [], "agents": [], "chains": [], "saved_at": "x"})",
         {},
         "duplicate field `agents` at line 1"},
        {"saved_at missing",
         "{\"agents\": [" + good.dump() + "], \"chains\": []}",
         {"good"},
         "missing field `saved_at`"},
        {"workspace order null",
         "{\"agents\": [" + good.dump() + "], \"chains\": [], \"saved_at\": \"x\", \"workspace_order\": null}",
         {"good"},
         "workspace order: invalid type: null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears away what the previous case left, so the count of one below belongs to this case.
        for (const auto& k : kept_files(core_.data_dir())) fs::remove(k);
        write_file(session_file(), c.text);
        const Json back = ok("restore_session");
        std::vector<std::string> ids;
        for (const auto& a : back["agents"]) ids.push_back(a["info"]["id"]);
        EXPECT_EQ(ids, c.ids);
        // Partial damage is a success with a "damaged" entry in the answer, not an error; only a
        // file nothing can be read from makes the command fail.
        ASSERT_TRUE(back.contains("damaged")) << back.dump();
        ASSERT_FALSE(back["damaged"]["problems"].empty());
        EXPECT_TRUE(back["damaged"]["problems"][0].get<std::string>().starts_with(c.problem)) << back["damaged"].dump();
        const auto kept = kept_files(core_.data_dir());
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(back["damaged"]["kept_as"], kept[0].string());
        EXPECT_EQ(read_file(kept[0]), c.text) << "kept byte for byte";
        EXPECT_EQ(restored().size(), c.ids.size());
        // What was read is the session now: a second restore finds it whole.
        const Json again = ok("restore_session");
        // The first restore wrote the readable part back as session.json. Without that, the second
        // would find no file, and if the damaged one had stayed in place it would be set aside
        // again.
        EXPECT_FALSE(again.contains("damaged")) << again.dump();
        EXPECT_EQ(again["agents"].size(), c.ids.size());
        EXPECT_EQ(kept_files(core_.data_dir()).size(), 1u);
    }
}

// Saves are written in the background: many in a row leave the latest in the file, a restore
// reads what was saved last, and a clear is not undone by a save made before it.
TEST_F(SessionChains, BackgroundSavesKeepTheLatestAndYieldToAClear) {
    const Json running = ok("spawn_agent", {{"instruction", ""}, {"name", "Live"}});
    const std::string id = running["id"];
    // None of the twenty saves is waited for, so some may still be pending when restore runs; it
    // must answer with "title 19", not with whatever had reached the disk.
    for (int i = 0; i < 20; ++i) ok("persist_session", {{"titles", {{id, "title " + std::to_string(i)}}}});
    const Json restored = ok("restore_session");
    ASSERT_EQ(restored["agents"].size(), 1u);
    EXPECT_EQ(restored["agents"][0]["title"], "title 19");
    EXPECT_EQ(Json::parse(read_file(session_file()))["agents"][0]["title"], "title 19") << "the file is whole";

    ok("persist_session", {{"titles", {{id, "before the clear"}}}});
    ok("clear_session");
    // Lets any save still under way finish first; otherwise the check could pass merely because a
    // late write had not landed yet.
    finish_session_saves();
    EXPECT_FALSE(fs::exists(session_file())) << "a save made before the clear came back after it";

    // The agent's removal rewrites the file: it starts from the save still waiting.
    ok("persist_session", {{"titles", {{id, "saved"}}}, {"extraAgents", Json::array({record("other", "kept")})}});
    // The clear left no file, so "other" exists only in the save just requested. Were the removal
    // to start from the disk instead, that record would be lost; as it is, the live agent goes and
    // "other" stays.
    ok("remove_agent", {{"agentId", id}});
    finish_session_saves();
    const Json file = Json::parse(read_file(session_file()));
    ASSERT_EQ(file["agents"].size(), 1u);
    EXPECT_EQ(file["agents"][0]["info"]["id"], "other");
}

// Files nothing can be read from: moved aside whole, named in the error, never written over.
TEST_F(SessionChains, UnreadableSessionFilesAreMovedAsideWhole) {
    const std::string whole =
        Json{{"agents", {record("a", "t")}}, {"chains", Json::array()}, {"saved_at", "x"}}.dump(2);
    // make puts the broken item at the path it is given, and error is what follows the shared
    // "Corrupt session data: " prefix.
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        std::string error;
    };
    std::vector<Case> cases = {
        {"cut in half", [&](const fs::path& p) { write_file(p, whole.substr(0, whole.size() / 2)); },
         "Failed to parse session file: "},
        {"trailing text", [&](const fs::path& p) { write_file(p, whole + "\n}garbage"); },
         "Failed to parse session file: "},
        {"empty", [](const fs::path& p) { write_file(p, ""); }, "Failed to parse session file: "},
        {"not an object", [](const fs::path& p) { write_file(p, "[1, 2]"); }, "Failed to parse session file: "},
        {"a symlink loop", [](const fs::path& p) { fs::create_symlink(p.filename(), p); },
         "Failed to read session file: "},
        {"a folder", [](const fs::path& p) { fs::create_directories(p); }, "Failed to read session file: "},
    };
    // Root can read a file whatever its mode bits say, so this case would not fail for that user.
    if (::geteuid() != 0)
        cases.push_back({"mode 000",
                         [&](const fs::path& p) {
                             write_file(p, whole);
                             fs::permissions(p, fs::perms::none);
                         },
                         "Failed to read session file: Permission denied"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all, since the kept item of an earlier case can be a folder.
        for (const auto& k : kept_files(core_.data_dir())) fs::remove_all(k);
        c.make(session_file());
        // symlink_status looks at the link itself; following it would go round the loop. The type
        // is compared after the move to show that the item was renamed as it stood.
        const auto before = fs::symlink_status(session_file()).type();
        auto r = call("restore_session");
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().starts_with("Corrupt session data: " + c.error)) << r.error();
        const auto kept = kept_files(core_.data_dir());
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(fs::symlink_status(kept[0]).type(), before);
        EXPECT_TRUE(r.error().ends_with(" The unreadable file was kept as " + kept[0].string() + ".")) << r.error();
        // Also asks about the link itself, so a looping link left behind would be noticed.
        EXPECT_FALSE(fs::exists(fs::symlink_status(session_file())));
        // The next save starts a new file beside the kept one.
        ok("persist_session");
        finish_session_saves();
        EXPECT_EQ(kept_files(core_.data_dir()), kept);
        EXPECT_EQ(Json::parse(read_file(session_file()))["agents"], Json::array());
        // The next case needs the path free: create_symlink fails when something is already there.
        fs::remove(session_file());
    }
}

// Each case breaks several rules and expects only the first to be reported: agent type, then
// predecessor id, then workspace. The first case breaks all three; the later ones leave out the
// type, which is accepted.
TEST_F(SessionChains, DefineChainChecksInOrder) {
    struct Case {
        Json args;
        std::string error;
    };
    const std::string missing = (tmp_.path() / "missing").string();
    const Case cases[] = {
        {{{"predecessorId", ""}, {"successorWorkspace", missing}, {"successorAgentType", "Claude"}},
         "Unknown agent type: Claude"},
        {{{"predecessorId", ""}, {"successorWorkspace", missing}},
         "Invalid chain configuration: Predecessor ID cannot be empty"},
        {{{"predecessorId", "p"}, {"successorWorkspace", missing}},
         "Invalid chain configuration: Successor workspace does not exist: " + missing},
    };
    for (const auto& c : cases) {
        Json args = c.args;
        args["successorInstruction"] = "i";
        args["successorName"] = "n";
        EXPECT_EQ(call("define_chain", args).error(), c.error);
    }
    // A refused definition must leave no link behind.
    EXPECT_EQ(ok("get_chains"), Json::array());
}

TEST_F(SessionChains, EndedPredecessorStartsItsSuccessorsInOrder) {
    // Programs that read keys one by one once started: the instruction must be submitted.
    EnvVar tui_path("PATH", std::string(VORN_FAKES_DIR) + "/tui-agents:" + std::getenv("PATH"));
    const fs::path repo = make_repo(tmp_.path() / "repo");
    const fs::path plain = tmp_.path() / "plain";
    fs::create_directories(plain);
    const Json pred = ok("spawn_agent", {{"instruction", ""}, {"name", "First"}});
    const std::string id = pred["id"];
    // Hangs another link on the same predecessor, so one agent's end has three successors to
    // start. The type is given as "kimi" and shows up in the event as "KimiCode".
    const auto define = [&](const fs::path& ws, const char* name) {
        const Json chain = ok("define_chain", {{"predecessorId", id},
                                               {"successorWorkspace", ws.string()},
                                               {"successorInstruction", "next step"},
                                               {"successorName", name},
                                               {"successorAgentType", "kimi"}});
        EXPECT_EQ(chain.get<std::string>().size(), 36u);
    };
    define(repo, "Second");
    define(plain, "In a plain folder");
    define(repo, "Third");
    ok("send_message", {{"agentId", id}, {"message", "quit"}});
    // Waits for four outcomes: First itself plus three successors. Failed spawns count too, so a
    // failure ends the wait at once and is then reported by the checks below instead of by a
    // timeout.
    ASSERT_TRUE(events_->wait_until([](const std::vector<Emitted>& evs) {
        int n = 0;
        for (auto& e : evs) n += e.event == "agent-spawned" || e.event == "agent-spawn-failed";
        return n >= 4;
    }));
    const auto spawned = events_->payloads("agent-spawned");
    ASSERT_EQ(spawned.size(), 4u);
    EXPECT_TRUE(events_->payloads("agent-spawn-failed").empty());
    // Index 0 is the predecessor, so the successors begin at 1, in the order their links were
    // defined.
    EXPECT_EQ(spawned[1]["name"], "Second");
    EXPECT_EQ(spawned[2]["name"], "In a plain folder");
    EXPECT_EQ(spawned[3]["name"], "Third");
    EXPECT_EQ(spawned[1]["agent_type"], "KimiCode");
    EXPECT_EQ(fs::path(spawned[1]["worktree_path"].get<std::string>()).parent_path(), repo / ".worktrees" / "vorn");
    // The branch the worktree came from is recorded, so its diff has a base to compare with.
    EXPECT_EQ(spawned[1]["source_branch"], "main");
    auto diff = call("get_branch_diff", {{"agentId", spawned[1]["id"]}});
    EXPECT_TRUE(diff.ok()) << diff.error();
    // A folder that is not a git repository is worked in as it is.
    EXPECT_EQ(spawned[2]["worktree_path"], nullptr);
    // Terminal output arrives some time after the spawn event, so this polls up to 1500 times 20
    // ms, about 30 seconds, and then looks once more for the answer.
    auto shows = [&](const std::string& agent, const std::string& text) {
        for (int i = 0; i < 1500 && core_.core().registry->tail(agent).find(text) == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return core_.core().registry->tail(agent).find(text) != std::string::npos;
    };
    EXPECT_TRUE(shows(spawned[2]["id"], "cwd:" + plain.string()));
    // Kimi is typed its instruction and it is submitted: the program reports the whole line.
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(shows(spawned[i]["id"], "got:next step")) << i;
    std::vector<std::string> statuses;
    for (const auto& link : ok("get_chains")) statuses.push_back(link["status"]);
    EXPECT_EQ(statuses, (std::vector<std::string>{"Triggered", "Triggered", "Triggered"}));
}

// Only a predecessor that ends by itself without failing starts its successor. A failure marks the
// link Skipped; a stop by command leaves it Pending.
TEST_F(SessionChains, AFailedOrStoppedPredecessorStartsNothing) {
    const Json failing = ok("spawn_agent", {{"instruction", ""}, {"name", "Fails"}});
    const Json stopped = ok("spawn_agent", {{"instruction", ""}, {"name", "Stopped"}});
    for (const Json* pred : {&failing, &stopped})
        ok("define_chain", {{"predecessorId", (*pred)["id"]},
                            {"successorWorkspace", tmp_.path().string()},
                            {"successorInstruction", "i"},
                            {"successorName", "n"},
                            {"successorAgentType", "claude"}});
    ok("send_message", {{"agentId", failing["id"]}, {"message", "fail"}});
    ok("stop_agent", {{"agentId", stopped["id"]}});
    std::map<std::string, std::string> status;
    // The first lookup inserts an empty status, so the loop runs at least once. Each round
    // refreshes both links from one answer, so the stopped agent's state is as recent as the
    // Skipped one.
    for (int i = 0; i < 1500 && status[failing["id"]] != "Skipped"; ++i) {
        for (const auto& link : ok("get_chains")) status[link["predecessor_id"]] = link["status"];
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(status[failing["id"]], "Skipped");
    EXPECT_EQ(status[stopped["id"]], "Pending");
    // The two are the predecessors themselves, so neither link spawned anything.
    EXPECT_EQ(events_->payloads("agent-spawned").size(), 2u);
}

TEST_F(SessionChains, RemovingAnAgentPrunesItAndItsLinksFromTheFile) {
    const Json a = ok("spawn_agent", {{"instruction", ""}, {"name", "A"}});
    const Json b = ok("spawn_agent", {{"instruction", ""}, {"name", "B"}});
    ok("define_chain", {{"predecessorId", a["id"]},
                        {"successorWorkspace", tmp_.path().string()},
                        {"successorInstruction", "i"},
                        {"successorName", "n"},
                        {"successorAgentType", "claude"}});
    ok("persist_session");
    finish_session_saves();
    // The file may be read and written by its owner only. Masking with perms::all leaves just the
    // permission bits to compare.
    EXPECT_EQ(fs::status(session_file()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    ok("remove_agent", {{"agentId", a["id"]}});
    // Read without waiting for background saves, so the rewrite must be done by the time
    // remove_agent answers. The link goes as well, because its predecessor was the removed agent.
    const Json file = Json::parse(read_file(session_file()));
    ASSERT_EQ(file["agents"].size(), 1u);
    EXPECT_EQ(file["agents"][0]["info"]["id"], b["id"]);
    EXPECT_EQ(file["chains"], Json::array());
    // A file that is not a session is left as it is.
    write_file(session_file(), "not json");
    // Removal still succeeds when the file can't be parsed, and unlike a restore it does not move
    // that file aside.
    ok("remove_agent", {{"agentId", b["id"]}});
    EXPECT_EQ(read_file(session_file()), "not json");
}

}  // namespace
}  // namespace vorn::test
