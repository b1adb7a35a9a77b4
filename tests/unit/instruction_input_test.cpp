// When a started program is ready to be typed its instruction, read from its output.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "agent/agent.hpp"
#include "agent/instruction_input.hpp"
#include "agent/registry.hpp"
#include "support/core_fixture.hpp"
#include "support/fixtures.hpp"

namespace vorn::test {
namespace {

// Screens as the real programs draw them, cut down to the lines that matter.
// Claude Code draws the gaps between words as cursor moves to the right.
const std::string kClaudeTrust =
    "\x1b[2J\x1b[H\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\r\n Accessing\x1b[12Gworkspace:\r\n\r\n /tmp/repo\r\n\r\n"
    " Quick\x1b[1Csafety\x1b[1Ccheck: Is this a project you created or one you trust?\r\n\r\n"
    " \x1b[36m\xE2\x9D\xAF\x1b[39m\x1b[1CNo,\x1b[1Cexit\r\n   Yes, I trust this folder\r\n\r\n"
    " enter\x1b[1Cto\x1b[1Cconfirm \xC2\xB7 esc\x1b[1Cto\x1b[1Ccancel\r\n";
const std::string kClaudePrompt =
    "\x1b[?2004h \xE2\x96\x90\xE2\x96\x9B\xE2\x96\x88\xE2\x96\x88\xE2\x96\x88   Claude Code v2.1.348\r\n"
    "\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\r\n\xE2\x9D\xAF \r\n\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\r\n"
    "  \xE2\x8F\xB5\xE2\x8F\xB5 accept edits on (shift+tab to cycle)\r\n";
// The user moved to "Yes": only the two choices are drawn again, the marked one last. Once
// answered, the dialog's lines are erased and nothing else shows for many seconds.
const std::string kClaudeMovedToYes =
    "\x1b[1C\x1b[4A\x1b[>0q\x1b[?u\x1b[c\x1b[1D\x1b[4B\r\x1b[1C\x1b[4A \x1b[4GNo, exit\r\x1b[1C\x1b[1B"
    "\x1b[38;5;153m\xE2\x9D\xAF\x1b[4GYes, I trust this folder\x1b[39m\r\r\n\r\n\r\n";
// The same without colours (CI=true, NO_COLOR): only the marker is drawn again.
const std::string kClaudeMovedToYesPlain =
    "\x1b[1D\x1b[4B\r\x1b[1C\x1b[4A \r\x1b[1C\x1b[1B\xE2\x9D\xAF\r\r\n\r\n\r\n\x1b[1C\x1b[3A";
const std::string kClaudeTrustCleared =
    "\x1b[2K\x1b[1A\x1b[2K\x1b[1A\x1b[2K\x1b[G\x1b[1A\x1b[K\r\x1b[1B\x1b[K\r\x1b[16A";
const std::string kCodexTrust =
    "  Folder access\r\n  /tmp/repo\r\n  Trust this folder? Codex can read, edit, and run files here.\r\n"
    "\xE2\x80\xBA 1. Trust and continue\r\n  2. Back to Agent Command Center\r\n  enter continue \xC2\xB7 esc back\r\n";
const std::string kCodexPrompt =
    "  >_ OpenAI Codex (v0.177.3)\r\n\xE2\x94\x80\xE2\x94\x80\r\n\xE2\x80\xBA Ask Codex to do anything\r\n"
    "\xE2\x94\x80\xE2\x94\x80\r\n  ? for shortcuts\r\n";
const std::string kCodexSignIn =
    "  Welcome to Codex\r\n> 1. Sign in with ChatGPT\r\n  2. Sign in with Device Code\r\n  Press enter to continue\r\n";

TEST(InstructionInput, ScreensThatTakeAnInstructionAndScreensThatDoNot) {
    struct Case {
        std::string name;
        std::string output;
        InputScreen want;
    };
    const Case cases[] = {
        {"nothing yet", "", InputScreen::Starting},
        {"banner only", "Welcome to Claude Code v2.1.348\r\n", InputScreen::Starting},
        {"claude trust dialog", kClaudeTrust, InputScreen::Dialog},
        {"claude prompt", kClaudePrompt, InputScreen::Prompt},
        // The prompt drawn after the dialog was answered counts; the dialog before it does not.
        {"claude trust answered", kClaudeTrust + kClaudePrompt, InputScreen::Prompt},
        {"claude trust, yes chosen", kClaudeTrust + kClaudeMovedToYes, InputScreen::Dialog},
        {"claude trust answered, not drawn yet", kClaudeTrust + kClaudeMovedToYes + kClaudeTrustCleared,
         InputScreen::Dialog},
        {"claude trust, yes chosen without colours", kClaudeTrust + kClaudeMovedToYesPlain, InputScreen::Dialog},
        {"claude trust answered without colours, prompt drawn",
         kClaudeTrust + kClaudeMovedToYesPlain + kClaudeTrustCleared + kClaudePrompt, InputScreen::Prompt},
        {"claude trust answered, prompt drawn", kClaudeTrust + kClaudeMovedToYes + kClaudeTrustCleared + kClaudePrompt,
         InputScreen::Prompt},
        {"after a dialog a marked line outside a box", kCodexSignIn + "> ", InputScreen::Dialog},
        {"codex trust dialog", kCodexTrust, InputScreen::Dialog},
        {"codex sign-in", kCodexSignIn, InputScreen::Dialog},
        {"codex prompt", kCodexPrompt, InputScreen::Prompt},
        {"codex trust answered", kCodexTrust + kCodexPrompt, InputScreen::Prompt},
        {"a plain prompt", "ready\r\n> ", InputScreen::Prompt},
        {"a prompt in a box", "\xE2\x94\x82 > \xE2\x94\x82\r\n", InputScreen::Prompt},
        // Quoted text and arrows inside a line are no prompt.
        {"quoted", "see the line > here\r\n", InputScreen::Starting},
        {"arrow", "->foo\r\n", InputScreen::Starting},
        {"menu choice", "\xE2\x9D\xAF 1. Yes\r\n", InputScreen::Starting},
    };
    for (const auto& c : cases) EXPECT_EQ(input_screen(c.output), c.want) << c.name;
}

TEST(InstructionInput, ScreenTextKeepsTheGapsDrawnAsCursorMoves) {
    EXPECT_EQ(screen_text("enter\x1b[1Cto\x1b[Cconfirm\x1b[2J\x1b[31m!\x1b[0m"), "enter to confirm!");
    EXPECT_EQ(screen_text("Accessing\x1b[12Gworkspace:\x1b[22m"), "Accessing workspace:");
    // Rows placed with the cursor are lines of their own.
    EXPECT_EQ(screen_text("a\x1b[5;1H\x1b[1mb\x1b[6;1Hc\x1b[Hd\x1b[2Ae\x1b[1Bf"), "a\nb\nc\nd\ne\nf");
}

TEST(InstructionInput, CodexPlacesEachRowWithTheCursor) {
    // As Codex draws: a rule, its prompt, a rule, each row reached by a cursor move.
    const std::string rule = "\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80";
    const std::string box = "\x1b[5;1H\x1b[38;5;244;49m" + rule +
                            "\x1b[6;1H\x1b[1m\x1b[39;49m\xE2\x80\xBA\x1b[22m "
                            "\x1b[2mAsk Codex to do anything\x1b[7;1H\x1b[22m" +
                            rule;
    const std::string header = "\x1b[2;1H  >_ OpenAI Codex (v0.177.3)\x1b[3;1H";
    const std::string loading = header + "     \x1b[2mloading\x1b[4;1H\x1b[22m " + box;
    const std::string ready = header + "     /tmp/repo\x1b[4;1H " + box;
    // While it loads, its settings are unread and its trust question may follow.
    EXPECT_EQ(input_screen(loading), InputScreen::Starting);
    // The header alone drawn again does not make the box ready; a whole new screen does.
    EXPECT_EQ(input_screen(loading + "\x1b[3;6H/tmp/repo\x1b[K"), InputScreen::Starting);
    EXPECT_EQ(input_screen(loading + ready), InputScreen::Prompt);
    EXPECT_EQ(input_screen(loading + kCodexTrust), InputScreen::Dialog);
    EXPECT_EQ(input_screen(loading + kCodexTrust + ready), InputScreen::Prompt);
}

TEST(InstructionInput, BracketedPasteOnlyWhileTheProgramAsksForIt) {
    EXPECT_FALSE(wants_bracketed_paste("plain"));
    EXPECT_TRUE(wants_bracketed_paste(kClaudePrompt));
    EXPECT_FALSE(wants_bracketed_paste(kClaudePrompt + "\x1b[?2004l"));
    EXPECT_TRUE(wants_bracketed_paste("\x1b[?2004l then \x1b[?2004h"));
}

// A program that reads keys and is busy for a while after drawing its prompt, as a real one
// is on a loaded machine: an Enter it reads together with the text is a line break in its
// input, as Claude Code takes it; only an Enter read alone submits.
TEST(InstructionInput, TheEnterWaitsUntilABusyProgramHasReadTheText) {
    TempDir bin;
    write_file(bin / "claude", R"(#!/usr/bin/env python3
import os, sys, time, tty
tty.setraw(0)
os.write(1, b"\xe2\x9d\xaf \r\n")
time.sleep(3)
typed = b""
while True:
    data = os.read(0, 4096)
    if data == b"\r":
        os.write(1, b"submitted:" + typed + b"\r\n")
        typed = b""
    elif b"\r" in data:
        os.write(1, b"pasted:" + data.replace(b"\r", b"<cr>") + b"\r\n")
    else:
        typed += data
        os.write(1, data)
)");
    ::chmod((bin / "claude").c_str(), 0755);
    EnvVar path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
    CoreFixture f;
    TempDir tmp;
    const fs::path repo = make_repo(tmp / "repo");
    auto spawned = f.call("spawn_agent", {{"workspace", repo.string()},
                                          {"instruction", ""},
                                          {"name", "Busy"},
                                          {"agentType", "claude"},
                                          {"cols", 120},
                                          {"rows", 40}});
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    const std::string id = (*spawned)["id"];
    std::shared_ptr<Agent> agent;
    {
        auto g = await(f.core().runtime, f.core().state.agents.lock());
        for (const auto& a : *g)
            if (a->id() == id) agent = a;
    }
    ASSERT_TRUE(agent);
    auto typed = await(f.core().runtime, type_and_submit(agent, f.core().registry, "count the herons"));
    ASSERT_TRUE(typed.ok()) << typed.error().to_string();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string out;
    while (std::chrono::steady_clock::now() < end) {
        out = f.core().registry->tail_bytes(id);
        if (out.find("submitted:") != std::string::npos || out.find("pasted:") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_NE(out.find("submitted:count the herons"), std::string::npos) << out;
    EXPECT_EQ(out.find("pasted:"), std::string::npos) << out;
    (void)f.call("shutdown_agents", {{"preserveWorktrees", false}});
}

}  // namespace
}  // namespace vorn::test
