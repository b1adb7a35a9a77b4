#pragma once
// The three agent kinds (Claude Code, Codex, Kimi): their programs, default arguments, resume
// flags, isolation files and skills, and the helpers that build agents and read kind-level
// preferences.
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.hpp"
#include "agent/records.hpp"
#include "error/app_error.hpp"

namespace vorn {

struct AgentCommand {
    std::string program;
    std::vector<std::string> args;
    std::string cwd;
};

// "claude", "codex", "kimi".
std::string_view kind_program(AgentType kind);
std::string_view default_extra_args(AgentType kind);
// ".claude", ".codex", ".kimi".
std::string_view skills_folder_name(AgentType kind);

// Exact, case-sensitive: "ClaudeCode"/"claude"/"claude_code", "Codex"/"codex",
// "KimiCode"/"kimi"/"kimi_code".
std::optional<AgentType> parse_agent_type(std::string_view text);

std::shared_ptr<Agent> create_agent(AgentType kind, std::string name);
std::shared_ptr<Agent> create_agent_with_id(AgentType kind, std::string id, std::string name);

// preferences.json: agentExtraArgs.<kind>, when it is a string; every failure gives none.
std::optional<std::string> agent_extra_args_pref(AgentType kind);
// preferences.json: agentDefaults.agentType, else ClaudeCode.
AgentType default_agent_type_from_prefs();

// The argument words of the stored extra arguments (or the kind's defaults when none are
// stored); an empty text gives no words.
AppResult<std::vector<std::string>> kind_args(AgentType kind, const std::optional<std::string>& extra_args);
// Drops every `flag` and `flag=...` word, then appends the flag.
void with_resume_flag(std::vector<std::string>& args, std::string_view flag);

std::set<std::string> read_skills_folder(const std::filesystem::path& folder);
std::set<std::string> discover_skills(AgentType kind, const std::optional<std::filesystem::path>& workspace);

std::string worktree_notice(const std::filesystem::path& worktree);
// The .claude/settings.local.json text written into a Claude Code worktree.
std::string claude_settings_text();

}  // namespace vorn
