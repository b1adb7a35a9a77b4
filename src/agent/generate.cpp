/*
 * Git runs twice, once for statistics and once for the diff; both texts go through the request's
 * prompt builder into a single run of the agent program, whose output is cleaned and emitted.
 * These steps share one coroutine and one work handle, and each process result is tested for
 * cancellation before it is read, so a removed agent ends the run silently. The other ways out
 * emit an event: success with the text, or failure with a reason where one is known. The text
 * helpers keep no state and can be called on their own.
 */
#include "agent/generate.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "agent/agent_work.hpp"
#include "agent/analyzer.hpp"
#include "agent/kind_traits.hpp"

#include "base/log.hpp"
#include "platform/atomic_file.hpp"
#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "base/text.hpp"
#include "git_ops/git.hpp"

namespace vorn {

namespace {

constexpr std::string_view kGenerateLog = "vorn_lib::commands";

// Entries are lower case because is_lead_in compares them with a lower-cased line, as prefixes.
// The punctuation and the trailing space narrow the match: "the pr " drops "The PR adds" but keeps
// "The previous", and "sure," does not match "Surely".
constexpr std::array<std::string_view, 14> kLeadIns = {
    "here's",
    "here is",
    "based on",
    "sure,",
    "sure!",
    "certainly",
    "i've generated",
    "i generated",
    "i'll generate",
    "the commit message",
    "the merge message",
    "the pr ",
    "below is",
    "following is",
};

// A blank line counts as a lead-in, so that clean_generated_text can step over the gaps between
// several of them. It is meant for leading lines only: in the body, a heading ending in ":" would
// match too.
bool is_lead_in(std::string_view line) {
    const auto t = trim_whitespace(line);
    if (t.empty()) return true;
    if (t.back() == ':') return true;
    const auto lower = ascii_lower(t);
    for (auto p : kLeadIns)
        if (lower.compare(0, p.size(), p) == 0) return true;
    return false;
}

// The "reason" key is left out when there is no reason, so a receiver has to accept an event that
// holds the type alone.
void emit_failure(Emitter& emitter, const GenerationRequest& req, const std::string& reason = {}) {
    Json event = Json::object();
    event["type"] = req.failure_type;
    if (!reason.empty()) event["reason"] = reason;
    Json payload = Json::object();
    payload["agent_id"] = req.agent_id;
    payload["event"] = std::move(event);
    emitter.emit("agent-event", payload);
}

}  // namespace

// Counts characters by their first byte, so a cut never splits a well-formed one: with n = 2,
// "aé€" advances by 1 and then 2 bytes and returns the three bytes of "aé".
std::string cut_chars(std::string_view text, std::size_t n) {
    std::size_t i = 0, count = 0;
    while (i < text.size() && count < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The top bits give the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 0xE, so three.
        // A stray byte counts as one character, which keeps the loop moving, and the min below
        // stops a truncated last sequence at the end of the text.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        i = std::min(text.size(), i + len);
        ++count;
    }
    return std::string(text.substr(0, i));
}

std::string generation_program(std::string_view t) {
    return std::string(kind_traits(parse_agent_type(t).value_or(AgentType::ClaudeCode)).program);
}

// The kind is found from the program name, which parse_agent_type accepts alongside the kind's own
// name, so the result of generation_program can be passed straight in. A program outside the table
// gets the "-p" form.
std::vector<std::string> one_shot_args(std::string_view program, std::string prompt) {
    const auto kind = parse_agent_type(program);
    const auto style = kind ? kind_traits(*kind).one_shot : OneShotStyle::PrintFlag;
    // The prompt follows "--" so that a prompt starting with "-" is not read as an option.
    if (style == OneShotStyle::Exec) return {"exec", "--skip-git-repo-check", "--", std::move(prompt)};
    return {"-p", std::move(prompt)};
}

std::string one_shot_failure_reason(std::string_view out, std::string_view err) {
    constexpr std::size_t kMaxReason = 300;
    const auto lines_of = [](std::string_view bytes) {
        const std::string text = plain_program_text(bytes);
        std::vector<std::string> lines;
        std::size_t start = 0;
        // With "<=", the text after the last line feed is visited as well, and min turns "not
        // found" into the end of the text. For "a\nb" the starts are 0 and 2, then 4 ends the
        // loop.
        while (start <= text.size()) {
            const std::size_t nl = std::min(text.find('\n', start), text.size());
            const auto line = trim_whitespace(std::string_view(text).substr(start, nl - start));
            // A backtrace says where, not why.
            if (line == "Stack backtrace:") break;
            if (!line.empty()) lines.emplace_back(line);
            start = nl + 1;
        }
        return lines;
    };
    const auto cap = [&](std::string s) { return s.size() > kMaxReason ? cut_chars(s, kMaxReason) + "\u2026" : s; };
    const auto err_lines = lines_of(err);
    for (const auto& l : err_lines) {
        // Six characters cover both forms looked for: "Error: no key" gives "error:" and matches,
        // while "errors found" gives "errors" and does not.
        const auto lower = ascii_lower(l.substr(0, 6));
        if (lower == "error:" || lower.starts_with("error ")) return cap(l);
    }
    // Since lines_of stops at a backtrace, the last line here is the one before it and not a stack
    // frame.
    if (!err_lines.empty()) return cap(err_lines.back());
    // Some programs print their failure where an answer would go.
    if (const auto out_lines = lines_of(out); !out_lines.empty()) return cap(out_lines.front());
    return {};
}

std::string clean_generated_text(std::string_view output) {
    // A commit message or description is text: no escape sequence or control character of
    // the program's output reaches it.
    const std::string plain = plain_program_text(output);
    // The views in lines point into this string, so it has to stay alive and unchanged until
    // joined is built.
    const std::string trimmed(trim_whitespace(plain));
    std::vector<std::string_view> lines;
    std::string_view rest = trimmed;
    while (true) {
        auto nl = rest.find('\n');
        auto line = rest.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    // Only the leading run is dropped: "Sure!", a blank line, "Here's the message:", "Fix crash",
    // "Details:" becomes "Fix crash" and "Details:". When every line is a lead-in the result is
    // empty, which generate_text_with_agent reports as a failure.
    std::size_t first = 0;
    while (first < lines.size() && is_lead_in(lines[first])) ++first;
    std::string joined;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first) joined += '\n';
        joined += lines[i];
    }
    return std::string(trim_whitespace(joined));
}

