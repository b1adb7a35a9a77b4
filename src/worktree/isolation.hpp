#pragma once
// The instruction files that tell an agent to stay inside its worktree: text files get a
// marked block appended once, JSON settings are deep-merged with the agent kind's own.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/emitter.hpp"

namespace vorn {

inline constexpr std::string_view kIsolationStart = "<!-- VORN-ISOLATION-START -->";
inline constexpr std::string_view kIsolationEnd = "<!-- VORN-ISOLATION-END -->";

// Never fails its caller; a failed run ends with one "agent-event" IsolationWriteFailed.
// Never writes outside the worktree, also not through a link planted in it. Answers the
// paths that now hold the program's part (a file too large or not a file is left alone).
std::vector<std::string> write_isolation_files(const std::string& agent_id, const std::filesystem::path& worktree,
                                               const std::vector<std::pair<std::string, std::string>>& files,
                                               Emitter& emitter);

void merge_json(nlohmann::json& base, const nlohmann::json& overlay);

}  // namespace vorn
