// Connects the commands that start agents or forge issues from other modules to the agent
// runtime and the forge clients.
#include "agent/kinds.hpp"
#include "commands/agents.hpp"
#include "commands/forge.hpp"
#include "commands/git_actions.hpp"
#include "git_ops/forge/mod.hpp"
#include "todos/promote.hpp"

namespace vorn::commands {

namespace fs = std::filesystem;

namespace {

Task<Result<AgentInfo, std::string>> spawn_resolver(Context& ctx, ResolverLaunch launch) {
    auto agent = create_agent(launch.kind, launch.name);
    // A resolver works directly in the user's repository: no workspace path, so removal never
    // treats that folder as a worktree of its own.
    agent->set_worktree_path(launch.workspace);
    // A size counts only when both numbers are given, and it has to be set before the spawn below.
    if (launch.cols && launch.rows) agent->set_pty_size(*launch.cols, *launch.rows);
    // No workspace is passed on. The empty prompt means no first instruction, and the final false
    // says this is not a resume.
    co_return co_await spawn_and_register_agent(ctx, agent, std::nullopt, "", agent_extra_args_pref(launch.kind),
                                                false);
}

Task<Result<std::shared_ptr<WorktreeClaim>, std::string>> prepare_forge_worktree(Context& ctx,
                                                                                 std::shared_ptr<Agent> agent,
                                                                                 fs::path workspace,
                                                                                 std::optional<WslPath> wsl,
                                                                                 std::optional<std::string> base_ref) {
    // Filled through the pointer below, and left null when an existing worktree is reused. The
    // caller has to hold it for as long as the new folder should stay claimed. The `true` before
    // it is keep_name: the name the agent was created with is not replaced by one made from the
    // folder.
    std::shared_ptr<WorktreeClaim> claim;
    auto prepared = co_await prepare_agent_worktree(ctx, *agent, std::move(workspace), std::move(wsl), std::nullopt,
                                                    std::move(base_ref), false, true, &claim);
    if (!prepared.ok()) co_return Err{prepared.error()};
    co_return claim;
}

Task<Result<AgentInfo, std::string>> spawn_forge_agent(Context& ctx, std::shared_ptr<Agent> agent, fs::path workspace) {
    co_return co_await spawn_and_register_agent(ctx, std::move(agent), std::move(workspace), "",
                                                agent_extra_args_pref(AgentType::ClaudeCode), false);
}

Task<IssueCreateOutcome> create_forge_issue(Runtime& rt, std::string workspace, std::string title, std::string body) {
    auto forge = co_await detect_forge(rt, workspace);
    if (!forge) co_return NoForgeDetected{};
    Forge* f = forge.get();
    // The job owns its strings but only borrows the forge. That holds because `forge` lives in
    // this coroutine's frame, which waits below until the job has finished.
    auto job = [f, workspace, title = std::move(title), body = std::move(body)] {
        return f->create_issue(workspace, title, body);
    };
    auto created = co_await run_blocking(rt.blocking(), std::move(job));
    if (!created.ok()) co_return created.error();
    co_return CreatedIssueRef{created->url, created->number};
}

}  // namespace

void connect_agent_services() {
    set_conflict_resolver_spawner(spawn_resolver);
    ForgeAgentHooks hooks;
    // Forge agents are created as ClaudeCode, the same kind whose extra arguments
    // spawn_forge_agent looks up; change both together.
    hooks.create_agent = [](const std::string& id, const std::string& name) {
        return create_agent_with_id(AgentType::ClaudeCode, id, name);
    };
    hooks.prepare_worktree = prepare_forge_worktree;
    hooks.spawn_and_register = spawn_forge_agent;
    set_forge_agent_hooks(std::move(hooks));
    set_issue_creator(create_forge_issue);
}

}  // namespace vorn::commands
