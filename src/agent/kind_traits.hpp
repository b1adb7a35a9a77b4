#pragma once
// Every agent kind in one table: what differs between Claude Code, Codex and Kimi. A new kind
// is a row here, its command line (its class in kinds.cpp) and its tests.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "agent/records.hpp"

namespace vorn {

// How a kind answers one prompt without a terminal (titles, commit messages).
enum class OneShotStyle : std::uint8_t {
    PrintFlag,  // <program> -p <prompt>
    Exec,       // <program> exec --skip-git-repo-check -- <prompt>
};

struct KindTraits {
    AgentType kind;
    std::string_view name;                    // in records, preferences and the page
    std::string_view program;                 // looked up on PATH
    std::array<std::string_view, 2> aliases;  // also read as this kind ("" = none)
    std::string_view default_args;            // used while no extra arguments are saved
    std::string_view skills_folder;
    // Resumes the folder's last conversation; empty when the kind cannot resume.
    std::string_view resume_flag;
    // Takes its first instruction on its command line; the others have it typed in.
    bool instruction_on_command_line;
    // Its options change between versions: default options its --help does not list are left out.
    bool checks_default_options;
    OneShotStyle one_shot;
    // Written into its worktree with the worktree's notice and kept out of git ("" = none).
    std::array<std::string_view, 2> instruction_files;
    // Its settings file in the worktree, also kept out of git ("" = none).
    std::string_view settings_file;
};

std::span<const KindTraits> agent_kinds();
const KindTraits& kind_traits(AgentType kind);
// Exact, case-sensitive: the kind's name, program or one of its aliases.
std::optional<AgentType> parse_agent_type(std::string_view text);
// Every kind's instruction and settings files, each once, in the table's order.
const std::vector<std::string_view>& all_isolation_files();

}  // namespace vorn
