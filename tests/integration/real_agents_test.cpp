// The real agent programs, as installed from the npm registry by tests/real-agents/install.sh
// into the build's real-agents folder, run inside the workbench with no network: their start
// commands, first screens, keys, typed instructions, restarts, one-shot failures, stop and
// removal, and the agent's own commit. Skipped when the programs are not installed.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "agent/analyzer.hpp"
#include "agent/generate.hpp"
#include "agent/instruction_input.hpp"
#include "agent/kinds.hpp"
#include "agent/registry.hpp"
#include "commands/forge.hpp"
#include "commands/git_actions.hpp"
#include "commands/messages.hpp"
#include "support/core_fixture.hpp"
#include "support/fixtures.hpp"
#include "unit/forge_test_support.hpp"
#include "unit/pty_test_support.hpp"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;

fs::path real_agents_bin() {
    if (const char* dir = std::getenv("VORN_REAL_AGENTS_BIN"); dir && *dir) return dir;
    return fs::path(VORN_BINARY).parent_path() / "real-agents" / "node_modules" / ".bin";
}

// A key the programs take without asking (the fake key's last 20 characters are what
// Claude Code remembers as approved); with no network every request fails on its own.
constexpr const char* kFakeKey = "sk-ant-offline-test-key-0123456789abcdef";

struct KindCase {
    AgentType kind;
    const char* program;
    // Text of the program's first screen in a folder it has not been told to trust yet.
    const char* trust_screen;
    // Text of its input prompt once running.
    const char* prompt_screen;
};

// Named by its program in test listings rather than dumped as bytes.
void PrintTo(const KindCase& k, std::ostream* os) { *os << k.program; }

const KindCase kKinds[] = {
    {AgentType::ClaudeCode, "claude", "trust this folder", "accept edits"},
    {AgentType::Codex, "codex", "Trust this folder", "Ask Codex"},
};