// Statistics and diff are cut separately, so a long file list cannot crowd out the diff; together
// they add at most 8000 characters.
std::string pr_description_prompt(const std::string& stats, const std::string& diff) {
    return "Generate a pull request title and description for these changes.\n"
           "Rules:\n"
           "- First line: PR title, max 72 characters, imperative mood\n"
           "- Then a blank line\n"
           "- Then a markdown body: brief summary paragraph followed by a bulleted list of key changes\n"
           "- No quotes, backticks, or markdown formatting around the title\n"
           "- No lead-in like \"Here's a PR\" \xE2\x80\x94 output ONLY the title and body\n"
           "\n"
           "Diff stats:\n" +
           cut_chars(stats, kPromptDiffChars) + "\n\nDiff:\n" + cut_chars(diff, kPromptDiffChars);
}

// The request is taken by value because the coroutine may outlive its caller; the runtime and
// emitter are references and must stay alive until it ends.
Task<void> generate_text_with_agent(Runtime& rt, Emitter& emitter, GenerationRequest req) {
    // Nothing runs for a removed agent, and its removal ends what runs (nothing is told).
    const std::unique_ptr<AgentWork> work = AgentWork::begin(req.agent_id);
    if (!work) co_return;
    // Cancellation shows up in three ways: the work handle says so, the process started and was
    // stopped, or the run failed with ECANCELED. Without this test a removed agent would be
    // reported as a failed generation.
    const auto called_off = [&work](const ProcessResult& r) {
        return work->called_off() || (r.ok() && r->stopped) || (!r.ok() && r.error().errnum == ECANCELED);
    };
    // Guards the front() and begin() + 1 below, which need at least one argument.
    if (req.git_args.empty()) {
        emit_failure(emitter, req);
        co_return;
    }
    // Applied to the two git runs only, so both read the same index; the agent program is not
    // given GIT_INDEX_FILE.
    auto with_index = [&req, &work](ProcessSpec spec) {
        if (req.index && !req.index->file.empty()) spec.env.emplace_back("GIT_INDEX_FILE", req.index->file.string());
        spec.stop = work->stop();
        return spec;
    };
    // The option goes right after the subcommand: "diff --cached" becomes "diff --stat --cached".
    // Appended at the end, it could land behind a "--" and be read as a path.
    GitArgs stat_args{req.git_args.front(), "--stat"};
    stat_args.insert(stat_args.end(), req.git_args.begin() + 1, req.git_args.end());
    auto stat_spec = with_index(git_process(req.workdir, std::move(stat_args)));
    auto stat_run = co_await run_process_async(rt.blocking(), std::move(stat_spec));
    if (called_off(stat_run)) co_return;
    // Failed statistics are not fatal: the prompt is then built with empty ones, whereas a failed
    // diff ends the request.
    std::string stats = stat_run.ok() && stat_run->success() ? utf8_lossy(stat_run->out) : std::string();

    auto diff_spec = with_index(git_process(req.workdir, req.git_args));
    auto diff_run = co_await run_process_async(rt.blocking(), std::move(diff_spec));
    if (called_off(diff_run)) co_return;
    if (!diff_run.ok() || !diff_run->success()) {
        log::warn(kGenerateLog, "Failed to get diff for {} generation", req.label);
        emit_failure(emitter, req);
        co_return;
    }
    std::string diff = utf8_lossy(diff_run->out);
    if (trim_whitespace(diff).empty() && trim_whitespace(stats).empty()) {
        log::debug(kGenerateLog, "No diff for {} generation (agent {})", req.label, req.agent_id);
        emit_failure(emitter, req);
        co_return;
    }

    ProcessSpec agent;
    agent.program = generation_program(req.agent_type);
    agent.args = one_shot_args(agent.program, req.build_prompt(stats, diff));
    // In the workspace, not in this program's own folder: the agent program reads its folder.
    agent.cwd = req.workdir;
    agent.time_limit = req.time_limit;
    agent.tree_guard = platform::guard_path();
    agent.stop = work->stop();
    // Copied before the spec is moved into the run, because the failure messages below name the
    // program.
    const std::string agent_program = agent.program;
    auto run = co_await run_process_async(rt.blocking(), std::move(agent));
    if (called_off(run)) {
        log::debug(kGenerateLog, "{} generation for agent {} called off", req.label, req.agent_id);
        co_return;
    }
    if (!run.ok()) {
        log::warn(kGenerateLog, "{} generation spawn failed for agent {}: {}", req.label, req.agent_id,
                  run.error().message());
        emit_failure(emitter, req, run.error().message());
        co_return;
    }
    // Tested before the exit status, so the user reads for instance "claude gave no answer within
    // 30 s" for the default limit of 30000 ms.
    if (run->timed_out) {
        log::warn(kGenerateLog, "{} generation timed out for agent {}", req.label, req.agent_id);
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(req.time_limit).count();
        emit_failure(emitter, req, fmt::format("{} gave no answer within {} s", agent_program, secs));
        co_return;
    }
    if (!run->success()) {
        const std::string status =
            run->exit_code ? std::to_string(*run->exit_code) : "signal " + std::to_string(run->term_signal);
        // The log line already carries the status, so the fallback reason that repeats it is
        // filled in only afterwards, for the event.
        std::string reason = one_shot_failure_reason(run->out, run->err);
        log::warn(kGenerateLog, "{} generation failed for agent {} (exit {}): {}", req.label, req.agent_id, status,
                  reason);
        if (reason.empty()) reason = fmt::format("{} ended with exit {}", agent_program, status);
        emit_failure(emitter, req, reason);
        co_return;
    }
    const std::string text = clean_generated_text(utf8_lossy(run->out));
    // A successful run can still leave nothing once blanks and lead-ins are gone; that counts as a
    // failure without a reason.
    if (text.empty()) {
        emit_failure(emitter, req);
        co_return;
    }
    log::info(kGenerateLog, "{} generated for agent {}: {}", req.label, req.agent_id, text.substr(0, text.find('\n')));
    Json event = Json::object();
    event["type"] = req.success_type;
    event["message"] = text;
    Json payload = Json::object();
    payload["agent_id"] = req.agent_id;
    payload["event"] = std::move(event);
    emitter.emit("agent-event", payload);
}

// The request moves into the task, but the runtime and emitter are held by reference and must
// outlive it.
void start_generation(Runtime& rt, Emitter& emitter, GenerationRequest req) {
    spawn_detached(rt.executor(), generate_text_with_agent(rt, emitter, std::move(req)));
}

}  // namespace vorn
