/*
 * Keeps what differs between agent kinds in one constant table, so the code elsewhere can ask for
 * a trait instead of branching on the kind. Rows are reached by enum value or by a text that names
 * the kind, and the list of isolation files is derived from the same rows. The enum lookup relies
 * on row order, which is checked while compiling.
 */
#include "agent/kind_traits.hpp"

#include <algorithm>

namespace vorn {
namespace {

// A new kind needs its row at the position of its enum value. Alias and instruction file slots are
// fixed in number, and unused ones stay empty.
constexpr KindTraits kKinds[] = {
    {
        .kind = AgentType::ClaudeCode,
        .name = "ClaudeCode",
        .program = "claude",
        .aliases = {"claude_code", ""},
        .default_args = "--permission-mode acceptEdits --allowedTools Bash --allowedTools Skill --allowedTools "
                        "WebFetch --allowedTools WebSearch",
        .skills_folder = ".claude",
        .resume_flag = "--continue",
        .instruction_on_command_line = false,
        .checks_default_options = false,
        .one_shot = OneShotStyle::PrintFlag,
        .instruction_files = {".claude/CLAUDE.md", ""},
        .settings_file = ".claude/settings.local.json",
    },
    {
        .kind = AgentType::Codex,
        .name = "Codex",
        .program = "codex",
        .aliases = {"", ""},
        // Write access to the workspace with approval on request, inline drawing, and no shared
        // background server that would outlive the agent's stop.
        .default_args = "--sandbox workspace-write --ask-for-approval on-request --no-alt-screen --no-daemon",
        .skills_folder = ".codex",
        .resume_flag = "",
        .instruction_on_command_line = true,
        .checks_default_options = true,
        .one_shot = OneShotStyle::Exec,
        .instruction_files = {"AGENTS.md", ""},
        .settings_file = "",
    },
    {
        .kind = AgentType::KimiCode,
        .name = "KimiCode",
        .program = "kimi",
        .aliases = {"kimi_code", ""},
        .default_args = "",
        .skills_folder = ".kimi",
        .resume_flag = "-r",
        .instruction_on_command_line = false,
        .checks_default_options = false,
        .one_shot = OneShotStyle::PrintFlag,
        .instruction_files = {"AGENTS.md", "KIMI.md"},
        .settings_file = "",
    },
};

// The enum's values index the table.
constexpr bool table_in_enum_order() {
    for (std::size_t i = 0; i < std::size(kKinds); ++i)
        if (static_cast<std::size_t>(kKinds[i].kind) != i) return false;
    return true;
}
// A misplaced row stops the build; otherwise kind_traits would quietly hand out another kind's
// program and options.
static_assert(table_in_enum_order());

}  // namespace

std::span<const KindTraits> agent_kinds() { return kKinds; }

// A value beyond the table, such as 3 with three rows, gets the first row instead of reading past
// the end. The reference stays valid for the whole program run.
const KindTraits& kind_traits(AgentType kind) {
    const auto i = static_cast<std::size_t>(kind);
    return i < std::size(kKinds) ? kKinds[i] : kKinds[0];
}

// Matching is exact and case-sensitive: "ClaudeCode", "claude" and "claude_code" name the same
// kind, "Claude" names none. Empty text is refused first, since it would equal an unused alias
// slot.
std::optional<AgentType> parse_agent_type(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (const KindTraits& k : kKinds) {
        if (text == k.name || text == k.program) return k.kind;
        if (std::find(k.aliases.begin(), k.aliases.end(), text) != k.aliases.end()) return k.kind;
    }
    return std::nullopt;
}

// Built on the first call and then shared. Empty slots and repeats are skipped, so "AGENTS.md",
// listed by two kinds, appears once, and the order follows the table.
const std::vector<std::string_view>& all_isolation_files() {
    static const std::vector<std::string_view> files = [] {
        std::vector<std::string_view> out;
        const auto add = [&](std::string_view f) {
            if (!f.empty() && std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
        };
        for (const KindTraits& k : kKinds) {
            for (std::string_view f : k.instruction_files) add(f);
            add(k.settings_file);
        }
        return out;
    }();
    return files;
}

}  // namespace vorn