class RealAgents : public ::testing::TestWithParam<KindCase> {
protected:
    void SetUp() override {
        bin_ = real_agents_bin();
        if (!fs::exists(bin_ / "claude") || !fs::exists(bin_ / "codex"))
            GTEST_SKIP() << "the real agent programs are not installed in " << bin_
                         << " (run tests/real-agents/install.sh <build folder>)";
        // The real claude and codex first; behind them a fake kimi serves as a predecessor.
        path_.emplace("PATH", bin_.string() + ":" + VORN_FAKES_DIR + "/agents:" + std::getenv("PATH"));
        key_.emplace("ANTHROPIC_API_KEY", kFakeKey);
        // Claude Code would otherwise install its newest release over the machine's own
        // programs (npm install -g) while the tests run.
        no_update_.emplace("DISABLE_AUTOUPDATER", "1");
        const fs::path home = core_.home().path();
        // Claude Code: set up once, its fake key approved; folders are still to be trusted.
        const std::string key(kFakeKey);
        write_file(home / ".claude.json",
                   R"({"hasCompletedOnboarding": true, "theme": "dark", "customApiKeyResponses": {"approved": [")" +
                       key.substr(key.size() - 20) + R"("], "rejected": []}})");
        // Codex: signed in with a key.
        fs::create_directories(home / ".codex");
        write_file(home / ".codex" / "auth.json", R"({"OPENAI_API_KEY": "sk-offline-test"})");
        repo_ = make_repo(tmp_.path() / "repo");
        core_.core().emitter.attach(events_);
    }
    void TearDown() override {
        if (!IsSkipped()) (void)core_.call("shutdown_agents", {{"preserveWorktrees", false}});
    }

    Json ok(const std::string& cmd, Json args = Json::object()) {
        auto r = core_.call(cmd, std::move(args));
        EXPECT_TRUE(r.ok()) << cmd << ": " << (r.ok() ? "" : r.error());
        return r.ok() ? *r : Json();
    }
    // The agent's output as text, escape sequences removed.
    std::string screen(const std::string& id) { return screen_text(core_.core().registry->tail_bytes(id)); }
    bool wait_screen(const std::string& id, const std::string& text, std::chrono::seconds bound = 60s) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < end) {
            if (screen(id).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    std::size_t count(const std::string& id, const std::string& text) {
        const std::string all = screen(id);
        std::size_t n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }
    // Waits until `text` shows more often than `before` times: drawn again by a new run.
    bool wait_more(const std::string& id, const std::string& text, std::size_t before,
                   std::chrono::seconds bound = 60s) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < end) {
            if (count(id, text) > before) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    Json agent(const std::string& id) {
        for (const auto& a : ok("get_agents"))
            if (a["id"] == id) return a;
        return Json();
    }
    bool running(const std::string& id) {
        const Json a = agent(id);
        return a.is_object() && a["state"]["type"] == "Init";
    }
    Json spawn(const KindCase& k, Json extra = Json::object()) {
        Json args = {{"workspace", repo_.string()}, {"instruction", ""}, {"name", "Real"},
                     {"agentType", k.program},      {"cols", 120},       {"rows", 40}};
        for (auto& [key, v] : extra.items()) args[key] = v;
        return ok("spawn_agent", args);
    }
    void keys(const std::string& id, const std::string& bytes) { ok("write_pty", {{"agentId", id}, {"data", bytes}}); }
    // Answers the folder-trust question with "yes".
    // `unseen`: text that must not be typed while the question is answered.
    void trust(const KindCase& k, const std::string& id, const std::string& unseen = {}) {
        ASSERT_TRUE(wait_screen(id, k.trust_screen)) << screen(id);
        // As a person answers: once the question has been drawn; a key the program did not
        // read yet is pressed again.
        std::this_thread::sleep_for(1s);
        // Claude Code offers "No, exit" first: moved down, it marks "Yes". It redraws only
        // what changed: with colours the whole line, without (CI=true, NO_COLOR) the marker
        // alone, so a new marker is what shows the move.
        if (k.kind == AgentType::ClaudeCode) {
            const std::string marker = "\xE2\x9D\xAF";
            bool moved = false;
            for (int i = 0; i < 3 && !moved; ++i) {
                const std::size_t before = count(id, marker);
                keys(id, "\x1b[B");
                moved = wait_more(id, marker, before, 10s);
            }
            ASSERT_TRUE(moved) << screen(id);
            // A person reads the choice before confirming it; nothing is typed meanwhile.
            std::this_thread::sleep_for(2s);
            if (!unseen.empty()) {
                EXPECT_EQ(screen(id).find(unseen), std::string::npos) << screen(id);
            }
        }
        // Codex may have drawn its prompt behind the question already.
        const std::size_t prompts = count(id, k.prompt_screen);
        keys(id, "\r");
        if (!wait_more(id, k.prompt_screen, prompts, 30s)) keys(id, "\r");
        ASSERT_TRUE(wait_more(id, k.prompt_screen, prompts)) << screen(id);
    }
    // Every process that carries this test's own home folder: the agents and whatever they
    // started, detached or not.
    std::set<int> our_processes() {
        std::set<int> out;
        const std::string mark = "HOME=" + core_.home().path().string();
        for (const auto& e : fs::directory_iterator("/proc")) {
            const std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const int pid = std::stoi(name);
            if (pid == ::getpid()) continue;
            // read_file: a process that ends meanwhile reads as empty rather than throwing.
            const std::string all = read_file(e.path() / "environ");
            const std::string st = read_file(e.path() / "stat");
            const auto close = st.rfind(')');
            const bool zombie = close != std::string::npos && close + 2 < st.size() && st[close + 2] == 'Z';
            if (!zombie && (std::string(1, '\0') + all).find(std::string(1, '\0') + mark + '\0') != std::string::npos)
                out.insert(pid);
        }
        return out;
    }
    std::optional<std::string> conversation_with(const fs::path& folder, const std::string& text) {
        const fs::path dir = core_.home().path() / ".claude" / "projects" / claude_project_folder_name(folder.string());
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().extension() != ".jsonl") continue;
            const std::string all = read_file(it->path());
            if (all.find(text) != std::string::npos) return all;
        }
        return std::nullopt;
    }
    // Whether the program took `text` as a message of a conversation in `folder`: both keep
    // each conversation in a file of their own home, written once a message is submitted.
    bool submitted(const KindCase& k, const fs::path& folder, const std::string& text) {
        if (k.kind == AgentType::ClaudeCode) return conversation_with(folder, text).has_value();
        std::error_code ec;
        const fs::path dir = core_.home().path() / ".codex" / "sessions";
        for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().extension() != ".jsonl") continue;
            const std::string all = read_file(it->path());
            if (all.find(text) != std::string::npos && all.find(folder.string()) != std::string::npos) return true;
        }
        return false;
    }
    // Whether Claude Code has written down a trusted folder: it does so on its own time after
    // the question is answered, and a program started before that asks again.
    bool claude_keeps_a_trust() {
        const Json config = Json::parse(read_file(core_.home().path() / ".claude.json"), nullptr, false);
        if (!config.is_object() || !config.contains("projects") || !config["projects"].is_object()) return false;
        for (const auto& [path, project] : config["projects"].items()) {
            if (project.is_object() && project.value("hasTrustDialogAccepted", false)) return true;
        }
        return false;
    }
    bool wait_submitted(const KindCase& k, const fs::path& folder, const std::string& text) {
        const auto end = std::chrono::steady_clock::now() + 90s;
        while (std::chrono::steady_clock::now() < end) {
            if (submitted(k, folder, text)) return true;
            std::this_thread::sleep_for(200ms);
        }
        return false;
    }
    // A program started with an instruction for the user. In a folder it does not trust yet
    // the question is left to the user, and once answered the instruction is typed and taken.
    void expect_instruction_submitted(const KindCase& k, const std::string& id, const fs::path& folder,
                                      const std::string& instruction, const std::string& word, bool asks_trust = true) {
        if (asks_trust) {
            ASSERT_TRUE(wait_screen(id, k.trust_screen)) << screen(id);
            // Not typed into the question, which it would answer; the program waits for the user.
            std::this_thread::sleep_for(3s);
            EXPECT_EQ(screen(id).find(word), std::string::npos) << screen(id);
            EXPECT_TRUE(running(id)) << screen(id);
            trust(k, id, word);
        }
        EXPECT_TRUE(wait_submitted(k, folder, instruction)) << screen(id);
        EXPECT_TRUE(running(id)) << screen(id);
    }

    CoreFixture core_;
    TempDir tmp_;
    fs::path bin_;
    fs::path repo_;
    std::optional<EnvVar> path_;
    std::optional<EnvVar> key_;
    std::optional<EnvVar> no_update_;
    std::shared_ptr<RecordingEmitter> events_ = std::make_shared<RecordingEmitter>();
};

