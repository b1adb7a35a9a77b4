// Agents end to end through the command table: fake agent programs on PATH, a real git
// repository, and the events the interface would see.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/kinds.hpp"

#include <chrono>
#include <thread>

#include "agent/registry.hpp"
#include "base/digest.hpp"
#include "commands/git_actions.hpp"
#include "support/core_fixture.hpp"
#include "support/fixtures.hpp"
#include "unit/pty_test_support.hpp"

namespace vorn::test {
namespace {

// Drives agents through spawn, input, stop, resume, merge and removal, and compares three views of
// each step: the command's answer, the events recorded by the emitter, and what git and the disk
// show. The fixture puts the fake programs first on PATH and attaches the recorder before any
// agent starts, so no event is lost. Programs run asynchronously, so tests wait for a marker in
// the terminal tail before they rely on a running program. Stop and removal are kept apart
// throughout: a stopped agent's folder and work remain, a removed agent's do not.
const std::string kAgentFakes = std::string(VORN_FAKES_DIR) + "/agents";

// core_ is declared first and so destroyed last, after the recorder, the repository and the
// temporary folder; the destructor body therefore ends the agents explicitly while all of these
// still exist. repo_ and the two variables take their paths from tmp_, which has to stay above
// them.
class Agents : public ::testing::Test {
protected:
    Agents()
        : tmpdir_("TMPDIR", (tmp_.path() / "tmp").string()),
          path_("PATH", kAgentFakes + ":" + std::getenv("PATH")),
          repo_(make_repo(tmp_.path() / "repo")),
          events_(std::make_shared<RecordingEmitter>()) {
        fs::create_directories(tmp_.path() / "tmp");
        core_.core().emitter.attach(events_);
    }
    ~Agents() override { (void)core_.call("shutdown_agents", {{"preserveWorktrees", true}}); }

