// One-shot generation with fake agent programs on PATH and real repositories.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <future>
#include <thread>

#include "agent/agent_work.hpp"
#include "agent/generate.hpp"
#include "commands/messages.hpp"
#include "git_ops/worktree_ops.hpp"
#include "merge_test_support.hpp"

namespace vorn::test {
namespace {

// Lines are dropped from the top while they look like a lead-in, and the first real line ends the
// dropping. "Summary:" goes, but "Fix: the bug in parser" stays because text follows its colon.
// "The PR title" goes while "The PRs add" stays, so the match is on whole words. Line ends become
// plain newlines and outer blank space is trimmed. Text that is all lead-in leaves an empty
// string, which the generation reports as a failure.
TEST(CleanGenerated, DropsOnlyLeadingChatter) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"HERE'S a message:\n\nFix bug", "Fix bug"},
        {"Summary:\nFix bug", "Fix bug"},
        {"Fix: the bug in parser\nmore", "Fix: the bug in parser\nmore"},
        {"  \n\nSure, here you go\nAdd x\n\n- detail\n", "Add x\n\n- detail"},
        {"Based on the diff, I think\nThe PRs add\nBody", "The PRs add\nBody"},
        {"The PR title\nBody", "Body"},
        {"Add x\r\n\r\n- y\r\n", "Add x\n\n- y"},
        {"Sure! Here it is:", ""},
        {"Below is:\nFollowing is the text\n", ""},
        {"", ""},
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(clean_generated_text(in), want);
    }
}