TEST_P(RealAgents, StartsDrawsItsFirstScreenAndTakesKeys) {
    const auto& k = GetParam();
    const Json info = spawn(k);
    const std::string id = info["id"];
    // The start command is accepted: the program draws its trust question and stays.
    ASSERT_TRUE(wait_screen(id, k.trust_screen)) << screen(id);
    EXPECT_EQ(screen(id).find("unexpected argument"), std::string::npos) << screen(id);
    EXPECT_TRUE(running(id)) << screen(id);
    trust(k, id);
    EXPECT_TRUE(running(id)) << screen(id);
}

TEST_P(RealAgents, ChainSuccessorGetsItsInstructionSubmittedAfterTheTrustQuestion) {
    const auto& k = GetParam();
    // A predecessor that ends well when told to (a stand-in: its program does not matter).
    const Json pred = ok("spawn_agent", {{"instruction", ""}, {"name", "First"}, {"agentType", "kimi"}});
    const std::string instruction = "Write the word pelican into notes.txt";
    ok("define_chain", {{"predecessorId", pred["id"]},
                        {"successorWorkspace", repo_.string()},
                        {"successorInstruction", instruction},
                        {"successorName", "Next"},
                        {"successorAgentType", k.program}});
    ok("send_message", {{"agentId", pred["id"]}, {"message", "quit"}});
    ASSERT_TRUE(events_->wait_until(
        [](const std::vector<Emitted>& evs) {
            for (auto& e : evs)
                if (e.event == "agent-spawned" && e.payload["name"] == "Next") return true;
            return false;
        },
        60s));
    std::string id;
    fs::path wt;
    for (auto& p : events_->payloads("agent-spawned"))
        if (p["name"] == "Next") {
            id = p["id"];
            wt = p["worktree_path"].get<std::string>();
        }
    expect_instruction_submitted(k, id, wt, instruction, "pelican");
}

