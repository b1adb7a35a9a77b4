/*
 * Obtains a short title for an agent by running its program once on the user's messages, and
 * announces the result as an event. request_title claims the agent's place in the title queue and
 * starts run_titles, or leaves the request waiting there if the place is taken. run_titles calls
 * infer_title_task until nothing waits. Each run sends the message through prepare_transcript and
 * title_prompt to the program, and the answer through clean_title and shorten_title. The queue's
 * mutex guards the map of places, and is not held while a program runs.
 */
#include "agent/title.hpp"

#include <array>
#include <vector>

#include <cerrno>

#include "agent/agent_work.hpp"
#include "agent/analyzer.hpp"
#include "agent/generate.hpp"
#include "base/log.hpp"
#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "base/text.hpp"

namespace vorn {

namespace {

constexpr std::string_view kTitleLog = "vorn_lib::commands";

// Compared with the whole title in lower case, so entries must be lower case too.
constexpr std::array<std::string_view, 13> kGenericOutputs = {
    "coding",           "task",        "working",     "progress",         "thinking",   "processing",
    "generating",       "in progress", "coding task", "task in progress", "working on", "generating title",
    "agent is working",
};
// Compared with the start of the lower-cased title. The blank after "coding task " matters:
// "Coding task list" is rejected, while "Coding tasks overview" passes; the bare "coding task" is
// caught by the list above.
constexpr std::array<std::string_view, 4> kGenericPrefixes = {"coding task ", "task in progress", "working on task",
                                                              "generating title"};

// These three count characters, not bytes. Head and tail must together stay below the maximum, or
// the two slices could overlap: 1200 + 700 = 1900, and the elision note still fits under 2000.
constexpr std::size_t kTranscriptMax = 2000;
constexpr std::size_t kTranscriptHead = 1200;
constexpr std::size_t kTranscriptTail = 700;
constexpr std::size_t kTitleMaxBytes = 50;
constexpr std::size_t kEarliestCut = 11;

// In UTF-8 the bytes after a character's first have the form 10xxxxxx.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Byte offsets of every character start, for cutting by Unicode scalar values.
std::vector<std::size_t> char_starts(std::string_view s) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (!is_continuation(static_cast<unsigned char>(s[i]))) out.push_back(i);
    return out;
}

// The search resumes behind the inserted text, so a replacement is not searched again. `from` must
// not be empty, since an empty string matches everywhere and the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
}

std::string_view strip_char(std::string_view s, char c) {
    while (!s.empty() && s.front() == c) s.remove_prefix(1);
    while (!s.empty() && s.back() == c) s.remove_suffix(1);
    return s;
}

// Invalid UTF-8 is replaced in the dump; the default handler would throw, here from a mere log
// line.
std::string json_quoted(const std::string& s) { return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace); }

// A missing title selects the failure event, which then carries no "title" key.
void emit_title_event(Emitter& emitter, const std::string& agent_id, const std::optional<std::string>& title) {
    Json event = Json::object();
    event["type"] = title ? "TitleInferred" : "TitleInferenceFailed";
    if (title) event["title"] = *title;
    Json payload = Json::object();
    payload["agent_id"] = agent_id;
    payload["event"] = std::move(event);
    emitter.emit("agent-event", payload);
}

}  // namespace

std::string prepare_transcript(std::string_view message) {
    std::string carry;
    // The whole message comes in one piece, so the carry starts empty and is dropped afterwards.
    std::string text = strip_ansi(carry, message);
    const auto starts = char_starts(text);
    if (starts.size() > kTranscriptMax) {
        // For 3000 characters this keeps 0 to 1199 and 2300 to 2999. Cutting at character starts
        // keeps multi-byte characters whole.
        const std::size_t head_end = starts[kTranscriptHead];
        const std::size_t tail_begin = starts[starts.size() - kTranscriptTail];
        text = text.substr(0, head_end) + "\n\n[... middle elided ...]\n\n" + text.substr(tail_begin);
    }
    // Done after the escape sequences are gone, since a marker interrupted by one would not match
    // before. The first two are the fences title_prompt sets around the text; the third becomes
    // the `[next]` that the prompt explains.
    replace_all(text, "--- USER MESSAGE ---", "");
    replace_all(text, "--- END USER MESSAGE ---", "");
    replace_all(text, "--- NEXT USER MESSAGE ---", "[next]");
    return text;
}

