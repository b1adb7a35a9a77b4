#pragma once
// Acting on an agent's work: commit, cherry-pick, merge (one or all), undo, push and pull,
// and the agents that resolve conflicts.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "state/command.hpp"

namespace vorn::commands {

Task<CommandResult> commit_changes(Context& ctx, Args a);
Task<CommandResult> cherry_pick_files(Context& ctx, Args a);
Task<CommandResult> undo_last_commit(Context& ctx, Args a);
Task<CommandResult> reset_git_status(Context& ctx, Args a);
Task<CommandResult> merge_agent(Context& ctx, Args a);
Task<CommandResult> abort_merge(Context& ctx, Args a);
Task<CommandResult> undo_last_merge(Context& ctx, Args a);
Task<CommandResult> resolve_conflicts_with_agent(Context& ctx, Args a);
Task<CommandResult> merge_all_safe(Context& ctx, Args a);
Task<CommandResult> push_branch(Context& ctx, Args a);
Task<CommandResult> pull_branch(Context& ctx, Args a);
Task<CommandResult> abort_pull(Context& ctx, Args a);
Task<CommandResult> resolve_pull_conflicts(Context& ctx, Args a);

// What the commands copy out of an agent under the agent-list lock.
struct AgentCopy {
    std::string id;
    std::string name;
    std::string kind;
    std::optional<std::filesystem::path> workspace;
    std::optional<std::filesystem::path> worktree;
    std::optional<std::string> source_branch;
    std::optional<std::string> worktree_branch;
    std::optional<std::string> pre_merge_hash;
};

Task<std::optional<AgentCopy>> copy_agent(Context& ctx, std::string id);

// Settles the merges the journals of the records' workspaces name (finished, rolled back or
// still stopped) and sets those agents' git fields from the repository. For saved records
// read at start; each workspace is visited once under its lock.
Task<void> settle_saved_merges(Context& ctx, std::vector<AgentInfo*> records);

// Sets an agent's git fields from what its repository shows (see settle_saved_merges): for an
// agent started again in its own worktree, whose remembered record may be older.
Task<void> git_status_from_repository(Context& ctx, Agent& agent);
// The agent's git status read again from its repository (running or stopped): commits made
// or taken back in its terminal, its merge completed, ended, reset or amended by hand, a
// stopped merge settled. Changes are announced. `locked`: the caller holds the workspace's
// write lock.
Task<void> recheck_git_status(Context& ctx, const std::string& id, bool locked = false);
// The same for every running agent, in the list's order.
Task<void> recheck_all_git_status(Context& ctx);

// Emits "git-status-changed" with the agent's whole record.
void emit_git_status(Context& ctx, const Agent& agent);

// Conflict-resolving agents. The agents module connects the part that creates and starts
// an agent; until it does, the two resolver commands answer an error.
struct ResolverLaunch {
    AgentType kind = AgentType::ClaudeCode;
    std::string name;
    std::filesystem::path workspace;
    std::optional<std::uint16_t> cols;
    std::optional<std::uint16_t> rows;
};
// Must create the agent of `kind` named `name` with a fresh id, set its worktree path to
// the workspace, its terminal size when both numbers are given, its kind's stored extra
// arguments, and start and register it (spawn_and_register_agent, without a workspace
// path). Answers the new agent's record or the error text.
using ResolverSpawner = std::function<Task<Result<AgentInfo, std::string>>(Context&, ResolverLaunch)>;
void set_conflict_resolver_spawner(ResolverSpawner spawner);

inline constexpr const char* kResolverUnavailable = "Conflict-resolving agents are not available yet";

// Starts the agent through the spawner, then hands it the instruction at once.
Task<Result<AgentInfo, std::string>> start_conflict_resolver(Context& ctx, ResolverLaunch launch,
                                                             std::string instruction);

// The kind for the pull's resolver: the preferred one when its program is on PATH, else the
// first other available kind (ClaudeCode, Codex, KimiCode), else Codex for a preferred
// ClaudeCode and ClaudeCode otherwise.
AgentType choose_resolver_kind(AgentType preferred, const std::function<bool(AgentType)>& available);
// The paths in AA, AU, DU, UA, UD or UU state of a short status, in git's order.
std::vector<std::string> pull_conflict_paths(const std::string& porcelain);
std::string pull_conflict_instruction(const std::vector<std::string>& paths);
std::string merge_conflict_instruction(const std::string& worktree_branch, const std::string& source_branch);

}  // namespace vorn::commands