    CommandResult call(const std::string& cmd, Json args = Json::object()) { return core_.call(cmd, std::move(args)); }
    // A failed command is recorded as a test failure and comes back as null JSON, without stopping
    // the test. Use call() where the refusal itself is what is being checked.
    Json ok(const std::string& cmd, Json args = Json::object()) {
        auto r = call(cmd, std::move(args));
        EXPECT_TRUE(r.ok()) << cmd << ": " << (r.ok() ? "" : r.error());
        return r.ok() ? *r : Json();
    }
    std::string tail(const std::string& id) { return core_.core().registry->tail(id); }
    // Polls up to 1500 times, 20 ms apart, so about 30 seconds before it gives up. It matches
    // anywhere in the kept output, so text left by an earlier run of the same id satisfies it too.
    bool wait_tail(const std::string& id, const std::string& needle) {
        for (int i = 0; i < 1500; ++i) {
            if (tail(id).find(needle) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Keeps the order in which the events were emitted and drops those of other agents, so a test
    // can compare the whole sequence.
    std::vector<std::string> phases(const std::string& id) {
        std::vector<std::string> out;
        for (auto& p : events_->payloads("spawn-progress"))
            if (p["agent_id"] == id) out.push_back(p["phase"]);
        return out;
    }
    // emplace adds a key only when it is absent, so a caller's own instruction or name would win.
    // It also turns null into an object, which is what lets spawn({}) start an agent without a
    // workspace.
    Json spawn(Json args) {
        args.emplace("instruction", "do it");
        args.emplace("name", "Agent Test");
        return ok("spawn_agent", std::move(args));
    }

    CoreFixture core_;
    TempDir tmp_;
    EnvVar tmpdir_;  // free agents' folders land in the test's own folder
    EnvVar path_;
    fs::path repo_;
    std::shared_ptr<RecordingEmitter> events_;
};

// The whole life of one agent in order: the worktree and its branch, the program's start, three
// kinds of terminal call, and a removal that leaves the repository as it was.
TEST_F(Agents, WorktreeAgentRunsTakesInputAndIsRemovedWithItsWorktreeAndBranch) {
    const Json info = spawn({{"workspace", repo_.string()}, {"agentType", "claude"}});
    const std::string id = info["id"];
    const fs::path wt = info["worktree_path"].get<std::string>();
    EXPECT_EQ(wt.parent_path(), repo_ / ".worktrees" / "vorn");
    EXPECT_EQ(info["worktree_branch"], "vorn/" + id);
    EXPECT_EQ(info["source_branch"], "main");
    EXPECT_EQ(info["agent_type"], "ClaudeCode");
    // The complete list, so the worktree is announced before the process and no further phase
    // slips in.
    EXPECT_EQ(phases(id), (std::vector<std::string>{"creating_worktree", "spawning_process"}));
    ASSERT_EQ(events_->payloads("agent-spawned").size(), 1u);
    EXPECT_TRUE(fs::exists(wt / ".claude" / "CLAUDE.md"));

    ASSERT_TRUE(wait_tail(id, "ready")) << tail(id);
    const std::string out = tail(id);
    EXPECT_NE(out.find("prog:claude"), std::string::npos);
    EXPECT_NE(out.find("cwd:" + wt.string()), std::string::npos) << out;
    // The two arguments must be neighbours, hence one search for both. The line break is \r\n
    // because the terminal turns the program's newline into that pair.
    EXPECT_NE(out.find("arg:[--permission-mode]\r\narg:[acceptEdits]"), std::string::npos) << out;
    // Claude Code is not handed the instruction on its command line.
    EXPECT_EQ(out.find("arg:[do it]"), std::string::npos);

    // write_pty's data brings its own newline, while send_message is given bare text; in both
    // cases the program has to receive a finished line.
    ok("write_pty", {{"agentId", id}, {"data", "typed\n"}});
    EXPECT_TRUE(wait_tail(id, "got:typed"));
    ok("send_message", {{"agentId", id}, {"message", "a message"}});
    EXPECT_TRUE(wait_tail(id, "got:a message"));
    ok("resize_pty", {{"agentId", id}, {"cols", 100}, {"rows", 40}});
    const Json listed = ok("get_agents");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], id);

    ok("remove_agent", {{"agentId", id}});
    EXPECT_FALSE(fs::exists(wt));
    // rev-parse with --verify --quiet exits with 1 for a ref that does not exist, while a fatal
    // error such as a folder that is no repository gives 128. The exact code therefore tells a
    // deleted branch from a broken call.
    EXPECT_EQ(run_cmd({"git", "rev-parse", "--verify", "--quiet", "refs/heads/vorn/" + id}, repo_).exit_code, 1);
    EXPECT_EQ(must({"git", "status", "--porcelain"}, repo_), "");
    EXPECT_EQ(must({"git", "rev-parse", "--abbrev-ref", "HEAD"}, repo_), "main");
    EXPECT_EQ(ok("get_agents"), Json::array());
    ASSERT_EQ(events_->payloads("agent-removed").size(), 1u);
    // Taken after the removal. Earlier states may have been reported as well, so just the last one
    // is compared.
    const auto stopped = events_->payloads("agent-state-changed");
    ASSERT_FALSE(stopped.empty());
    EXPECT_EQ(stopped.back()["state"]["type"], "Idle");
    EXPECT_EQ(call("remove_agent", {{"agentId", id}}).error(), "Agent " + id + " not found");
}

// Spawning without a workspace gives a free agent: a folder named after its id, no worktree phase
// and no branch. After the stop its id is unknown to a second stop and to terminal input alike.
TEST_F(Agents, StoppedProgramTreeIsGoneAndSecondStopFindsNothing) {
    const Json info = spawn({});
    const std::string id = info["id"];
    const fs::path folder = info["worktree_path"].get<std::string>();
    EXPECT_EQ(folder.filename(), "vorn-free-" + id);
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(phases(id), std::vector<std::string>{"spawning_process"});
    ASSERT_TRUE(wait_tail(id, "ready"));
    const Json listed = ok("get_agents");
    ok("stop_agent", {{"agentId", id}});
    EXPECT_EQ(call("stop_agent", {{"agentId", id}}).error(), "Agent " + id + " not found");
    EXPECT_EQ(call("write_pty", {{"agentId", id}, {"data", "x"}}).error(), "Agent " + id + " not found");
    // Stopping keeps the folder; only removal deletes it.
    EXPECT_TRUE(fs::is_directory(folder));
    // The stop left the folder behind, so the test takes it away itself.
    fs::remove_all(folder);
}

// Removes the agent straight after the spawn, without waiting for its program to print, so removal
// also has to cope with a program that is still starting.
TEST_F(Agents, RemovingAFreeAgentDeletesOnlyItsOwnFolder) {
    const Json info = spawn({});
    const std::string id = info["id"];
    const fs::path folder = info["worktree_path"].get<std::string>();
    ok("remove_agent", {{"agentId", id}});
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(Agents, CodexGetsThePromptAfterTheEndOfOptions) {
    // The instruction begins with a dash on purpose. Without the "--" in front of it the program
    // would read it as options; behind it, the text arrives as one argument with its space intact.
    const Json info = ok("spawn_agent", {{"instruction", "-rf everything"}, {"name", "C"}, {"agentType", "codex"}});
    const std::string id = info["id"];
    ASSERT_TRUE(wait_tail(id, "ready"));
    EXPECT_NE(tail(id).find("arg:[--no-alt-screen]\r\narg:[--no-daemon]\r\narg:[--]\r\narg:[-rf everything]"),
              std::string::npos)
        << tail(id);
    ok("remove_agent", {{"agentId", id}});
}

TEST_F(Agents, RefusalsBeforeAnyAgentExists) {
    struct Case {
        Json args;
        std::string error;
    };
    // The first three are refused by checks on the arguments; agent type names are case-sensitive,
    // so "Claude" fails where "claude" works. The last passes those checks and fails on its
    // unclosed quote while the process is being prepared, which is why its text names the spawn.
    const Case cases[] = {
        {{{"workspace", ""}}, "Workspace path cannot be empty. Use a free agent (no workspace) instead."},
        {{{"agentType", "Claude"}}, "Unknown agent type: Claude"},
        {{{"agentType", "codex"}, {"resume", true}, {"agentId", "x"}},
         "Agent type 'Codex' does not support session resume"},
        {{{"extraArgsRaw", "--flag 'open"}},
         "Failed to spawn agent process: Couldn't parse claude extra args (unclosed quote or trailing backslash): "
         "--flag 'open"},
    };
    // Instruction and name are filled in for every case, so a refusal can come from nothing but
    // the arguments under test.
    for (const auto& c : cases) {
        Json args = c.args;
        args["instruction"] = "i";
        args["name"] = "n";
        auto r = call("spawn_agent", args);
        ASSERT_FALSE(r.ok()) << c.args;
        EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(ok("get_agents"), Json::array());
    // Only the start failure is announced; the checks before it create nothing.
    const auto failed = events_->payloads("agent-spawn-failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["phase"], "spawn_with_handle");
    EXPECT_TRUE(failed[0]["workspace"].is_null());
    // Terminal commands look the agent up before anything else can matter: empty data or an empty
    // message still gives the not-found text.
    EXPECT_EQ(call("write_pty", {{"agentId", "nope"}, {"data", ""}}).error(), "Agent nope not found");
    EXPECT_EQ(call("resize_pty", {{"agentId", "nope"}, {"cols", 1}, {"rows", 1}}).error(), "Agent nope not found");
    EXPECT_EQ(call("send_message", {{"agentId", "nope"}, {"message", ""}}).error(), "Agent nope not found");
    EXPECT_EQ(ok("get_default_extra_args", {{"agentType", "codex"}}),
              "--sandbox workspace-write --ask-for-approval on-request --no-alt-screen --no-daemon");
    EXPECT_EQ(call("get_default_extra_args", {{"agentType", "x"}}).error(), "Unknown agent type: x");
}

// Builds a branch one commit ahead of main, then takes its worktree away with git, so the branch
// is the last holder of the work. Resuming must check that branch out again; creating it afresh
// from main would lose the commit.
TEST_F(Agents, ResumeWithAGoneWorktreeKeepsTheBranchThatHoldsWork) {
    const std::string id = "0b9f7c2e-8a41-4c3e-9d2a-1f6e5b4c3a21";
    const std::string branch = "vorn/" + id;
    must({"git", "branch", branch}, repo_);
    const fs::path side = tmp_.path() / "side";
    must({"git", "worktree", "add", side.string(), branch}, repo_);
    write_file(side / "work.txt", "the agent's work\n");
    must({"git", "add", "work.txt"}, side);
    must({"git", "commit", "-q", "-m", "work"}, side);
    const std::string work = must({"git", "rev-parse", branch}, repo_);
    // Removes the folder and git's record of it. The branch stays, and since no worktree has it
    // checked out any more, a new one may.
    must({"git", "worktree", "remove", "--force", side.string()}, repo_);

    const Json info = spawn({{"workspace", repo_.string()},
                             {"agentId", id},
                             {"resume", true},
                             {"worktreePath", (repo_ / ".worktrees" / "vorn" / "gone").string()}});
    EXPECT_EQ(info["worktree_branch"], branch);
    // The same commit as before, so the branch was reused and not reset.
    EXPECT_EQ(must({"git", "rev-parse", branch}, repo_), work);
    const fs::path wt = info["worktree_path"].get<std::string>();
    EXPECT_EQ(read_file(wt / "work.txt"), "the agent's work\n");
    ASSERT_TRUE(wait_tail(id, "ready"));
    // The program keeps conversations per folder: a new folder has none to continue.
    EXPECT_EQ(tail(id).find("arg:[--continue]"), std::string::npos) << tail(id);
}

TEST_F(Agents, ResumeContinuesOnlyAConversationTheProgramHasForTheFolder) {
    const fs::path config = tmp_.path() / "claude-config";
    // Set before the first spawn, so the lookup of conversations sees this empty folder and not
    // one belonging to whoever runs the tests.
    EnvVar config_var("CLAUDE_CONFIG_DIR", config.string());
    const Json first = spawn({{"workspace", repo_.string()}, {"agentType", "claude"}});
    const std::string id = first["id"];
    const fs::path wt = first["worktree_path"].get<std::string>();
    ASSERT_TRUE(wait_tail(id, "ready"));
    ok("stop_agent", {{"agentId", id}});
    // The order matters: the conversation file stays on disk once written, so the round without it
    // has to come first.
    for (bool conversation : {false, true}) {
        SCOPED_TRACE(conversation);
        if (conversation) {
            // Conversations are looked up by a folder name derived from the worktree's path, so
            // the test builds that name with the same function as the program.
            const fs::path project = config / "projects" / claude_project_folder_name(wt.string());
            fs::create_directories(project);
            write_file(project / "5f0c1a2e-3b4d-4e5f-8a9b-0c1d2e3f4a5b.jsonl", "{\"type\":\"user\"}\n");
        }
        // Each start prints "prog:claude" once, so the number of markers is the number of runs the
        // buffer still shows.
        const auto runs = [&] {
            const std::string all = tail(id);
            std::size_t n = 0;
            for (auto at = all.find("prog:claude"); at != std::string::npos; at = all.find("prog:claude", at + 1)) ++n;
            return n;
        };
        const std::size_t before = runs();
        const Json again = spawn({{"workspace", repo_.string()},
                                  {"agentType", "claude"},
                                  {"agentId", id},
                                  {"resume", true},
                                  {"worktreePath", wt.string()}});
        EXPECT_EQ(again["worktree_path"], wt.string());
        // This run's output only: the buffer may still hold the earlier runs'.
        std::string out;
        // Waiting for "ready" alone could match an earlier run. With `before` at 1, nothing is
        // taken until a second marker is counted, and rfind then cuts at the last one. With
        // `before` at 0 the buffer held no old run, so whatever marker appears belongs to this
        // one.
        for (int i = 0; i < 1500; ++i) {
            const std::string all = tail(id);
            const auto start = runs() > before || before == 0 ? all.rfind("prog:claude") : std::string::npos;
            out = start == std::string::npos ? std::string() : all.substr(start);
            if (out.find("ready") != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_NE(out.find("ready"), std::string::npos) << tail(id);
        // Compared with the flag itself, so the argument must be present in the round with a
        // conversation and absent in the other.
        EXPECT_EQ(out.find("arg:[--continue]") != std::string::npos, conversation) << out;
        ok("stop_agent", {{"agentId", id}});
    }
}

// The saved path points at the user's own checkout. Taking it over would run the agent there and
// write its .claude files into it, so a worktree of its own must be made instead.
TEST_F(Agents, StoredFolderThatIsNotTheAgentsWorktreeIsNotReused) {
    const std::string id = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
    const Json info =
        spawn({{"workspace", repo_.string()}, {"agentId", id}, {"resume", true}, {"worktreePath", repo_.string()}});
    const fs::path wt = info["worktree_path"].get<std::string>();
    EXPECT_NE(wt, repo_);
    EXPECT_EQ(wt.parent_path(), repo_ / ".worktrees" / "vorn");
    EXPECT_FALSE(fs::exists(repo_ / ".claude"));
}

// The record claims the repository as its worktree and main as its branch. A removal that believed
// it would delete the user's folder and branch; it may drop nothing but the record.
TEST_F(Agents, RemovingASavedRecordNeverTouchesTheUsersBranchOrFolders) {
    const std::string id = "2d3e4f5a-6b7c-4d8e-9f0a-1b2c3d4e5f6a";
    AgentInfo saved;
    saved.id = id;
    saved.workspace_path = repo_.string();
    saved.worktree_path = repo_.string();
    saved.worktree_branch = "main";
    // The map is guarded by an async lock, so it is filled from a coroutine on the core's runtime.
    // The captures live in the lambda object, which lasts to the end of this statement, so await
    // has to finish the coroutine within it.
    await(core_.core().runtime, [&]() -> Task<void> {
        auto g = co_await core_.core().state.restored_agents.lock();
        (*g)[id] = saved;
    }());
    ok("remove_agent", {{"agentId", id}});
    EXPECT_TRUE(fs::exists(repo_ / "README.md"));
    EXPECT_EQ(must({"git", "rev-parse", "--abbrev-ref", "HEAD"}, repo_), "main");
    EXPECT_EQ(events_->payloads("agent-removed").size(), 1u);
    // The agent never ran in this process, so there is no state to change; its removal is all that
    // is announced.
    EXPECT_TRUE(events_->payloads("agent-state-changed").empty());
    EXPECT_EQ(call("remove_agent", {{"agentId", id}}).error(), "Agent " + id + " not found");
}

// With no recorded answer for the script, the spawn still succeeds and the script is announced
// with what is needed to decide on it: its text, its hash and where it came from.
TEST_F(Agents, PendingSetupHookIsAnnouncedWithItsScript) {
    write_file(repo_ / ".vorn" / "post-worktree-setup.sh", "#!/bin/sh\necho setup\n");
    const Json info = spawn({{"workspace", repo_.string()}});
    const auto pending = events_->payloads("vorn:hook-pending");
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0]["agent_id"], info["id"]);
    EXPECT_EQ(pending[0]["worktree_path"], info["worktree_path"]);
    EXPECT_EQ(pending[0]["source_path"], repo_.string());
    EXPECT_EQ(pending[0]["contents"], "#!/bin/sh\necho setup\n");
    // The length alone is checked: a SHA-256 in hexadecimal has 64 digits.
    EXPECT_EQ(pending[0]["hash"].get<std::string>().size(), 64u);
    EXPECT_FALSE(pending[0].contains("path"));  // only the relative path is announced
    EXPECT_EQ(pending[0]["rel_path"], ".vorn/post-worktree-setup.sh");
}

// A project whose consent store came with it, in each way a repository can bring one: the
// hook must not run, and the user must be asked.
TEST_F(Agents, AConsentStoreThatCameWithTheRepositoryNeverLetsTheHookRun) {
    // Leaves a file in the new worktree as proof of having run, so the absence of that file shows
    // that the hook was held back.
    const std::string script = "#!/bin/sh\ntouch \"$VORN_WORKTREE_PATH/HOOK-RAN\"\n";
    // A well-formed entry under the script's real path and hash. It would let the script run if
    // the store were accepted, so what keeps the hook back is where the store came from, not a
    // mismatch.
    const std::string allow = "{\n  \"version\": 1,\n  \"entries\": {\n    \".vorn/post-worktree-setup.sh#" +
                              sha256_hex(script) + "\": \"AllowAlways\"\n  }\n}";
    // Git refuses the file protocol for submodules by default; without this setting neither the
    // submodule step nor the recursive clone would work on local paths.
    const std::vector<std::string> file_ok = {"git", "-c", "protocol.file.allow=always"};
    auto with_script = [&](const fs::path& repo) {
        write_file(repo / ".vorn/post-worktree-setup.sh", script);
        ::chmod((repo / ".vorn/post-worktree-setup.sh").c_str(), 0755);
        return repo;
    };
    // -f also adds ignored files, so an ignore rule covering the consent file cannot keep it out
    // of the commit.
    auto commit_all = [](const fs::path& repo, const std::string& what) {
        must({"git", "add", "-f", "-A"}, repo);
        must({"git", "commit", "-q", "-m", what}, repo);
    };

    // `.vorn` is a submodule that ships the allowance, cloned with --recurse-submodules.
    const fs::path shipped = with_script(make_repo(tmp_.path() / "hooks-src"));
    write_file(shipped / "hook-consent.local.json", allow);
    // The submodule is mounted at .vorn, so its files have to lie at the root of its own
    // repository. fs::remove on the next line deletes the folder because this rename has left it
    // empty.
    fs::rename(shipped / ".vorn/post-worktree-setup.sh", shipped / "post-worktree-setup.sh");
    fs::remove(shipped / ".vorn");
    commit_all(shipped, "hook and its consent");
    const fs::path outer = make_repo(tmp_.path() / "outer");
    auto add = file_ok;
    add.insert(add.end(), {"submodule", "add", "-q", shipped.string(), ".vorn"});
    must(add, outer);
    commit_all(outer, "setup as a submodule");
    auto clone = file_ok;
    clone.insert(clone.end(),
                 {"clone", "-q", "--recurse-submodules", outer.string(), (tmp_.path() / "cloned").string()});
    must(clone, tmp_.path());
    const fs::path cloned = tmp_.path() / "cloned";
    // Makes sure that the allowance really arrived with the clone; otherwise the refusal below
    // would prove nothing.
    ASSERT_EQ(read_file(cloned / ".vorn/hook-consent.local.json"), allow);

    // Tracked by the project itself.
    const fs::path tracked = with_script(make_repo(tmp_.path() / "tracked"));
    write_file(tracked / ".vorn/hook-consent.local.json", allow);
    commit_all(tracked, "ship an allow");

    // Untracked, but not written by this program (unpacked from an archive, say).
    const fs::path unpacked = with_script(make_repo(tmp_.path() / "unpacked"));
    write_file(unpacked / ".vorn/hook-consent.local.json", allow);

    // A link to a store elsewhere.
    const fs::path linked = with_script(make_repo(tmp_.path() / "linked"));
    write_file(tmp_.path() / "elsewhere.json", allow);
    fs::create_symlink(tmp_.path() / "elsewhere.json", linked / ".vorn/hook-consent.local.json");

    for (const fs::path& repo : {cloned, tracked, unpacked, linked}) {
        SCOPED_TRACE(repo.filename().string());
        // Events pile up over the whole test, so each round compares with the count taken just
        // before its own spawn.
        const std::size_t before = events_->payloads("vorn:hook-pending").size();
        const Json info = spawn({{"workspace", repo.string()}});
        const auto pending = events_->payloads("vorn:hook-pending");
        ASSERT_EQ(pending.size(), before + 1);
        EXPECT_EQ(pending.back()["agent_id"], info["id"]);
        EXPECT_FALSE(fs::exists(fs::path(info["worktree_path"].get<std::string>()) / "HOOK-RAN"));
        // Asked directly, the store must give no answer either: null means undecided, even though
        // the file holds an entry for this very hash.
        EXPECT_EQ(call("lookup_hook_consent", {{"sourcePath", repo.string()},
                                               {"relPath", ".vorn/post-worktree-setup.sh"},
                                               {"hash", sha256_hex(script)}})
                      .value(),
                  Json(nullptr));
    }

    // The user's own answer, written by the program, lets the next worktree run it: into the
    // unpacked project, whose foreign entries are not carried over but for its denials, which
    // can only hold a script back.
    write_file(unpacked / ".vorn/hook-consent.local.json",
               "{\"version\": 1, \"entries\": {\"other.sh#*\": \"Deny\", \"x.sh#h\": \"AllowAlways\"}}");
    ok("save_hook_consent", {{"sourcePath", unpacked.string()},
                             {"relPath", ".vorn/post-worktree-setup.sh"},
                             {"hash", sha256_hex(script)},
                             {"decision", "allow_always"}});
    const std::string kept = read_file(unpacked / ".vorn/hook-consent.local.json");
    // The foreign denial survives and the foreign allowance is gone, so the one "AllowAlways" in
    // the file is the answer just saved. The command takes "allow_always", the store writes
    // "AllowAlways".
    EXPECT_NE(kept.find("\"other.sh#*\": \"Deny\""), std::string::npos) << kept;
    EXPECT_EQ(kept.find("x.sh#h"), std::string::npos) << kept;
    EXPECT_NE(kept.find("\"AllowAlways\""), std::string::npos) << kept;
    const std::size_t before = events_->payloads("vorn:hook-pending").size();
    const Json info = spawn({{"workspace", unpacked.string()}});
    EXPECT_EQ(events_->payloads("vorn:hook-pending").size(), before);
    EXPECT_TRUE(fs::exists(fs::path(info["worktree_path"].get<std::string>()) / "HOOK-RAN"));

    // An answer into the submodule's own tracked store is refused, not mixed in.
    EXPECT_FALSE(call("save_hook_consent", {{"sourcePath", cloned.string()},
                                            {"relPath", ".vorn/post-worktree-setup.sh"},
                                            {"hash", sha256_hex(script)},
                                            {"decision", "allow_always"}})
                     .ok());
}

TEST_F(Agents, ShutdownPreservingWorktreesEndsEveryProgramAndKeepsFolders) {
    const Json a = spawn({{"workspace", repo_.string()}});
    const Json b = spawn({});
    // Both programs must be up before the shutdown, or the test would not show that running ones
    // are ended.
    ASSERT_TRUE(wait_tail(a["id"], "ready"));
    ASSERT_TRUE(wait_tail(b["id"], "ready"));
    ok("shutdown_agents", {{"preserveWorktrees", true}});
    EXPECT_EQ(ok("get_agents"), Json::array());
    EXPECT_TRUE(fs::exists(a["worktree_path"].get<std::string>()));
    EXPECT_TRUE(fs::exists(b["worktree_path"].get<std::string>()));
    fs::remove_all(b["worktree_path"].get<std::string>());
}

// The first agent is still running when its id is spawned again. The list must then hold one
// entry, not two.
TEST_F(Agents, RespawningAnIdReplacesTheOldObject) {
    const Json first = spawn({});
    const std::string id = first["id"];
    spawn({{"agentId", id}});
    EXPECT_EQ(ok("get_agents").size(), 1u);
    ok("remove_agent", {{"agentId", id}});
}

// Launched below the command table, as an agent without a workspace_path although it works in the
// user's repository. Removal therefore has no worktree to delete and must leave the repository
// standing. The instruction reaches this agent through its terminal, as "got:" shows.
TEST_F(Agents, ConflictResolverWorksInTheRepositoryWhichRemovalLeavesAlone) {
    commands::ResolverLaunch launch;
    launch.kind = AgentType::ClaudeCode;
    launch.name = "Resolver";
    launch.workspace = repo_;
    auto started =
        await(core_.core().runtime, commands::start_conflict_resolver(core_.core().ctx, launch, "resolve it\n"));
    ASSERT_TRUE(started.ok()) << started.error();
    const std::string id = started->id;
    EXPECT_FALSE(started->workspace_path);
    ASSERT_TRUE(wait_tail(id, "got:resolve it")) << tail(id);
    EXPECT_NE(tail(id).find("cwd:" + repo_.string()), std::string::npos);
    ok("remove_agent", {{"agentId", id}});
    EXPECT_TRUE(fs::exists(repo_ / "README.md"));
    // The resolver works in the repository itself, so any isolation file left there would appear
    // in this status.
    EXPECT_EQ(must({"git", "status", "--porcelain"}, repo_), "");
}

// Stopping ends the program but not the agent's work: its changes can still be read,
// committed, merged and undone, and removal then takes its worktree and branch.
TEST_F(Agents, StoppedAgentsWorkStaysReviewableCommittableAndRemovable) {
    const Json info = spawn({{"workspace", repo_.string()}});
    const std::string id = info["id"];
    const fs::path wt = info["worktree_path"].get<std::string>();
    ASSERT_TRUE(wait_tail(id, "ready"));
    write_file(wt / "notes.txt", "from the agent\n");
    ok("stop_agent", {{"agentId", id}});
    EXPECT_EQ(ok("get_agents"), Json::array());

    const Json diff = ok("get_diff", {{"agentId", id}});
    EXPECT_NE(diff["changes"].dump().find("\"notes.txt\""), std::string::npos) << diff;
    EXPECT_NE(
        ok("get_file_diff", {{"agentId", id}, {"filePath", "notes.txt"}}).get<std::string>().find("+from the agent"),
        std::string::npos);

    const Json commit = ok("commit_changes", {{"agentId", id}, {"message", "notes"}});
    // Read from the main repository: worktrees share their branches, so the commit is visible
    // without going to the agent's folder.
    EXPECT_EQ(must({"git", "log", "-1", "--format=%s", "vorn/" + id}, repo_), "notes");
    auto statuses = events_->payloads("git-status-changed");
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back()["id"], id);
    EXPECT_EQ(statuses.back()["git_status"], "Committed");
    EXPECT_EQ(statuses.back()["commit_hash"], commit["hash"]);

    // The undo must bring main back to exactly this commit, not to a new one with the same
    // content.
    const std::string before = must({"git", "rev-parse", "main"}, repo_);
    const Json merged = ok("merge_agent", {{"agentId", id}, {"strategy", "Squash"}});
    ASSERT_TRUE(merged["success"].get<bool>()) << merged;
    EXPECT_EQ(read_file(repo_ / "notes.txt"), "from the agent\n");
    EXPECT_EQ(events_->payloads("git-status-changed").back()["git_status"], "Merged");
    ok("undo_last_merge", {{"agentId", id}});
    EXPECT_EQ(must({"git", "rev-parse", "main"}, repo_), before);
    EXPECT_FALSE(fs::exists(repo_ / "notes.txt"));
    // Undoing the merge takes one step back: the agent's own commit still stands, so its status is
    // Committed, not None.
    EXPECT_EQ(events_->payloads("git-status-changed").back()["git_status"], "Committed");

    // The kept record carries the git state into a restart.
    const Json again =
        spawn({{"workspace", repo_.string()}, {"agentId", id}, {"resume", true}, {"worktreePath", wt.string()}});
    EXPECT_EQ(again["git_status"], "Committed");
    EXPECT_EQ(again["commit_hash"], commit["hash"]);
    ok("stop_agent", {{"agentId", id}});

    ok("remove_agent", {{"agentId", id}});
    EXPECT_FALSE(fs::exists(wt));
    EXPECT_EQ(run_cmd({"git", "rev-parse", "--verify", "--quiet", "refs/heads/vorn/" + id}, repo_).exit_code, 1);
    // Once removed, the id is gone from the stopped agents too, so none of these commands finds it
    // any longer.
    for (const char* cmd : {"get_diff", "commit_changes", "remove_agent"}) {
        auto r = call(cmd, {{"agentId", id}});
        ASSERT_FALSE(r.ok()) << cmd;
        EXPECT_NE(r.error().find("not found"), std::string::npos) << cmd << ": " << r.error();
    }
}

// An agent saved by an earlier run and not started again: its changes are read from its
// worktree and a commit lands on its branch.
TEST_F(Agents, SavedAgentNotStartedAgainCanBeReviewedAndCommitted) {
    const std::string id = "3e4f5a6b-7c8d-4e9f-8a1b-2c3d4e5f6a7b";
    const std::string branch = "vorn/" + id;
    const fs::path wt = repo_ / ".worktrees" / "vorn" / "saved";
    // Made with git alone: the core learns of this agent from nothing but the record put into
    // restored_agents below.
    must({"git", "worktree", "add", "-q", "-b", branch, wt.string()}, repo_);
    write_file(wt / "README.md", "changed\n");
    AgentInfo saved;
    saved.id = id;
    saved.name = "Agent Saved";
    saved.workspace_path = repo_.string();
    saved.worktree_path = wt.string();
    saved.source_branch = "main";
    saved.worktree_branch = branch;
    await(core_.core().runtime, [&]() -> Task<void> {
        auto g = co_await core_.core().state.restored_agents.lock();
        (*g)[id] = saved;
    }());

    const Json diff = ok("get_diff", {{"agentId", id}});
    ASSERT_EQ(diff["changes"].size(), 1u) << diff;
    EXPECT_EQ(diff["changes"][0]["path"], "README.md");
    ok("commit_changes", {{"agentId", id}, {"message", "saved work"}});
    EXPECT_EQ(must({"git", "log", "-1", "--format=%s", branch}, repo_), "saved work");
    EXPECT_EQ(must({"git", "status", "--porcelain"}, wt), "");
    EXPECT_EQ(events_->payloads("git-status-changed").back()["git_status"], "Committed");
    ok("undo_last_commit", {{"agentId", id}});
    // The space before M means changed but not staged: undoing the commit keeps the edit in the
    // working tree and out of the index.
    EXPECT_EQ(must({"git", "status", "--porcelain"}, wt), " M README.md");
    EXPECT_EQ(events_->payloads("git-status-changed").back()["git_status"], "None");
}

TEST_F(Agents, AvailableKindsFollowThePath) {
    const fs::path only = tmp_.path() / "only-codex";
    fs::create_directories(only);
    // The name decides, not the content: the link is called codex although it leads to another
    // fake program.
    fs::create_symlink(kAgentFakes + "/claude", only / "codex");
    // Replaces PATH where the fixture only puts a folder in front, so programs installed on the
    // machine cannot add to the list.
    EnvVar path("PATH", only.string());
    EXPECT_EQ(ok("get_available_agent_types"), Json::array({"Codex"}));
}

}  // namespace
}  // namespace vorn::test