// The forbidden outputs listed here are all rejected by clean_title as well, because a program may
// ignore the instruction. A change to one list belongs in the other too.
std::string title_prompt(std::string_view transcript) {
    std::string p;
    p += "Summarize the following user message(s) as a short sidebar title.\n";
    p += "The input may be one message or a series of messages separated by\n";
    p += "`[next]` markers \xE2\x80\x94 in that case, capture the overall work being\n";
    p += "requested across the whole series, weighted toward the latest turns.\n";
    p += "\n";
    p += "--- USER MESSAGE ---\n";
    p += transcript;
    // The leading newline puts the closing fence on a line of its own even if the transcript does
    // not end with one.
    p += "\n--- END USER MESSAGE ---\n";
    p += "\n";
    p += "Rules:\n";
    p += "- 3-6 words, Sentence case (capitalize first word + proper nouns)\n";
    p += "- Start with an action verb: Fix, Add, Refactor, Update, Review, Debug, Investigate, Build\n";
    p += "- Describe the requested work, not the state of working on it\n";
    p += "- No punctuation, quotes, emojis, or trailing ellipsis\n";
    p += "- No lead-in like \"Title:\" or \"Here is a title\"\n";
    p += "- Do NOT simply repeat the message word-for-word; capture the intent\n";
    p += "\n";
    p += "Forbidden outputs (generic filler, never emit these):\n";
    p += "- Coding task\n";
    p += "- Coding task in progress\n";
    p += "- Task in progress\n";
    p += "- Working on task\n";
    p += "- In progress\n";
    p += "- Thinking\n";
    p += "- Agent is working\n";
    p += "- Generating title\n";
    p += "\n";
    p += "Examples:\n";
    p += "- Fix mobile login button\n";
    p += "- Add dark mode support\n";
    p += "- Refactor auth middleware\n";
    p += "- Review engineering plan\n";
    p += "- Debug failing test suite\n";
    p += "- Investigate memory leak\n";
    p += "\n";
    p += "Reply with ONLY the title, nothing else.";
    return p;
}

std::optional<std::string> clean_title(std::string_view output) {
    // Shown as the agent's name: escape sequences and control characters are no part of it.
    const std::string plain = plain_program_text(output);
    // The views from here on point into `plain`, which must stay alive until the title is copied.
    std::string_view text = trim_whitespace(plain);
    if (text.empty()) return std::nullopt;
    // Just the first line counts, which drops explanations after the title. Without a newline,
    // find gives npos and substr takes the whole text.
    std::string_view line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_whitespace(line);
    // Quotes go before the label test, because they may enclose the label: "Title: Fix login" in
    // double quotes becomes Title: Fix login, then Fix login.
    line = trim_whitespace(strip_char(strip_char(line, '"'), '\''));
    if (line.substr(0, 6) == "Title:" || line.substr(0, 6) == "title:") line = trim_whitespace(line.substr(6));
    // Reached with nothing left when the line was just quotes or a bare label.
    if (line.empty()) return std::nullopt;
    std::string title(line);
    // The lower-case copy serves the comparisons alone; the title is returned in its own spelling.
    const std::string lower = ascii_lower(title);
    for (auto g : kGenericOutputs) {
        if (lower == g) {
            log::debug(kTitleLog, "Title inference rejected generic output: {}", json_quoted(title));
            return std::nullopt;
        }
    }
    for (auto g : kGenericPrefixes) {
        if (lower.compare(0, g.size(), g) == 0) {
            log::debug(kTitleLog, "Title inference rejected generic prefix: {}", json_quoted(title));
            return std::nullopt;
        }
    }
    return title;
}

std::string shorten_title(std::string title) {
    if (title.size() <= kTitleMaxBytes) return title;
    // Never split a character: step back to the start of the one that byte 50 falls in.
    std::size_t cut = kTitleMaxBytes;
    while (cut > 0 && is_continuation(static_cast<unsigned char>(title[cut]))) --cut;
    std::string head = title.substr(0, cut);
    const auto blank = head.rfind(' ');
    // The limit keeps an early blank from leaving a mere stub: with the last blank at byte 3, the
    // head stays uncut. "Investigate authentication middleware memory leak in tests" has 58 bytes,
    // is cut to 50, then at the blank at byte 49. The ellipsis adds three bytes, so a result may
    // reach 53.
    if (blank != std::string::npos && blank >= kEarliestCut) head.resize(blank);
    return head + "\xE2\x80\xA6";
}

