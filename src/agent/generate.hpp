#pragma once
// One-shot text generation: an agent program run once with a prompt built from a git diff,
// its answer cleaned of chatty lead-ins and sent to the interface as an "agent-event".
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/emitter.hpp"
#include "base/runtime.hpp"
#include "platform/atomic_file.hpp"

namespace vorn {

// Prompts cut the diff (and its statistics) to this many characters, so no single program
// argument comes near the system's per-argument limit.
inline constexpr std::size_t kPromptDiffChars = 4000;

struct GenerationRequest {
    std::string agent_id;  // only copied into events and log lines
    std::filesystem::path workdir;
    std::string agent_type;             // kind name; unknown texts run "claude"
    std::vector<std::string> git_args;  // the diff command after "git"
    // A private index the diff is read against instead (set by the caller, who made it to
    // show exactly what a commit would take); removed when the run is over.
    std::shared_ptr<const PrivateIndexFile> index;
    std::function<std::string(const std::string& stats, const std::string& diff)> build_prompt;
    std::string success_type;
    std::string failure_type;
    std::string label;
    // At the limit the program's whole process group is ended.
    std::chrono::milliseconds time_limit{30000};
};

// The first `n` Unicode scalar values of UTF-8 text.
std::string cut_chars(std::string_view text, std::size_t n);
// The program of the kind a text names (as parse_agent_type reads it); Claude Code's otherwise.
std::string generation_program(std::string_view agent_type);
// The arguments that run a kind's program once, non-interactively, on `prompt`, in the kind's
// one-shot style ("exec" for codex, whose -p names a profile).
std::vector<std::string> one_shot_args(std::string_view program, std::string prompt);
// Why a one-shot run failed, in the program's own words: its first "error" line on stderr,
// else its last line there, else its first line on stdout; empty when it said nothing.
std::string one_shot_failure_reason(std::string_view out, std::string_view err);
// Drops leading blank lines, lead-ins ("Here's ...", "Sure!", ...) and lines ending in ":".
std::string clean_generated_text(std::string_view output);

std::string pr_description_prompt(const std::string& stats, const std::string& diff);

// Runs one request to its end; emits exactly one success or failure "agent-event", or nothing
// when the agent was removed (before or while it runs) or the program is ending.
Task<void> generate_text_with_agent(Runtime& rt, Emitter& emitter, GenerationRequest req);
// The same as a detached task: the caller answers at once.
void start_generation(Runtime& rt, Emitter& emitter, GenerationRequest req);

}  // namespace vorn
