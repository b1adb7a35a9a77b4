#pragma once
// Building agents of each kind (their traits are in kind_traits.hpp) and reading kind-level
// preferences.
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.hpp"
#include "agent/kind_traits.hpp"
#include "agent/records.hpp"
#include "base/runtime.hpp"
#include "error/app_error.hpp"

namespace vorn {

struct AgentCommand {
    std::string program;
    std::vector<std::string> args;
    std::string cwd;
};

std::string_view kind_program(AgentType kind);
std::string_view default_extra_args(AgentType kind);
std::string_view skills_folder_name(AgentType kind);

std::shared_ptr<Agent> create_agent(AgentType kind, std::string name);
std::shared_ptr<Agent> create_agent_with_id(AgentType kind, std::string id, std::string name);

// preferences.json: agentExtraArgs.<kind>, when it is a string; every failure gives none.
std::optional<std::string> agent_extra_args_pref(AgentType kind);
// preferences.json: agentDefaults.agentType, else ClaudeCode.
AgentType default_agent_type_from_prefs();

// The argument words of the stored extra arguments (or the kind's defaults when none are
// stored); an empty text gives no words.
AppResult<std::vector<std::string>> kind_args(AgentType kind, const std::optional<std::string>& extra_args);
// The long options ("--name") that a program's --help text lists at the start of its lines.
std::set<std::string> options_in_help(std::string_view help);
// `words` without the options that `listed` lacks (with the value word that follows one);
// all of them when `listed` is empty.
std::vector<std::string> drop_unlisted_options(std::vector<std::string> words, const std::set<std::string>& listed);
// The options the program found on PATH lists in its --help (remembered until the file
// changes); empty when it cannot be run or lists none.
Task<std::set<std::string>> installed_program_options(Runtime& rt, std::string program);
// Drops every `flag` and `flag=...` word, then appends the flag.
void with_resume_flag(std::vector<std::string>& args, std::string_view flag);

// Claude Code keeps the conversations of a folder below its configuration folder
// (CLAUDE_CONFIG_DIR, else ~/.claude) in projects/<the folder's path, each character but
// letters and digits made "-">; whether one holds a conversation that --continue can take.
std::string claude_project_folder_name(std::string_view folder);
bool claude_conversation_exists(const std::filesystem::path& folder);

std::set<std::string> read_skills_folder(const std::filesystem::path& folder);
std::set<std::string> discover_skills(AgentType kind, const std::optional<std::filesystem::path>& workspace);

std::string worktree_notice(const std::filesystem::path& worktree);
// The .claude/settings.local.json text written into a Claude Code worktree.
std::string claude_settings_text();

}  // namespace vorn
