#include "agent/instruction_input.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <chrono>

#include "agent/agent.hpp"
#include "agent/analyzer.hpp"
#include "agent/registry.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace vorn {

namespace {

constexpr std::string_view kInstructionInputLog = "vorn_lib::agent";

// Only the latest screens matter; older output is long gone from the terminal.
constexpr std::size_t kScreenBytes = 16 * 1024;

// Texts of start-up dialogs that wait for an answer. Compared with lower-cased output.
constexpr std::array<std::string_view, 7> kDialogMarks = {
    "enter to confirm",  "enter continue", "press enter to continue",         "do you trust",
    "trust this folder", "sign in with",   "do you want to use this api key",
};

std::string_view last_bytes(std::string_view s, std::size_t n) { return s.size() > n ? s.substr(s.size() - n) : s; }

// Whether the line is drawn of box-drawing characters ("───", "╭──╮") and blanks only: the
// edge of an input box.
bool box_edge(std::string_view line) {
    bool any = false;
    for (std::size_t i = 0; i < line.size();) {
        if (line[i] == ' ' || line[i] == '\t') {
            ++i;
            continue;
        }
        // U+2500..U+257F: E2 94 80..E2 95 BF.
        if (line.size() - i < 3 || line.compare(i, 1, "\xE2") != 0 ||
            (static_cast<unsigned char>(line[i + 1]) != 0x94 && static_cast<unsigned char>(line[i + 1]) != 0x95))
            return false;
        any = true;
        i += 3;
    }
    return any;
}

bool blank_line(std::string_view line) { return line.find_first_not_of(" \t") == std::string_view::npos; }

std::string_view trimmed(std::string_view line) {
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return line.substr(first, line.find_last_not_of(" \t") - first + 1);
}

struct PromptLines {
    // Where the last one starts.
    std::size_t last = std::string_view::npos;
    // Where the last one in an input box starts: the nearest line above it that is not blank
    // is the box's top edge.
    std::size_t last_boxed = std::string_view::npos;
};

// The lines that start (after blanks and a box's side) with an input prompt marker: "❯",
// "›" or ">" followed by a blank or the line's end, and no menu number after it (a dialog's
// highlighted choice looks the same: "❯ 1. Yes").
PromptLines prompt_lines(std::string_view text) {
    PromptLines found;
    // The last two lines that are not blank.
    std::string_view above;
    std::string_view above_edge;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        std::size_t i = 0;
        const auto skip_blanks = [&] {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        };
        skip_blanks();
        if (line.compare(i, 3, "\xE2\x94\x82") == 0) {  // "│"
            i += 3;
            skip_blanks();
        }
        std::size_t after = std::string_view::npos;
        if (line.compare(i, 3, "\xE2\x9D\xAF") == 0 || line.compare(i, 3, "\xE2\x80\xBA") == 0) {
            after = i + 3;
        } else if (i < line.size() && line[i] == '>') {
            after = i + 1;
        }
        if (after != std::string_view::npos &&
            (after == line.size() || line[after] == ' ' || static_cast<unsigned char>(line[after]) == 0xC2)) {
            std::size_t j = after;
            while (j < line.size() && (line[j] == ' ' || static_cast<unsigned char>(line[j]) == 0xC2 ||
                                       static_cast<unsigned char>(line[j]) == 0xA0))
                ++j;
            const bool menu_choice = j < line.size() && line[j] >= '0' && line[j] <= '9';
            // Codex draws its input box under a header that says "loading" before it has
            // read its settings; its folder-trust question may still follow.
            const bool loading = box_edge(above) && trimmed(above_edge) == "loading";
            if (!menu_choice && !loading) {
                found.last = start;
                if (box_edge(above)) found.last_boxed = start;
            }
        }
        if (!blank_line(line)) {
            above_edge = above;
            above = line;
        }
        start = end + 1;
    }
    return found;
}

// What `now` holds after `before`: output that came since `before` was taken. All of `now`
// when the end of `before` is gone from it (trimmed away).
std::string_view output_since(std::string_view before, std::string_view now) {
    if (before.empty()) return now;
    const std::string_view mark = last_bytes(before, 256);
    const auto at = now.rfind(mark);
    return at == std::string_view::npos ? now : now.substr(at + mark.size());
}

// The last word of a line of text: what a program's echo of the typed line ends with.
std::string_view last_word(std::string_view text) {
    const auto end = text.find_last_not_of(" \t\r\n");
    if (end == std::string_view::npos) return {};
    const auto blank = text.find_last_of(" \t\r\n", end);
    const std::size_t start = blank == std::string_view::npos ? 0 : blank + 1;
    return last_bytes(text.substr(start, end + 1 - start), 24);
}

}  // namespace

