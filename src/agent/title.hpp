#pragma once
// Short sidebar titles for agents, summarised from the user's messages by running the
// agent's own program once.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/emitter.hpp"
#include "base/runtime.hpp"
#include "platform/process.hpp"

namespace vorn {

// Escape sequences removed, long input elided in the middle, and our prompt markers taken
// out of the user's text so that it cannot close them.
std::string prepare_transcript(std::string_view message);
std::string title_prompt(std::string_view transcript);
// The title from the program's answer; none when it is empty or generic filler.
std::optional<std::string> clean_title(std::string_view output);
// Titles over 50 bytes are cut (at a blank when there is one late enough) and end in "…".
std::string shorten_title(std::string title);

struct TitleRequest {
    std::string agent_id;
    std::string message;
    std::string program;  // "claude", "codex" or "kimi"
    // Where the program runs: the agent's worktree or workspace; empty: the temporary folder.
    std::filesystem::path workdir;
    // At the limit the program's whole process group is ended.
    std::chrono::milliseconds time_limit{30000};
    // Stopped when the agent is removed: the program ends and nothing is emitted.
    std::shared_ptr<StopSource> stop;
};

// Emits exactly one "agent-event": TitleInferred or TitleInferenceFailed; nothing when its
// stop source was stopped or the program is ending.
Task<void> infer_title_task(Runtime& rt, Emitter& emitter, TitleRequest req);

// At most one inference per agent runs at a time. A request while one runs waits in its
// place, replacing any request already waiting (each carries the agent's recent messages
// in full), and starts when the running one has ended; nothing piles up however fast the
// requests come. Nothing starts for an agent that was removed, and its removal ends a running
// inference (which then emits nothing) and drops a waiting one.
void request_title(Runtime& rt, Emitter& emitter, TitleRequest req);

}  // namespace vorn
