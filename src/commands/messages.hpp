#pragma once
// Proposed and generated commit and merge messages.
#include <string>

#include "app/dispatcher.hpp"

namespace vorn::commands {

Task<CommandResult> get_merge_message(Context& ctx, Json args);
Task<CommandResult> generate_merge_message(Context& ctx, Json args);
Task<CommandResult> generate_commit_message(Context& ctx, Json args);

// Both cut the diff and its statistics to their first kPromptDiffChars characters.
std::string commit_message_prompt(const std::string& stats, const std::string& diff);
std::string merge_message_prompt(const std::string& stats, const std::string& diff);

}  // namespace vorn::commands