std::string screen_text(std::string_view output) {
    std::string spaced;
    spaced.reserve(output.size());
    for (std::size_t i = 0; i < output.size(); ++i) {
        if (output[i] == '\x1b' && i + 1 < output.size() && output[i + 1] == '[') {
            std::size_t j = i + 2;
            bool several = false;
            while (j < output.size() && ((output[j] >= '0' && output[j] <= '9') || output[j] == ';')) {
                several = several || output[j] == ';';
                ++j;
            }
            if (j < output.size() && !several && (output[j] == 'C' || output[j] == 'G')) {
                spaced += ' ';
                i = j;
                continue;
            }
            // A move to another row ends the line: programs that place each row with the
            // cursor draw no line breaks.
            const char f = j < output.size() ? output[j] : '\0';
            const bool to_row = f == 'H' || f == 'f' || f == 'd';
            const bool up_or_down = f == 'A' || f == 'B' || f == 'E' || f == 'F';
            if (to_row || (up_or_down && !several)) {
                spaced += '\n';
                i = j;
                continue;
            }
        }
        spaced += output[i];
    }
    std::string carry;
    return strip_ansi(carry, spaced);
}

InputScreen input_screen(std::string_view output) {
    const std::string text = screen_text(last_bytes(output, kScreenBytes));
    const std::string lower = ascii_lower(text);
    std::size_t dialog = std::string::npos;
    for (auto mark : kDialogMarks) {
        const auto at = lower.rfind(mark);
        if (at != std::string::npos && (dialog == std::string::npos || at > dialog)) dialog = at;
    }
    const PromptLines prompt = prompt_lines(text);
    // After a dialog, only an input box counts: a dialog redraws just the choice the user
    // moved to ("❯ Yes, I trust this folder"), which then is the newest marked line, and
    // the program may take many seconds after the answer before it draws its prompt.
    if (dialog == std::string::npos ? prompt.last != std::string_view::npos
                                    : prompt.last_boxed != std::string_view::npos && prompt.last_boxed > dialog)
        return InputScreen::Prompt;
    if (dialog != std::string::npos) return InputScreen::Dialog;
    return InputScreen::Starting;
}

bool wants_bracketed_paste(std::string_view output) {
    const auto on = output.rfind("\x1b[?2004h");
    if (on == std::string_view::npos) return false;
    const auto off = output.rfind("\x1b[?2004l");
    return off == std::string_view::npos || off < on;
}

Task<AppResult<Unit>> type_and_submit(std::shared_ptr<Agent> agent, std::shared_ptr<AgentRegistry> registry,
                                      std::string text) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    const auto pause = [&](std::chrono::milliseconds d) -> Task<void> {
        timer.expires_after(d);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    };
    constexpr auto kStep = std::chrono::milliseconds(100);
    constexpr int kBlindAfter = 300;  // 30 s without a prompt or a dialog
    // 1 s at the prompt: its start-up is over. Output may still come (an animated status
    // line), so the screen counts, not the bytes.
    constexpr int kSettled = 10;
    const std::string id = agent->id();
    int at_prompt = 0;
    bool told_dialog = false;
    bool paste = false;
    for (int step = 0;; ++step) {
        if (agent->state().type != AgentState::Type::Init)
            co_return Err{err::PipeBroken("the program ended before it was ready for input")};
        const std::string out = registry ? registry->tail_bytes(id) : std::string();
        const std::string recent(last_bytes(out, kScreenBytes));
        const InputScreen screen = input_screen(recent);
        at_prompt = screen == InputScreen::Prompt ? at_prompt + 1 : 0;
        if (at_prompt >= kSettled) {
            paste = wants_bracketed_paste(recent);
            break;
        }
        if (screen == InputScreen::Dialog) {
            if (!told_dialog)
                log::info(kInstructionInputLog, "Agent {} waits at a start-up dialog; its instruction follows", id);
            told_dialog = true;
        } else if (step >= kBlindAfter && !told_dialog) {
            // A program whose screens are not known here gets the text all the same; one
            // that never leaves line mode takes the Enter as the end of the line.
            paste = wants_bracketed_paste(recent);
            break;
        }
        co_await pause(kStep);
    }
    // Only text of several lines is pasted: typed, its line feeds would submit each line. A
    // single line is typed as keys, which the program's Enter then submits.
    paste = paste && text.find('\n') != std::string::npos;
    // Only a program that reads keys takes an Enter read with the text as part of it.
    const bool reads_keys = agent->reads_lines() == false;
    const std::string echo(paste || !reads_keys ? std::string_view() : last_word(text));
    std::string typed = paste ? "\x1b[200~" + text + "\x1b[201~" : std::move(text);
    const std::string before = registry ? registry->tail_bytes(id) : std::string();
    CO_TRY(Unit sent, co_await agent->send_prompt(std::move(typed)));
    (void)sent;
    // An Enter that arrives in one read with the text is taken as pasted, a line break in the
    // input box. A program that is slow to read (a busy machine) would read both at once after
    // any fixed pause, so the Enter waits until the program has drawn the text it read.
    constexpr int kEchoSteps = 100;  // 10 s: then the Enter goes anyway
    for (int step = 0; !echo.empty() && step < kEchoSteps; ++step) {
        if (agent->state().type != AgentState::Type::Init) break;
        const std::string now = registry->tail_bytes(id);
        if (screen_text(output_since(before, now)).find(echo) != std::string::npos) break;
        co_await pause(kStep);
    }
    co_await pause(std::chrono::milliseconds(300));
    co_return co_await agent->write_raw("\r");
}

}  // namespace vorn
