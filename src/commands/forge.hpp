#pragma once
// Pull requests and issues: creating pull requests and their descriptions, following
// their state, listing and reading pull requests and issues, and opening either as a new
// Claude Code agent.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent.hpp"
#include "state/command.hpp"
#include "git_ops/forge/mod.hpp"
#include "worktree/claims.hpp"

namespace vorn::commands {

Task<CommandResult> create_pr(Context& ctx, Args a);
Task<CommandResult> create_workspace_pr(Context& ctx, Args a);
Task<CommandResult> generate_pr_description(Context& ctx, Args a);
Task<CommandResult> generate_workspace_pr_description(Context& ctx, Args a);
Task<CommandResult> refresh_pr_states(Context& ctx, Args a);
Task<CommandResult> open_pr(Context& ctx, Args a);
Task<CommandResult> open_issue(Context& ctx, Args a);
Task<CommandResult> list_prs(Context& ctx, Args a);
Task<CommandResult> list_issues(Context& ctx, Args a);
Task<CommandResult> get_issue_context(Context& ctx, Args a);

// The agent runtime's part of open_pr and open_issue. The agents module connects these;
// until it does, both commands answer kForgeAgentsUnavailable before touching anything.
struct ForgeAgentHooks {
    // create_agent_with_id with the kind ClaudeCode.
    std::function<std::shared_ptr<Agent>(const std::string& id, const std::string& name)> create_agent;
    // prepare_agent_worktree with no requested folder name, not resuming, the name kept.
    // The error is the text to answer (it has sent its own "agent-spawn-failed"). The new
    // folder's claim is answered so the caller can hold it until the agent is registered.
    std::function<Task<Result<std::shared_ptr<WorktreeClaim>, std::string>>(
        Context&, std::shared_ptr<Agent>, std::filesystem::path workspace, std::optional<WslPath> wsl,
        std::optional<std::string> base_ref)>
        prepare_worktree;
    // agent_extra_args_pref for ClaudeCode, then spawn_and_register_agent with an empty
    // prompt and no resume. The error is the text to answer.
    std::function<Task<Result<AgentInfo, std::string>>(Context&, std::shared_ptr<Agent>,
                                                       std::filesystem::path workspace)>
        spawn_and_register;

    bool complete() const { return create_agent && prepare_worktree && spawn_and_register; }
};
void set_forge_agent_hooks(ForgeAgentHooks hooks);
inline constexpr const char* kForgeAgentsUnavailable =
    "Opening pull requests and issues as agents is not available yet";

inline constexpr const char* kPrContextFile = ".vorn-pr-context.md";
inline constexpr const char* kIssueContextFile = ".vorn-issue-context.md";

// "42", " #42 ", "!42", "+42", or an address with /pull/N, /-/merge_requests/N or /pulls/N.
std::optional<std::uint32_t> parse_pr_number(std::string_view text);
// parse_pr_number, else an address with /issues/N.
std::optional<std::uint32_t> parse_issue_number(std::string_view text);
// "workspace-" and the path with every "\", "/" and ":" turned into "-".
std::string workspace_event_id(std::string_view workspace_path);

std::string pr_context_markdown(std::uint32_t number, const std::string& title, const std::string& head_branch,
                                const std::string& base_branch, const PrContext& ctx);
std::string issue_context_markdown(std::uint32_t number, const std::string& title, const IssueContext& ctx);
std::optional<std::string> pr_first_instruction(const std::optional<std::string>& instruction);
std::string issue_first_instruction(const std::optional<std::string>& instruction);

// Writes the file whole without following a link at its name.
AppResult<Unit> write_context_file(const std::filesystem::path& file, const std::string& content);
// Adds the name as a line of the repository's exclude list (creating info/exclude when it
// is missing). `git_common_dir` is the repository's common git folder.
AppResult<Unit> add_to_exclude(const std::filesystem::path& git_common_dir, const std::string& name);

}  // namespace vorn::commands