TEST(GenerationText, CutsByCharactersAndPicksPrograms) {
    // The limit counts characters, not bytes. The accented letter takes two bytes and the emoji
    // four, and a cut inside either would leave invalid UTF-8.
    EXPECT_EQ(cut_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
    EXPECT_EQ(cut_chars("\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1), "\xF0\x9F\x98\x80");
    EXPECT_EQ(cut_chars("abc", 10), "abc");
    // Both spellings of each known kind are accepted, but letter case counts: "CODEX" is not known
    // and falls back to claude like any other unknown kind.
    for (auto [kind, prog] : std::vector<std::pair<std::string, std::string>>{{"ClaudeCode", "claude"},
                                                                              {"claude_code", "claude"},
                                                                              {"Codex", "codex"},
                                                                              {"codex", "codex"},
                                                                              {"KimiCode", "kimi"},
                                                                              {"kimi_code", "kimi"},
                                                                              {"Gemini", "claude"},
                                                                              {"CODEX", "claude"}})
        EXPECT_EQ(generation_program(kind), prog) << kind;
}

TEST(GenerationText, PromptsCapTheDiffAndTheStatistics) {
    const std::string stats(9000, 's');
    // The 3999 letters and the two-byte character make exactly 4000 characters in 4001 bytes. A
    // cut by bytes would split the last character; a cut by characters keeps it whole and drops
    // every x.
    const std::string diff = std::string(3999, 'd') + "\xC3\xA9" + std::string(6000, 'x');
    for (auto build : {commands::commit_message_prompt, commands::merge_message_prompt, pr_description_prompt}) {
        const auto p = build(stats, diff);
        // The cut statistics and diff take 4000 and 4001 bytes, which leaves fewer than 999 for
        // the instructions and headings.
        EXPECT_LT(p.size(), 9000u);
        EXPECT_NE(p.find("\n\nDiff stats:\n" + std::string(4000, 's') + "\n\nDiff:\n"), std::string::npos);
        // The last four bytes are two d and the two-byte character, so the diff ends the prompt
        // with nothing added after the cut.
        EXPECT_EQ(p.substr(p.size() - 4), "dd\xC3\xA9");
    }
    const auto commit = commands::commit_message_prompt("ST", "DF");
    EXPECT_EQ(commit,
              "Generate a concise git commit message for these changes.\nRules:\n"
              "- First line: imperative mood summary, max 72 characters\n- Then a blank line\n"
              "- Then 1-3 bullet points describing key changes (use - prefix)\n"
              "- No quotes, backticks, or markdown formatting around the message\n"
              "- No lead-in like \"Here's a commit message\" \xE2\x80\x94 output ONLY the message\n\n"
              "Diff stats:\nST\n\nDiff:\nDF");
    // The first 87 bytes are the opening sentence with its newline.
    EXPECT_EQ(commands::merge_message_prompt("ST", "DF").substr(0, 87),
              "Generate a concise squash merge commit message summarizing ALL changes in this branch.\n");
}

// A bin folder whose claude/codex/kimi are the chosen fake, first on PATH.
class Generation : public ::testing::Test {
protected:
    Runtime rt{2, 4};
    // bin, record and repo are paths below tmp, so tmp has to stay declared before them.
    TempDir tmp;
    fs::path bin = tmp / "bin";
    fs::path record = tmp / "rec";
    fs::path repo = make_repo(tmp / "repo");
    // The old PATH is read before it is replaced and is kept behind bin, so git and the shell are
    // still found while the fakes come first.
    EnvVar path_var{"PATH", bin.string() + ":" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")};
    // The fake writes what it saw to files with this path as their stem, such as rec.prompt and
    // rec.cwd; recorded() reads them back.
    EnvVar record_var{"FAKE_GEN_RECORD", record.string()};
    EventLog events;

    // Can be called again within a test to change the fake, which is why old links are removed
    // first: create_symlink fails on an existing name. All three names lead to the same script, so
    // a test that cares which one ran has to look at what was recorded.
    void use_fake(const std::string& fake) {
        fs::create_directories(bin);
        for (auto name : {"claude", "codex", "kimi"}) {
            fs::remove(bin / name);
            fs::create_symlink(fs::path(VORN_FAKES_DIR) / fake, bin / name);
        }
    }
    // A plain request compares tracked files with HEAD, so a new file that git does not know yet
    // gives an empty diff. Tests that need new files pass the request through as_commit_of, and
    // those about limits or removal change the fields they need.
    GenerationRequest request(std::string kind = "ClaudeCode") {
        GenerationRequest r;
        r.agent_id = "agent-7";
        r.workdir = repo;
        r.agent_type = std::move(kind);
        r.git_args = {"diff", "HEAD"};
        r.build_prompt = commands::commit_message_prompt;
        r.success_type = "CommitMessageGenerated";
        r.failure_type = "CommitMessageFailed";
        r.label = "commit message";
        return r;
    }
    // Uses EXPECT because a function that returns a value cannot use ASSERT. An empty log
    // therefore gives a null value after the failure is noted, instead of reading past the end.
    Json only_event() {
        auto all = events.all();
        EXPECT_EQ(all.size(), 1u);
        if (all.empty()) return Json();
        EXPECT_EQ(all[0].first, "agent-event");
        return all[0].second;
    }
    // The polling loops below call this before the fake has written its file and take an empty
    // text as "not yet".
    std::string recorded(const std::string& ext) { return read_file(fs::path(record.string() + "." + ext)); }
    // Reads the diff as a commit of `files` (all when empty) would take it, as the commit
    // message does.
    void as_commit_of(GenerationRequest& req, std::vector<std::string> files) {
        auto index = await(rt, commit_preview_index(rt, repo, std::move(files)));
        ASSERT_TRUE(index.ok()) << index.error().to_string();
        req.index = std::move(*index);
        req.git_args = {"diff", "--cached", "HEAD"};
    }
};

TEST_F(Generation, ChattyAnswerIsCleanedAndSent) {
    use_fake("fake-gen-chatty");
    write_file(repo / "README.md", "changed\n");
    await(rt, generate_text_with_agent(rt, events, request()));
    auto e = only_event();
    EXPECT_EQ(
        e.dump(),
        R"({"agent_id":"agent-7","event":{"type":"CommitMessageGenerated","message":"Add the parser\n\n- handle empty input"}})");
    // Two arguments, the flag and the prompt, so the whole prompt travels as a single argument.
    EXPECT_EQ(recorded("argc"), "2");
    EXPECT_EQ(recorded("flag"), "-p");
    // It runs in the folder the diff came from, not in this program's own folder.
    EXPECT_EQ(recorded("cwd"), fs::canonical(repo).string() + "\n");
    const auto prompt = recorded("prompt");
    // The statistics show one line removed and one added, and the diff itself follows; the prompt
    // needs both.
    EXPECT_NE(prompt.find("README.md | 2 +-"), std::string::npos) << prompt;
    EXPECT_NE(prompt.find("+changed"), std::string::npos);
}

// Only new files: the message is written from them as new files, as commit_changes
// commits them; the folder's own index is not touched and the private one goes.
TEST_F(Generation, NewFilesAreInTheDiffAsNewFilesWithoutTouchingTheIndex) {
    use_fake("fake-gen-chatty");
    write_file(repo / "notes on it.md", "fresh\n");
    write_file(repo / "sub/deeper.txt", "deep\n");
    write_file(repo / ".claude/settings.local.json", "{\"tool\":1}\n");
    // Git may refresh the index file while it works out the status, so the status is taken before
    // the bytes of the index are saved.
    const std::string status_before = must({"git", "-C", repo.string(), "status", "--porcelain", "-z"});
    const std::string index_before = read_file(repo / ".git/index");
    // An empty files list stands for all changes. Each text of in must be in the prompt, and none
    // of out may be.
    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::vector<const char*> in, out;
    };
    // Even when everything is taken, the agent tool's settings below .claude stay out. The name
    // with spaces shows that paths reach git unbroken.
    const Case cases[] = {
        {"all", {}, {"notes on it.md | 1 +", "+fresh", "sub/deeper.txt", "+deep"}, {".claude", "tool"}},
        {"chosen",
         std::vector<std::string>{"notes on it.md"},
         {"notes on it.md | 1 +", "+fresh"},
         {"deeper", ".claude"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto req = request();
        as_commit_of(req, c.files);
        EventLog local;
        await(rt, generate_text_with_agent(rt, local, req));
        ASSERT_EQ(local.all().size(), 1u);
        EXPECT_EQ(local.all()[0].second["event"]["type"], "CommitMessageGenerated");
        const auto prompt = recorded("prompt");
        for (const char* want : c.in) EXPECT_NE(prompt.find(want), std::string::npos) << want << "\n" << prompt;
        for (const char* unwanted : c.out)
            EXPECT_EQ(prompt.find(unwanted), std::string::npos) << unwanted << "\n" << prompt;
    }
    EXPECT_EQ(must({"git", "-C", repo.string(), "status", "--porcelain", "-z"}), status_before);
    EXPECT_EQ(read_file(repo / ".git/index"), index_before);
    // The requests, with the indexes moved into them, went out of scope with the loop, so no such
    // file may remain. The process id in the name keeps files of other test processes out of this
    // check.
    const std::string mine = "vorn-message-index-" + std::to_string(::getpid()) + "-";
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
        EXPECT_NE(e.path().filename().string().rfind(mine, 0), 0u) << e.path();
}

TEST_F(Generation, UnknownKindRunsClaudeAndPathsLimitBothGitRuns) {
    use_fake("fake-gen-chatty");
    fs::remove(bin / "codex");
    write_file(repo / "README.md", "changed\n");
    // As a git pattern, "[x].md" would match x.md instead of the file with that literal name. Both
    // files exist, so a path treated as a pattern would show up as the wrong content.
    write_file(repo / "[x].md", "new\n");
    write_file(repo / "x.md", "other\n");
    // Marks both files as to be added without storing their content, so the folder's own index
    // already knows the one that was not chosen.
    must({"git", "-C", repo.string(), "add", "-N", "--", "[x].md", "x.md"});
    auto req = request("SomethingElse");
    as_commit_of(req, {"[x].md"});
    await(rt, generate_text_with_agent(rt, events, std::move(req)));
    EXPECT_EQ(only_event()["event"]["type"], "CommitMessageGenerated");
    // The kind is unknown, so the request must fall back to claude. Since every link leads to the
    // same script, the recorded name is what tells them apart.
    EXPECT_EQ(recorded("name"), "claude\n");
    const auto prompt = recorded("prompt");
    EXPECT_NE(prompt.find("[x].md"), std::string::npos);
    EXPECT_EQ(prompt.find("README.md"), std::string::npos) << prompt;
    // The statistics line of the chosen file contains "[x].md |", in which a bracket follows the
    // x, so this text can come from x.md alone.
    EXPECT_EQ(prompt.find("x.md |"), std::string::npos);
    EXPECT_EQ(prompt.find("+other"), std::string::npos);
}

TEST_F(Generation, EachProgramIsRunInItsOwnNonInteractiveMode) {
    use_fake("fake-gen-chatty");
    write_file(repo / "README.md", "changed\n");
    // Codex's -p names a profile; its one-shot mode is the exec command.
    const std::pair<std::string, std::string> cases[] = {
        {"ClaudeCode", "-p\n"}, {"KimiCode", "-p\n"}, {"Codex", "exec\n--skip-git-repo-check\n--\n"}};
    for (const auto& [kind, args] : cases) {
        SCOPED_TRACE(kind);
        EventLog local;
        await(rt, generate_text_with_agent(rt, local, request(kind)));
        ASSERT_EQ(local.all().size(), 1u);
        EXPECT_EQ(local.all()[0].second["event"]["type"], "CommitMessageGenerated");
        EXPECT_EQ(recorded("args"), args);
        EXPECT_NE(recorded("prompt").find("+changed"), std::string::npos);
    }
}

// The reason is a single line. A line that begins with "error:" in any letter case is preferred to
// the warnings before it, standard error is preferred to standard output, and terminal color codes
// are removed. With no output at all the reason is empty.
TEST(GenerationText, FailureReasonIsTheProgramsOwnWords) {
    const std::string backtrace = "Stack backtrace:\n   0: <unknown>\n   1: <unknown>\n";
    struct Case {
        std::string out, err, want;
    };
    const Case cases[] = {
        // Claude prints why on stdout.
        {"Not logged in \xC2\xB7 Please run /login\n", "", "Not logged in \xC2\xB7 Please run /login"},
        // Codex: warnings first, the error, then a backtrace.
        {"",
         "WARNING: proceeding, even though we could not create PATH aliases\nReading additional input from stdin...\n"
         "Error: Not logged in. Run `codex login` or set CODEX_API_KEY.\n\n" +
             backtrace,
         "Error: Not logged in. Run `codex login` or set CODEX_API_KEY."},
        {"", "error: unexpected argument '--full-auto' found\n\n  tip: ...\n\nUsage: codex [OPTIONS]\n",
         "error: unexpected argument '--full-auto' found"},
        // Standard error wins over an answer printed before the failure.
        {"Fix things\n", "quota exceeded\n", "quota exceeded"},
        {"\x1b[31mboom\x1b[0m\n", "", "boom"},
        {"", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(one_shot_failure_reason(c.out, c.err), c.want) << c.err;
    const auto long_reason = one_shot_failure_reason("", "error: " + std::string(1000, 'x'));
    // The limit is 300 characters: the 7 of "error: " and 293 of the 1000 x. The ellipsis comes on
    // top and marks the cut.
    EXPECT_EQ(long_reason, "error: " + std::string(293, 'x') + "\u2026");
}

// Nothing has changed, so the diff is empty and there is nothing to describe. The event carries no
// reason, and the absent prompt file shows that the program was never started.
TEST_F(Generation, CleanWorktreeFailsWithoutRunningTheProgram) {
    use_fake("fake-gen-chatty");
    await(rt, generate_text_with_agent(rt, events, request()));
    EXPECT_EQ(only_event().dump(), R"({"agent_id":"agent-7","event":{"type":"CommitMessageFailed"}})");
    EXPECT_FALSE(fs::exists(record.string() + ".prompt"));
}

TEST_F(Generation, FailuresEndInOneFailureEvent) {
    write_file(repo / "README.md", "changed\n");
    // A failing program's reason goes with the event; an answer that is all chatter has none.
    for (auto [fake, event] : std::vector<std::pair<std::string, std::string>>{
             {"fake-gen-fail", R"({"type":"CommitMessageFailed","reason":"quota exceeded"})"},
             {"fake-gen-leadin-only", R"({"type":"CommitMessageFailed"})"}}) {
        SCOPED_TRACE(fake);
        use_fake(fake);
        EventLog local;
        await(rt, generate_text_with_agent(rt, local, request()));
        auto all = local.all();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].second["event"].dump(), event);
        EXPECT_TRUE(fs::exists(record.string() + ".prompt"));  // it did run
        // Without this, the prompt left by one fake would make the check above pass for the next
        // even if that one had not run.
        fs::remove(record.string() + ".prompt");
    }
    // Not installed at all.
    fs::remove_all(bin);
    EventLog local;
    await(rt, generate_text_with_agent(rt, local, request()));
    ASSERT_EQ(local.all().size(), 1u);
    EXPECT_EQ(local.all()[0].second["event"]["type"], "CommitMessageFailed");
    // The wording is left open, but there must be some. value() turns a missing key into an empty
    // text, so the check fails cleanly instead of throwing.
    EXPECT_FALSE(local.all()[0].second["event"].value("reason", "").empty());
    // A diff that git cannot produce.
    auto bad = request();
    // The revision does not exist, so git itself fails, and that too must end in exactly one
    // failure event.
    bad.git_args = {"diff", "no-such-rev...HEAD"};
    EventLog local2;
    await(rt, generate_text_with_agent(rt, local2, bad));
    ASSERT_EQ(local2.all().size(), 1u);
    EXPECT_EQ(local2.all()[0].second["event"]["type"], "CommitMessageFailed");
}

// The pid must be bare digits, since it becomes part of a path; a process whose file cannot be
// opened counts as ended. The command name stands in parentheses and may itself contain spaces or
// parentheses, so the last one is searched for. In "123 (sh) S" it is at index 7 and the state
// letter at 9. A zombie has ended and just waits to be collected, so Z counts as not alive.
bool process_alive(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    if (!stat) return false;
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST_F(Generation, TimeLimitEndsTheWholeProcessGroup) {
    use_fake("fake-gen-slow");
    write_file(repo / "README.md", "changed\n");
    auto req = request();
    // The limit is 1500 ms, yet the reason below says 1 s: the text gives whole seconds, rounded
    // down.
    req.time_limit = std::chrono::milliseconds(1500);
    await(rt, generate_text_with_agent(rt, events, req));
    EXPECT_EQ(only_event()["event"].dump(),
              R"({"type":"CommitMessageFailed","reason":"claude gave no answer within 1 s"})");
    // This pid belongs to a process the fake started, not to the fake itself, so its end shows
    // that the kill reached beyond the direct child.
    const auto child = recorded("child");
    ASSERT_FALSE(child.empty());
    // A busy machine may take a moment to deliver the kill; the bound only keeps a broken kill
    // from hanging the test.
    for (int i = 0; i < 500 && process_alive(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(process_alive(child)) << "child " << child << " outlived the limit";
}

// A generation for an agent that is removed meanwhile ends with what it started and tells
// nothing; one asked for after the removal never runs.
TEST_F(Generation, ARemovedAgentsGenerationEndsSilently) {
    EnvVar guard{"VORN_PTY_GUARD", VORN_PTY_GUARD_PATH};
    use_fake("fake-gen-slow");
    write_file(repo / "README.md", "changed\n");
    auto req = request();
    // An id of its own is needed because a removal lasts: the second half of this test relies on
    // later requests for the same id being refused. Using the shared "agent-7" would stop other
    // tests in the same process.
    req.agent_id = "generation-of-a-removed-agent";
    // Runs on the runtime's threads and gives back a future, so this thread can remove the agent
    // while the program is still working.
    auto done = asio::co_spawn(rt.executor(), generate_text_with_agent(rt, events, req), asio::use_future);
    // Waits up to 600 times 20 ms, about 12 s, until the fake has recorded its child. Removing the
    // agent earlier could hit a run that has not started anything, and then nothing would be
    // proved about ending it.
    for (int i = 0; i < 600 && recorded("child").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto child = recorded("child");
    ASSERT_FALSE(child.empty());
    end_agent_work(req.agent_id);
    // Ended at once, far before its time limit.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // Rethrows whatever the generation threw, so a removal that ended in an exception would fail
    // the test.
    done.get();
    for (int i = 0; i < 250 && process_alive(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(process_alive(child));
    EXPECT_TRUE(events.all().empty());

    // Clears the old pid, so that the empty record after the next call shows that no program was
    // started.
    fs::remove(record.string() + ".child");
    await(rt, generate_text_with_agent(rt, events, req));
    EXPECT_TRUE(recorded("child").empty());
    EXPECT_TRUE(events.all().empty());
}

// Detached descendants of a one-shot run (a session of their own, out of its process group)
// end with it, whether it answers or is stopped at its time limit.
TEST_F(Generation, NoDescendantOutlivesTheRun) {
    EnvVar guard{"VORN_PTY_GUARD", VORN_PTY_GUARD_PATH};
    use_fake("fake-gen-detaching");
    write_file(repo / "README.md", "changed\n");
    struct Case {
        const char* name;
        bool hang;
        const char* outcome;
    };
    for (const Case c :
         {Case{"answers", false, "CommitMessageGenerated"}, Case{"times out", true, "CommitMessageFailed"}}) {
        SCOPED_TRACE(c.name);
        // A pid left by the row before would be dead already and would make this row pass without
        // testing anything.
        fs::remove(record.string() + ".child");
        // Optional, so that the variable is set just for the row that hangs and goes away at the
        // end of that round.
        std::optional<EnvVar> hang;
        if (c.hang) hang.emplace("FAKE_GEN_HANG", "1");
        auto req = request();
        // The answering row gets 60 s so that the limit plays no part in it; the hanging row gets
        // 1.5 s so that the limit is what ends it.
        req.time_limit = std::chrono::milliseconds(c.hang ? 1500 : 60000);
        EventLog local;
        await(rt, generate_text_with_agent(rt, local, req));
        ASSERT_EQ(local.all().size(), 1u);
        EXPECT_EQ(local.all()[0].second["event"]["type"], c.outcome);
        const auto child = recorded("child");
        ASSERT_FALSE(child.empty());
        // The tree is ended before the run answers; the wait only tolerates a slow reaper.
        for (int i = 0; i < 250 && process_alive(child); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(process_alive(child)) << "descendant " << child << " outlived the run";
    }
}

// Runs the commands as a caller would, by name and with JSON arguments, on a workspace with real
// worktrees. The variables are optional because tests that start no generator leave PATH alone.
class MessageCommands : public ::testing::Test, public CommandFixture {
protected:
    Workspace w;
    TempDir gen_tmp;
    std::optional<EnvVar> gen_path, gen_record;

    // claude, codex and kimi are the chatty fake, first on PATH; it records its prompt.
    void use_fake_generator() {
        const fs::path bin = gen_tmp / "bin";
        fs::create_directories(bin);
        for (auto name : {"claude", "codex", "kimi"})
            fs::create_symlink(fs::path(VORN_FAKES_DIR) / "fake-gen-chatty", bin / name);
        gen_path.emplace("PATH", bin.string() + ":" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"));
        gen_record.emplace("FAKE_GEN_RECORD", (gen_tmp / "rec").string());
    }
    std::string recorded_prompt() { return read_file(gen_tmp / "rec.prompt"); }
    // The one "agent-event" a generation sends from a task of its own.
    Json generated_event() {
        for (int i = 0; i < 3000 && events->named("agent-event").empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const auto sent = events->named("agent-event");
        EXPECT_EQ(sent.size(), 1u);
        return sent.empty() ? Json() : sent[0]["event"];
    }
};

TEST_F(MessageCommands, ProposedMergeMessageByCommitCount) {
    auto wt = w.add_worktree("a1");
    place_agent(core(), "id1", "Agent One", w.ws, wt, std::nullopt, std::string("a1"));
    // With no commit ahead of the source branch there is nothing to propose, and the command fails
    // instead of giving an empty message.
    EXPECT_EQ(fails("get_merge_message", {{"agentId", "id1"}}), "No commits ahead of source branch. Nothing to merge.");
    commit_file(wt, "a.txt", "a\n", "First subject\n\nWith a body");
    // A single commit lends its whole message, body included.
    EXPECT_EQ(ok("get_merge_message", {{"agentId", "id1"}}), "First subject\n\nWith a body");
    commit_file(wt, "b.txt", "b\n", "Second");
    commit_file(wt, "c.txt", "c\n", "Third");
    // From several commits a headline is built from the agent's name and the target branch,
    // followed by the subjects, newest first. The body of the first commit is left out.
    EXPECT_EQ(ok("get_merge_message", {{"agentId", "id1"}}),
              "Merge Agent One into main\n\n- Third\n- Second\n- First subject");
    EXPECT_EQ(fails("get_merge_message", {{"agentId", "nope"}}), "Agent not found");
}

// The command itself: a worktree holding only a new file gets a message about it.
TEST_F(MessageCommands, CommitMessageOfOnlyNewFiles) {
    use_fake_generator();
    auto wt = w.add_worktree("a1");
    place_agent(core(), "id1", "Agent One", w.ws, wt, std::nullopt, std::string("a1"));
    write_file(wt / "brand new.txt", "first line\n");
    // Success here just means that the generation was started, so there is no value to return.
    EXPECT_EQ(ok("generate_commit_message", {{"agentId", "id1"}}), Json(nullptr));
    // The text follows as an event from a task of its own.
    const Json sent = generated_event();
    EXPECT_EQ(sent["type"], "CommitMessageGenerated") << sent.dump();
    const std::string prompt = recorded_prompt();
    EXPECT_NE(prompt.find("brand new.txt | 1 +"), std::string::npos) << prompt;
    EXPECT_NE(prompt.find("+first line"), std::string::npos) << prompt;
    // The file is still untracked afterwards, so writing the message has staged nothing. Git puts
    // the quotes around the name because of its space.
    EXPECT_EQ(must({"git", "-C", wt.string(), "status", "--porcelain"}), "?? \"brand new.txt\"");
}

// The message is written from what commit_changes then commits, whatever the names' bytes:
// a message exactly when there is a commit, and from the same files.
TEST_F(MessageCommands, CommitMessageSeesWhatTheCommitTakes) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> write;  // path (bytes) -> content
        std::optional<std::vector<std::string>> files;           // as the change list shows them
        std::vector<std::string> in, out;                        // prompt lines
        bool commits;
    };
    // The single byte E9 is no valid UTF-8, so the change list shows the replacement character
    // U+FFFD, the bytes EF BF BD, in its place. The command receives that shown name and has to
    // find the real file by it.
    const std::string latin1 = "caf\xe9 notes.txt";  // not UTF-8
    const std::string shown = "caf\xef\xbf\xbd notes.txt";
    // The last row has changes on disk, but just in the tool's own folder. Both commands must
    // agree that there is nothing to commit.
    const std::vector<Case> cases = {
        {"only a new file whose name is not UTF-8, chosen by its shown name",
         {{latin1, "latin one\n"}, {"other.txt", "not chosen\n"}},
         std::vector<std::string>{shown},
         {"+latin one"},
         {"not chosen"},
         true},
        {"new files in a new folder, all of them",
         {{"pkg/a.txt", "alpha\n"}, {"pkg/b.txt", "beta\n"}},
         std::nullopt,
         {"+alpha", "+beta"},
         {},
         true},
        {"only the agent tool's own state",
         {{".claude/settings.local.json", "{\"tool\":1}\n"}},
         std::nullopt,
         {},
         {},
         false},
    };
    use_fake_generator();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own agent, branch and worktree, so a commit made by one row cannot
        // appear in the diff of the next.
        const std::string id = "id" + std::to_string(++n), branch = "c" + std::to_string(n);
        auto wt = w.add_worktree(branch);
        place_agent(core(), id, "Agent", w.ws, wt, std::string("main"), branch);
        for (const auto& [rel, content] : c.write) write_file(wt / rel, content);
        // In a linked worktree .git is a file and the index lies elsewhere, so git is asked for
        // the path.
        const std::string index_before =
            read_file(fs::path(git(wt, {"rev-parse", "--path-format=absolute", "--git-path", "index"})));
        // The prompt file and the events of the row before must go, or generated_event would
        // return at once with the old event.
        fs::remove(gen_tmp / "rec.prompt");
        events->clear();
        Json args = {{"agentId", id}};
        // The key is left out altogether when no files were chosen, which asks for all changes.
        if (c.files) args["files"] = *c.files;
        EXPECT_EQ(ok("generate_commit_message", args), Json(nullptr));
        const Json sent = generated_event();
        EXPECT_EQ(sent["type"], c.commits ? "CommitMessageGenerated" : "CommitMessageFailed") << sent.dump();
        // The worktree's own index is as the agent left it.
        EXPECT_EQ(read_file(fs::path(git(wt, {"rev-parse", "--path-format=absolute", "--git-path", "index"}))),
                  index_before);
        if (c.commits) {
            const std::string prompt = recorded_prompt();
            for (const auto& want : c.in) EXPECT_NE(prompt.find(want), std::string::npos) << want << "\n" << prompt;
            for (const auto& unwanted : c.out)
                EXPECT_EQ(prompt.find(unwanted), std::string::npos) << unwanted << "\n" << prompt;
        } else {
            // With nothing to commit, the generator must not have been started at all.
            EXPECT_FALSE(fs::exists(gen_tmp / "rec.prompt"));
        }
        // The same arguments go to the commit, so any difference between the two choices of files
        // would show. call() is used because a refusal is the wanted outcome in one row.
        auto committed = call("commit_changes", args);
        EXPECT_EQ(committed.ok(), c.commits) << (committed.ok() ? committed->dump() : committed.error());
        if (c.commits) {
            // The patch of the new commit is searched for the same lines as the prompt, which ties
            // the message to the content actually committed.
            const std::string shown_in_commit = git(wt, {"show", "HEAD"});
            for (const auto& want : c.in) EXPECT_NE(shown_in_commit.find(want), std::string::npos) << want;
            for (const auto& unwanted : c.out) EXPECT_EQ(shown_in_commit.find(unwanted), std::string::npos) << unwanted;
        }
    }
}

TEST_F(MessageCommands, GenerationCommandsAnswerAtOnceAndCheckTheAgent) {
    // This agent has no worktree, so there is no folder to read a diff from.
    place_agent(core(), "nowt", "No WT", w.ws, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(fails("generate_commit_message", {{"agentId", "nowt"}}), "Git operations require a workspace agent");
    EXPECT_EQ(fails("generate_merge_message", {{"agentId", "x"}}), "Agent not found");
    // Both refusals came back as the answer of the command, so no failure event may follow them as
    // it would after a generation that had started.
    EXPECT_TRUE(events->all().empty());
}

}  // namespace
}  // namespace vorn::test