Task<void> infer_title_task(Runtime& rt, Emitter& emitter, TitleRequest req) {
    ProcessSpec spec;
    spec.program = req.program;
    spec.args = one_shot_args(req.program, title_prompt(prepare_transcript(req.message)));
    // Never this program's own folder (the home folder when started from a menu): the
    // agent program reads the folder it runs in.
    std::error_code ec;
    // The error_code overload does not throw, so a worktree deleted meanwhile simply leads to the
    // temporary folder.
    const bool usable = !req.workdir.empty() && std::filesystem::is_directory(req.workdir, ec);
    spec.cwd = usable ? req.workdir : std::filesystem::temp_directory_path(ec);
    spec.time_limit = req.time_limit;
    spec.tree_guard = platform::guard_path();
    spec.stop = req.stop;
    auto run = co_await run_process_async(rt.blocking(), std::move(spec));
    // Called off (the agent removed, the program ending): whatever came back is for nobody.
    const bool refused = !run.ok() && run.error().errnum == ECANCELED;
    // Tested before the failures below, since those emit an event and a cancelled run must not. It
    // covers a run refused with ECANCELED, one stopped midway, and a stop requested while a
    // finished result was on its way.
    if (refused || (run.ok() && run->stopped) || (req.stop && req.stop->stop_requested())) {
        log::debug(kTitleLog, "Title inference for agent {} called off", req.agent_id);
        co_return;
    }
    if (!run.ok()) {
        log::warn(kTitleLog, "Title inference spawn failed for agent {}: {}", req.agent_id, run.error().message());
        emit_title_event(emitter, req.agent_id, std::nullopt);
        co_return;
    }
    if (run->timed_out) {
        log::warn(kTitleLog, "Title inference timed out for agent {}", req.agent_id);
        emit_title_event(emitter, req.agent_id, std::nullopt);
        co_return;
    }
    if (!run->success()) {
        // Without an exit code, the log names the signal instead.
        const std::string status = run->exit_code ? "exit status: " + std::to_string(*run->exit_code)
                                                  : "signal: " + std::to_string(run->term_signal);
        log::warn(kTitleLog, "Title inference failed for agent {} (exit {}): {}", req.agent_id, status,
                  one_shot_failure_reason(run->out, run->err));
        emit_title_event(emitter, req.agent_id, std::nullopt);
        co_return;
    }
    // The program's bytes need not be valid UTF-8, but the title ends up in JSON, which requires
    // it.
    auto title = clean_title(utf8_lossy(run->out));
    if (!title) {
        log::debug(kTitleLog, "Title inference returned empty for agent {}", req.agent_id);
        emit_title_event(emitter, req.agent_id, std::nullopt);
        co_return;
    }
    *title = shorten_title(std::move(*title));
    log::info(kTitleLog, "Title inferred for agent {}: {}", req.agent_id, *title);
    emit_title_event(emitter, req.agent_id, title);
}

namespace {

// An agent without an entry is idle, an entry without a value means one running inference, and an
// entry with a value means another follows it.
struct TitleQueue {
    std::mutex m;
    // Present while the agent's inference runs; the value is the request waiting after it.
    std::map<std::string, std::optional<TitleRequest>> busy;
};

TitleQueue& title_queue() {
    static TitleQueue q;
    return q;
}

// Frees the agent's place however the run ends, also when its task is dropped unfinished.
struct BusyPlace {
    std::string agent_id;
    // An empty id means that the place was already given back. Without that mark, this could erase
    // the entry of a newer run that has since claimed the same agent.
    ~BusyPlace() {
        if (agent_id.empty()) return;
        std::lock_guard lk(title_queue().m);
        title_queue().busy.erase(agent_id);
    }
};

Task<void> run_titles(Runtime& rt, Emitter& emitter, TitleRequest req) {
    // Lives in the coroutine's frame, so it is destroyed with the frame even if the loop is not
    // finished.
    BusyPlace place{req.agent_id};
    for (;;) {
        {
            // A removed agent's place goes with what waited in it.
            auto work = AgentWork::begin(req.agent_id);
            if (!work) co_return;
            // Each round has a work object and stop source of its own, replacing whatever the
            // request carried.
            req.stop = work->stop();
            co_await infer_title_task(rt, emitter, req);
        }
        // Declared inside the loop, so it is released before `place` is destroyed; that destructor
        // locks the same mutex, which is not recursive. No co_await happens while it is held.
        std::lock_guard lk(title_queue().m);
        auto it = title_queue().busy.find(place.agent_id);
        if (it == title_queue().busy.end()) co_return;
        if (!it->second) {
            // Freed under the same lock that a new request takes, so none is lost between.
            title_queue().busy.erase(it);
            place.agent_id.clear();
            co_return;
        }
        // A moved-from optional still counts as filled, so without the reset the next round would
        // run an emptied request. The entry itself stays and keeps the place taken.
        req = std::move(*it->second);
        it->second.reset();
    }
}

}  // namespace

void request_title(Runtime& rt, Emitter& emitter, TitleRequest req) {
    if (agent_work_refused(req.agent_id)) return;
    {
        std::lock_guard lk(title_queue().m);
        // The entry made here marks the agent busy before its task has started. With A, B and C in
        // quick succession, A runs, B waits, C replaces B, and C runs after A.
        auto [it, fresh] = title_queue().busy.try_emplace(req.agent_id);
        if (!fresh) {
            it->second = std::move(req);
            return;
        }
    }
    // The detached task keeps references to `rt` and `emitter`, so both must outlive it.
    spawn_detached(rt.executor(), run_titles(rt, emitter, std::move(req)));
}

}  // namespace vorn