TEST_P(RealAgents, ConflictResolverGetsItsInstructionSubmittedAfterTheTrustQuestion) {
    const auto& k = GetParam();
    commands::ResolverLaunch launch;
    launch.kind = k.kind;
    launch.name = "Resolver";
    launch.workspace = repo_;
    const std::string instruction = "Resolve the merge of the heron branch";
    auto started =
        await(core_.core().runtime, commands::start_conflict_resolver(core_.core().ctx, launch, instruction));
    ASSERT_TRUE(started.ok()) << started.error();
    expect_instruction_submitted(k, started->id, repo_, instruction, "heron");
}

// Agents opened from the forge run Claude Code.
class RealClaude : public RealAgents {};

TEST_F(RealClaude, AgentsOpenedFromAPullRequestAndAnIssueGetTheirInstructionSubmittedAfterTheTrustQuestion) {
    const std::string before = std::getenv("PATH");
    ForgeFakes forge{{"glab"}};
    EnvVar path("PATH", forge.bin().string() + ":" + before);
    // The pull request's branch lives on the remote only.
    const fs::path origin = tmp_.path() / "origin.git";
    must({"git", "init", "-q", "--bare", origin.string()});
    must({"git", "-C", repo_.string(), "remote", "add", "origin", origin.string()});
    must({"git", "-C", repo_.string(), "checkout", "-q", "-b", "feature"});
    write_file(repo_ / "feat.txt", "f\n");
    must({"git", "-C", repo_.string(), "add", "feat.txt"});
    must({"git", "-C", repo_.string(), "-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m",
          "f"});
    must({"git", "-C", repo_.string(), "push", "-q", "origin", "feature"});
    must({"git", "-C", repo_.string(), "checkout", "-q", "-"});
    must({"git", "-C", repo_.string(), "branch", "-q", "-D", "feature"});
    forge.answer("glab", "mr", "view", R"({"state":"opened","title":"Egrets","iid":5,"source_branch":"feature",
      "web_url":"https://gl.example/g/p/-/merge_requests/5","description":"Why"})");
    forge.answer("glab", "issue", "view", R"({"iid":7,"title":"Herons","labels":[],"description":"Count them"})");
    struct Case {
        const char* command;
        Json args;
        std::string instruction;
        const char* word;
        bool asks_trust;
    };
    const std::vector<Case> cases = {
        {"open_pr",
         {{"prUrlOrNumber", "5"}, {"instruction", "count the egrets"}},
         *commands::pr_first_instruction(std::string("count the egrets")),
         "egrets",
         true},
        // Claude Code keeps the answer for the repository: its next worktree is trusted.
        {"open_issue",
         {{"issueNumberOrUrl", "7"}},
         commands::issue_first_instruction(std::nullopt),
         "issue-context",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        if (!c.asks_trust) {
            const auto end = std::chrono::steady_clock::now() + 60s;
            while (!claude_keeps_a_trust() && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(200ms);
            ASSERT_TRUE(claude_keeps_a_trust()) << read_file(core_.home().path() / ".claude.json");
        }
        Json args = c.args;
        args["workspace"] = repo_.string();
        args["cols"] = 120;
        args["rows"] = 40;
        const Json opened = ok(c.command, args);
        ASSERT_TRUE(opened.is_object());
        expect_instruction_submitted(kKinds[0], opened["id"], opened["worktree_path"].get<std::string>(), c.instruction,
                                     c.word, c.asks_trust);
        if (!c.asks_trust) {
            EXPECT_EQ(screen(opened["id"]).find(kKinds[0].trust_screen), std::string::npos);
        }
    }
}

TEST_P(RealAgents, RestartWithoutAConversationStartsAfreshAndWithOneContinuesIt) {
    const auto& k = GetParam();
    const Json info = spawn(k);
    const std::string id = info["id"];
    const fs::path wt = info["worktree_path"].get<std::string>();
    trust(k, id);
    ok("stop_agent", {{"agentId", id}});
    // Stopped before its first message: no conversation to continue. (Codex cannot resume;
    // the interface restarts it afresh in the same worktree.)
    const Json resume = {{"agentId", id}, {"resume", k.kind != AgentType::Codex}, {"worktreePath", wt.string()}};
    const std::size_t prompts = count(id, k.prompt_screen);
    spawn(k, resume);
    ASSERT_TRUE(wait_more(id, k.prompt_screen, prompts)) << screen(id);
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(screen(id).find("No conversation found"), std::string::npos) << screen(id);
    EXPECT_TRUE(running(id)) << screen(id);
    if (k.kind == AgentType::Codex) return;

    // With a message sent, the restart continues that conversation.
    keys(id, "remember the albatross");
    std::this_thread::sleep_for(500ms);
    keys(id, "\r");
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!conversation_with(wt, "albatross") && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(conversation_with(wt, "albatross")) << screen(id);
    ok("stop_agent", {{"agentId", id}});
    const std::size_t shown = count(id, "albatross");
    spawn(k, resume);
    EXPECT_TRUE(wait_more(id, "albatross", shown)) << screen(id);
    EXPECT_TRUE(running(id)) << screen(id);
}

TEST_P(RealAgents, OneShotGenerationFailsWithTheProgramsOwnReason) {
    const auto& k = GetParam();
    // Signed out: the programs say so themselves.
    EnvVar no_key("ANTHROPIC_API_KEY", std::nullopt);
    fs::remove(core_.home().path() / ".codex" / "auth.json");
    write_file(repo_ / "README.md", "changed\n");
    GenerationRequest req;
    req.agent_id = "gen";
    req.workdir = repo_;
    req.agent_type = k.program;
    req.git_args = {"diff", "HEAD"};
    req.build_prompt = commands::commit_message_prompt;
    req.success_type = "CommitMessageGenerated";
    req.failure_type = "CommitMessageFailed";
    req.label = "commit message";
    req.time_limit = 60s;
    RecordingEmitter emitted;
    await(core_.core().runtime, generate_text_with_agent(core_.core().runtime, emitted, req));
    const auto all = emitted.payloads("agent-event");
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["event"]["type"], "CommitMessageFailed");
    const std::string reason = all[0]["event"].value("reason", "");
    EXPECT_NE(reason.find("ot logged in"), std::string::npos) << reason;
    EXPECT_EQ(reason.find("--profile"), std::string::npos) << reason;
}

