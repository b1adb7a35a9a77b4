#pragma once
// Proposed and generated commit and merge messages.
#include <string>

#include "agent/generate.hpp"
#include "state/command.hpp"

namespace vorn::commands {

Task<CommandResult> get_merge_message(Context& ctx, Args a);
Task<CommandResult> generate_merge_message(Context& ctx, Args a);
Task<CommandResult> generate_commit_message(Context& ctx, Args a);

// A one-shot generation over an agent's worktree: its id, folder and kind filled in, and
// (with `against_source`) the diff of its branch against its source branch. The error is the
// command's answer: no such agent, no worktree, or an implausible branch name.
Task<Result<GenerationRequest, std::string>> agent_generation_request(Context& ctx, const std::string& id,
                                                                      bool against_source);

// Both cut the diff and its statistics to their first kPromptDiffChars characters.
std::string commit_message_prompt(const std::string& stats, const std::string& diff);
std::string merge_message_prompt(const std::string& stats, const std::string& diff);

}  // namespace vorn::commands
