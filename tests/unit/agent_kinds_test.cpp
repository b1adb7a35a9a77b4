/*
 * Pins down what sets the agent kinds apart: their names, argument lists, isolation files,
 * conversation lookup and skills folders. Most tests run a table of cases through one function,
 * while the later ones build agents with create_agent() and look at them without starting a
 * program. Tests that need files make them in a TempDir, and the conversation lookup is also
 * pointed there through an environment variable. One test walks the kind table itself, so a new
 * row is checked without being named here.
 */
#include <gtest/gtest.h>

#include <set>

#include "agent/kinds.hpp"
#include "agent/generate.hpp"
#include "agent/tui_agent.hpp"
#include "settings/preferences.hpp"
#include "worktree/isolation_content.hpp"
#include "support/fixtures.hpp"

namespace vorn::test {
namespace {

using Words = std::vector<std::string>;

// Unset and empty stored arguments differ: nullopt gives the kind's defaults, which for Kimi are
// none, while "" means the user wants no arguments at all. Quotes group words as in a shell, so
// --model 'o 3' becomes two words.
TEST(AgentKinds, ArgumentListsFromStoredExtraArguments) {
    struct Case {
        AgentType kind;
        std::optional<std::string> stored;
        std::optional<std::string_view> resume_flag;
        Words want;
    };
    const Case cases[] = {
        {AgentType::ClaudeCode, "", std::nullopt, {}},
        {AgentType::ClaudeCode,
         std::nullopt,
         std::nullopt,
         {"--permission-mode", "acceptEdits", "--allowedTools", "Bash", "--allowedTools", "Skill", "--allowedTools",
          "WebFetch", "--allowedTools", "WebSearch"}},
        {AgentType::ClaudeCode,
         std::nullopt,
         "--continue",
         {"--permission-mode", "acceptEdits", "--allowedTools", "Bash", "--allowedTools", "Skill", "--allowedTools",
          "WebFetch", "--allowedTools", "WebSearch", "--continue"}},
        {AgentType::KimiCode, "-r=old --foo", "-r", {"--foo", "-r"}},
        {AgentType::KimiCode, "-rx -r", "-r", {"-rx", "-r"}},
        {AgentType::KimiCode, std::nullopt, std::nullopt, {}},
        {AgentType::Codex,
         std::nullopt,
         std::nullopt,
         {"--sandbox", "workspace-write", "--ask-for-approval", "on-request", "--no-alt-screen", "--no-daemon"}},
        {AgentType::Codex, "--model 'o 3'", std::nullopt, {"--model", "o 3"}},
    };
    for (const auto& c : cases) {
        auto list = kind_args(c.kind, c.stored);
        ASSERT_TRUE(list.ok()) << c.stored.value_or("<none>");
        // An earlier use of the flag is taken out before it is added at the end: "-r=old --foo"
        // becomes --foo -r, and "-rx -r" keeps -rx, which merely starts the same, with a single -r
        // after it.
        if (c.resume_flag) with_resume_flag(*list, *c.resume_flag);
        EXPECT_EQ(*list, c.want) << c.stored.value_or("<none>");
    }
    // An unclosed quote fails the whole parse instead of yielding a partial list, and the message
    // repeats the stored text so the user can find it.
    auto bad = kind_args(AgentType::ClaudeCode, "--x 'open");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().to_string(),
              "Failed to spawn agent process: Couldn't parse claude extra args (unclosed quote or trailing backslash): "
              "--x 'open");
}

TEST(AgentKinds, DefaultOptionsTheInstalledProgramDoesNotListAreLeftOut) {
    // The description line mentions --ask-for-approval without offering it, so that name must not
    // be collected. Long names that follow a short form, as in "-h, --help", must be.
    const std::string help =
        "Usage: codex [OPTIONS] [PROMPT]\n"
        "  -s, --sandbox <SANDBOX_MODE>\n"
        "          Select the sandbox policy; see --ask-for-approval\n"
        "      --no-alt-screen\n"
        "  -h, --help\n";
    const auto listed = options_in_help(help);
    EXPECT_EQ(listed, (std::set<std::string>{"--sandbox", "--no-alt-screen", "--help"}));
    struct Case {
        Words words;
        std::set<std::string> listed;
        Words want;
    };
    const Case cases[] = {
        // An option's value goes with it; an option given as --name=value is looked up by name.
        {{"--sandbox", "workspace-write", "--ask-for-approval", "on-request", "--no-alt-screen", "--no-daemon"},
         listed,
         {"--sandbox", "workspace-write", "--no-alt-screen"}},
        {{"--ask-for-approval=never", "--sandbox=read-only"}, listed, {"--sandbox=read-only"}},
        {{"--no-daemon", "--no-alt-screen"}, listed, {"--no-alt-screen"}},
        // Nothing listed (a help text that cannot be read): every default stays.
        {{"--no-daemon", "-x"}, {}, {"--no-daemon", "-x"}},
    };
    // In the first case --ask-for-approval is not listed, so it goes together with its value
    // on-request; dropping the name alone would leave a stray word that the program could take for
    // its prompt.
    for (const auto& c : cases) EXPECT_EQ(drop_unlisted_options(c.words, c.listed), c.want);
}

TEST(AgentKinds, ClaudeConversationsAreLookedUpWhereTheProgramKeepsThem) {
    // Letters, digits and existing dashes stay, and other characters become dashes, so
    // "/.worktrees" starts with two of them.
    EXPECT_EQ(claude_project_folder_name("/tmp/h38repo"), "-tmp-h38repo");
    EXPECT_EQ(claude_project_folder_name("/w/my repo/.worktrees/vorn/otter_2"), "-w-my-repo--worktrees-vorn-otter-2");
    // Four dashes end the name: one for the accented letter, one for the slash and two for the
    // emoji. That matches a count in UTF-16 units; bytes would give seven and whole characters
    // three.
    EXPECT_EQ(claude_project_folder_name("/w/caf\xC3\xA9/\xF0\x9F\x98\x80"), "-w-caf----");

    TempDir tmp;
    // Keeps the lookup inside the temporary folder, so conversations of the user running the tests
    // cannot change the result.
    EnvVar config_var("CLAUDE_CONFIG_DIR", (tmp / "config").string());
    const fs::path short_folder = tmp / "repo";
    // 230 characters in one component push the converted name past the 200 where it is cut, while
    // staying within the usual 255-byte limit for a file name.
    const fs::path long_folder = tmp / std::string(230, 'x');
    fs::create_directories(short_folder);
    const auto projects = tmp / "config" / "projects";
    struct Case {
        fs::path folder;
        fs::path transcript_dir;
        std::string transcript;
        bool want;
    };
    const std::string long_name = claude_project_folder_name(long_folder.string());
    const Case cases[] = {
        {short_folder, {}, {}, false},
        // A folder with an empty transcript or only other files has nothing to continue.
        {short_folder, projects / claude_project_folder_name(short_folder.string()), "", false},
        {short_folder, projects / claude_project_folder_name(short_folder.string()), "{}\n", true},
        // Names past 200 characters are cut and get a suffix of the program's own.
        {long_folder, projects / (long_name.substr(0, 200) + "-1a2b3c"), "{}\n", true},
    };
    // The order of the cases matters because they share one projects folder: the first needs it
    // without a transcript, and the third overwrites the empty transcript left by the second.
    for (const auto& c : cases) {
        if (!c.transcript_dir.empty()) {
            fs::create_directories(c.transcript_dir);
            // A file that is no transcript is always present, so a lookup that accepted just any
            // file would fail the second case.
            write_file(c.transcript_dir / "notes.txt", "x");
            write_file(c.transcript_dir / "0b1c.jsonl", c.transcript);
        }
        EXPECT_EQ(claude_conversation_exists(c.folder), c.want) << c.folder << " " << c.transcript_dir;
    }
}

TEST(AgentKinds, KindNamesAreExactAndCaseSensitive) {
    // The rejected entries differ from accepted ones by case or by a dash in place of an
    // underscore, so a parser that folds either would fail here.
    const std::pair<std::string, std::optional<AgentType>> cases[] = {
        {"ClaudeCode", AgentType::ClaudeCode},
        {"claude", AgentType::ClaudeCode},
        {"claude_code", AgentType::ClaudeCode},
        {"Codex", AgentType::Codex},
        {"codex", AgentType::Codex},
        {"KimiCode", AgentType::KimiCode},
        {"kimi", AgentType::KimiCode},
        {"kimi_code", AgentType::KimiCode},
        {"Claude", std::nullopt},
        {"CODEX", std::nullopt},
        {"kimi-code", std::nullopt},
        {"Kimi", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_agent_type(text), want) << text;
}

// A row added to the kind table reaches every place that names kinds.
TEST(AgentKinds, EveryRowOfTheKindTableIsKnownEverywhere) {
    const auto prefs = default_preferences();
    const fs::path wt = "/work/repo/.worktrees/vorn/otter";
    std::set<std::string> programs;
    for (const KindTraits& k : agent_kinds()) {
        SCOPED_TRACE(std::string(k.name));
        EXPECT_EQ(agent_type_name(k.kind), k.name);
        EXPECT_EQ(agent_type_from_name(k.name), k.kind);
        EXPECT_EQ(parse_agent_type(k.program), k.kind);
        for (std::string_view alias : k.aliases) {
            // Empty alias entries are skipped because parse_agent_type("") gives no kind.
            if (!alias.empty()) {
                EXPECT_EQ(parse_agent_type(alias), k.kind);
            }
        }
        // insert() reports false for a program already seen. Two kinds sharing one could not both
        // be found by program name, as the check above requires.
        EXPECT_TRUE(programs.insert(std::string(k.program)).second) << "program named twice";
        EXPECT_EQ(generation_program(k.name), k.program);
        EXPECT_TRUE(prefs["agentExtraArgs"].contains(std::string(k.name)));
        auto agent = create_agent(k.kind, "n");
        EXPECT_EQ(agent->agent_type(), k.name);
        // Must come before isolation_files(), which can be empty for an agent without a worktree
        // and would leave the loop below nothing to check.
        agent->set_worktree_path(wt);
        for (const auto& [file, content] : agent->isolation_files()) EXPECT_TRUE(is_isolation_path(file)) << file;
    }
    // Both a program name and a kind name are accepted. The "--" ends the options, so a prompt
    // that begins with a dash is still taken as a prompt.
    EXPECT_EQ(one_shot_args("codex", "p"), (std::vector<std::string>{"exec", "--skip-git-repo-check", "--", "p"}));
    EXPECT_EQ(one_shot_args("ClaudeCode", "p"), (std::vector<std::string>{"-p", "p"}));
}

TEST(AgentKinds, IsolationFilesPerKind) {
    const fs::path wt = "/work/repo/.worktrees/vorn/otter";
    auto claude = create_agent(AgentType::ClaudeCode, "a");
    auto codex = create_agent(AgentType::Codex, "b");
    auto kimi = create_agent(AgentType::KimiCode, "c");
    // Checked before a worktree is set: without one there is no folder to describe, so no files
    // are wanted.
    EXPECT_TRUE(kimi->isolation_files().empty());
    for (auto* a : {claude.get(), codex.get(), kimi.get()}) a->set_worktree_path(wt);
    const std::string notice = worktree_notice(wt);
    EXPECT_NE(notice.find("Your working directory is: " + wt.string() + ". Only edit"), std::string::npos);
    using Files = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(claude->isolation_files(),
              (Files{{".claude/CLAUDE.md", notice}, {".claude/settings.local.json", claude_settings_text()}}));
    EXPECT_EQ(codex->isolation_files(), (Files{{"AGENTS.md", notice}}));
    EXPECT_EQ(kimi->isolation_files(), (Files{{"AGENTS.md", notice}, {"KIMI.md", notice}}));
    const std::string settings = claude_settings_text();
    // Size, line count and opening text together pin the layout without repeating it in full. The
    // first 38 characters end right after "defaultMode", which fixes the two-space indent and the
    // first key.
    EXPECT_EQ(settings.size(), 122u);
    EXPECT_EQ(std::count(settings.begin(), settings.end(), '\n'), 9);
    EXPECT_EQ(settings.substr(0, 38), "{\n  \"permissions\": {\n    \"defaultMode\"");
}

TEST(AgentKinds, NewAgentDefaultsAndSizeRule) {
    auto a = create_agent(AgentType::KimiCode, "n");
    // pty_owner() is reached through TuiAgent, so the cast must succeed before the size checks can
    // run.
    auto* tui = dynamic_cast<TuiAgent*>(a.get());
    ASSERT_NE(tui, nullptr);
    EXPECT_EQ(a->id().size(), 36u);
    EXPECT_EQ(a->agent_type(), "KimiCode");
    EXPECT_EQ(tui->pty_owner(AgentType::KimiCode).cols, 120);
    // One zero rejects the whole size: rows stays at 30 although 40 was a usable value.
    a->set_pty_size(0, 40);
    EXPECT_EQ(tui->pty_owner(AgentType::KimiCode).rows, 30);
    a->set_pty_size(200, 50);
    EXPECT_EQ(tui->pty_owner(AgentType::KimiCode).cols, 200);
    EXPECT_EQ(tui->pty_owner(AgentType::KimiCode).rows, 50);
    const AgentInfo info = a->info();
    EXPECT_EQ(info.state.type, AgentState::Type::Init);
    EXPECT_EQ(info.git_status, GitStatus::None);
    EXPECT_FALSE(info.workspace_path);
    EXPECT_FALSE(a->pid());
}

TEST(AgentKinds, InputBeforeSpawnIsABrokenPipe) {
    Runtime rt(1, 1);
    auto a = create_agent(AgentType::ClaudeCode, "n");
    // write_raw() returns a task, so it is run on the runtime while the test thread waits;
    // resize() below answers directly.
    auto r = await(rt, a->write_raw("x"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::PipeBroken);
    auto s = a->resize(80, 24);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().to_string(), "Pipe broken to agent process: No PTY master available");
    rt.shutdown();
}

TEST(AgentKinds, SkillsAreFoldersWithASkillFileAndNoLinks) {
    TempDir dir;
    const fs::path skills = dir / "ws/.claude/skills";
    write_file(skills / "review/SKILL.md", "x");
    // A folder without SKILL.md is not a skill.
    fs::create_directories(skills / "notes");
    write_file(dir / "elsewhere/SKILL.md", "x");
    // The link's target does hold a SKILL.md, so "linked" is left out for being a link and not for
    // lacking the file.
    fs::create_directory_symlink(dir / "elsewhere", skills / "linked");
    EXPECT_EQ(read_skills_folder(skills), (std::set<std::string>{"review"}));
    // A missing folder counts as having no skills and is not an error.
    EXPECT_TRUE(read_skills_folder(dir / "missing").empty());
}

TEST(AgentKinds, WslAgentRunsInItsWorktreesLinuxFolder) {
    auto a = create_agent(AgentType::ClaudeCode, "w");
    auto* tui = dynamic_cast<TuiAgent*>(a.get());
    a->set_wsl(WslPath{"Ubuntu", "/home/me/repo"});
    // The worktree is given in its Windows form. The command must drop the //wsl.localhost/Ubuntu
    // part and use the rest, which also shows that the worktree is preferred to the repository
    // folder given to set_wsl().
    a->set_worktree_path(fs::path("//wsl.localhost/Ubuntu/home/me/repo/.worktrees/vorn/otter"));
    const auto cmd = tui->build_spawn_command("claude", {"--x"}, std::nullopt);
    EXPECT_EQ(cmd.program, "wsl.exe");
    // Looks the flag up by name, so other arguments may come before it without breaking the test.
    const auto cd = std::find(cmd.args.begin(), cmd.args.end(), "--cd");
    ASSERT_NE(cd, cmd.args.end());
    EXPECT_EQ(*(cd + 1), "/home/me/repo/.worktrees/vorn/otter");
}

}  // namespace
}  // namespace vorn::test
