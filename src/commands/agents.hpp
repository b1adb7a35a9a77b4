#pragma once
// Starting, listing, typing into, stopping and removing agents, and preparing their worktrees.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agent/agent.hpp"
#include "state/context.hpp"
#include "state/command.hpp"
#include "worktree/claims.hpp"

namespace vorn::commands {

Task<CommandResult> spawn_agent(Context& ctx, Args a);
Task<CommandResult> reserve_agent_name(Context& ctx, Args a);
Task<CommandResult> get_available_agent_types(Context& ctx, Args a);
CommandResult get_default_extra_args(Context& ctx, const Args& a);
Task<CommandResult> write_pty(Context& ctx, Args a);
// write_pty done on the caller's thread when the agent's terminal takes the bytes at once, so
// that a keystroke does not wait for a worker; empty when write_pty must run.
std::optional<CommandResult> write_pty_now(Context& ctx, const Args& a);
Task<CommandResult> resize_pty(Context& ctx, Args a);
Task<CommandResult> get_agents(Context& ctx, Args a);
Task<CommandResult> send_message(Context& ctx, Args a);
Task<CommandResult> stop_agent(Context& ctx, Args a);
Task<CommandResult> remove_agent(Context& ctx, Args a);
Task<CommandResult> shutdown_agents(Context& ctx, Args a);

// Gives the agent its worktree (reused when resuming), links, setup hook and isolation files.
// The error is "Worktree creation failed: {}" (after "agent-spawn-failed" was sent). A new
// worktree's claim goes to `hold` when given: orphan cleanup leaves the folder alone until
// the caller drops it after registering the agent. With `hide_later` the isolation files are
// written but hiding them from git is left to the caller (their paths are put there).
Task<Result<Unit, std::string>> prepare_agent_worktree(Context& ctx, Agent& agent, std::filesystem::path workspace,
                                                       std::optional<WslPath> wsl,
                                                       std::optional<std::string> requested_name,
                                                       std::optional<std::string> start_point, bool resume,
                                                       bool keep_name, std::shared_ptr<WorktreeClaim>* hold = nullptr,
                                                       std::vector<std::string>* hide_later = nullptr);

// Starts the agent's program and puts the agent into the list (replacing one with its id).
// The error is the start error's display text (after "agent-spawn-failed" was sent).
Task<Result<AgentInfo, std::string>> spawn_and_register_agent(Context& ctx, std::shared_ptr<Agent> agent,
                                                              std::optional<std::filesystem::path> workspace,
                                                              std::string prompt, std::optional<std::string> extra_args,
                                                              bool resume);

// Writes the started agent into the saved session before its start is reported; a failure
// is logged (the agent runs all the same, and the page's next save tries again).
Task<void> save_spawned_agent(Context& ctx, const Agent& agent);

// What a removed agent leaves to clean up.
struct AgentLeftovers {
    std::string id;
    std::optional<std::filesystem::path> worktree_path;
    std::optional<std::filesystem::path> workspace_path;
    std::optional<std::string> worktree_branch;
    std::optional<std::string> pr_url;
    // The record as it was when the program was stopped.
    AgentInfo info{};
};
// Deletes the agent's folder, worktree and branches, but only what this program made: a
// free agent's <temp>/vorn-free-<uuid>, a worktree under .worktrees/vorn/, and the branch
// vorn/<id> when it is not the workspace's current or default branch. Answers what of that
// could not be deleted, a sentence each saying what is left and why (empty: all gone).
Task<std::vector<std::string>> clean_up_agent(Context& ctx, AgentLeftovers left, bool log_failures);

// The temporary folder of a free agent.
std::filesystem::path free_agent_folder(const std::string& id);
bool is_uuid(std::string_view text);
// Ids become folder and branch names: 1 to 128 of letters, digits, "-" and "_", not
// starting with "-".
bool is_safe_id(std::string_view text);
// The error text for a caller's id that is not safe; none when it is (or when there is none).
std::optional<std::string> unsafe_id_error(const std::optional<std::string>& id);

// Connects agent creation to the forge, conflict-resolver and TODO-promotion commands.
void connect_agent_services();

}  // namespace vorn::commands