TEST_P(RealAgents, StopAndRemoveLeaveNoProcess) {
    const auto& k = GetParam();
    const Json info = spawn(k);
    const std::string id = info["id"];
    trust(k, id);
    ASSERT_FALSE(our_processes().empty());
    ok("stop_agent", {{"agentId", id}});
    ok("remove_agent", {{"agentId", id}});
    // The kill is delivered at once; a busy machine may take a moment to reap.
    std::set<int> left = our_processes();
    for (int i = 0; i < 100 && !left.empty(); ++i) {
        std::this_thread::sleep_for(100ms);
        left = our_processes();
    }
    std::string named;
    for (int pid : left)
        named += std::to_string(pid) + ":" + read_file("/proc/" + std::to_string(pid) + "/cmdline") + " ";
    EXPECT_TRUE(left.empty()) << named;
}

TEST_P(RealAgents, TheAgentsOwnCommitOfEverythingHoldsNoFileOfOurs) {
    const auto& k = GetParam();
    const Json info = spawn(k);
    const std::string id = info["id"];
    const fs::path wt = info["worktree_path"].get<std::string>();
    trust(k, id);
    write_file(wt / "work.txt", "the agent's work\n");
    // What an agent runs when told to commit.
    must({"git", "add", "-A"}, wt);
    must({"git", "-c", "user.name=Agent", "-c", "user.email=agent@example.com", "commit", "-q", "-m", "work"}, wt);
    EXPECT_EQ(must({"git", "show", "--name-only", "--format=", "HEAD"}, wt), "work.txt");
    EXPECT_EQ(must({"git", "status", "--porcelain"}, wt), "");
    EXPECT_EQ(must({"git", "status", "--porcelain", "--untracked-files=no"}, repo_), "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, RealAgents, ::testing::ValuesIn(kKinds),
                         [](const auto& test) { return std::string(test.param.program); });

TEST(RealAgentsKimi, NotInstalledFromAnyRegistryHere) {
    GTEST_SKIP() << "Kimi's program is published on PyPI only, which this setup does not reach";
}

}  // namespace
}  // namespace vorn::test
