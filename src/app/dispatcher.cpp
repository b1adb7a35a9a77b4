/*
 * Maps each command name to its argument keys and its body in one static table, and runs a request
 * against that table. The dispatcher looks up the row, binds the JSON arguments to the keys
 * declared there, then takes the fast body, the inline body or the task, in that order of
 * preference. Fast and inline bodies answer before the call returns; a task answers later through
 * the responder moved into it. An unknown name gets no answer here, only a false return. A new
 * command needs just its row, made with the helper that fits its kind of body.
 */
#include "app/dispatcher.hpp"

#include <fmt/format.h>

#include "commands/attention.hpp"
#include "error/app_error.hpp"
#include "commands/agent_output.hpp"
#include "commands/agents.hpp"
#include "commands/asset_errors.hpp"
#include "commands/asset_links.hpp"
#include "commands/branches.hpp"
#include "commands/commands.hpp"
#include "commands/crash_guard.hpp"
#include "commands/desktop.hpp"
#include "commands/diff.hpp"
#include "commands/files.hpp"
#include "commands/forge.hpp"
#include "commands/git_actions.hpp"
#include "commands/gstack.hpp"
#include "commands/messages.hpp"
#include "commands/metrics.hpp"
#include "commands/orphans.hpp"
#include "commands/run_panel.hpp"
#include "commands/session_chains.hpp"
#include "commands/shell.hpp"
#include "commands/title.hpp"
#include "commands/todos.hpp"
#include "commands/git_repo.hpp"
#include "commands/worktree.hpp"
#include "commands/linux_updater.hpp"

namespace vorn {
namespace {

namespace c = commands;

// The braces fill CommandEntry by position: name, keys, task, inline_fn, fast. The two null slots
// make the dispatcher pass over its fast and inline branches and start the body as a coroutine, so
// this is the form for a body that has to wait.
constexpr CommandEntry task(std::string_view name, Keys keys, TaskCommand body) {
    return {name, keys, body, nullptr, nullptr};
}
// The body runs on the thread that called the dispatcher and holds it up until it returns, so only
// short work that needs no waiting belongs here. The task slot stays null, which is why the inline
// branch has to return before the spawn.
constexpr CommandEntry inline_command(std::string_view name, Keys keys, InlineCommand body) {
    return {name, keys, nullptr, body, nullptr};
}
// Takes two bodies for the same command. When the first one returns empty, the second receives the
// same complete arguments, so the first must decide that before it has done part of the work, or
// that part would be done twice. In the write_pty row, write_pty_now is asked first and write_pty
// runs only if it declines.
constexpr CommandEntry fast(std::string_view name, Keys keys, FastCommand first, TaskCommand body) {
    return {name, keys, body, nullptr, first};
}

// Every command: its name, the argument keys it reads and its body, in the order in which
// names are compared.
const CommandEntry kTable[] = {
    task("spawn_agent",
         Keys{"workspace", "instruction", "name", "agentType", "resume", "agentId", "spawnFlags", "extraArgsRaw",
              "worktreePath", "reservedAnimal", "cols", "rows"},
         c::spawn_agent),
    task("set_selected_agent", Keys{"agentId"}, c::set_selected_agent),
    task("get_agent_tail", Keys{"agentId"}, c::get_agent_tail),
    task("get_agent_buffer_stats", Keys{"agentId"}, c::get_agent_buffer_stats),
    task("get_process_metrics", Keys{}, c::get_process_metrics),
    task("reserve_agent_name", Keys{"workspace"}, c::reserve_agent_name),
    task("open_pr", Keys{"prUrlOrNumber", "workspace", "agentId", "instruction", "cols", "rows"}, c::open_pr),
    task("send_message", Keys{"agentId", "message"}, c::send_message),
    task("stop_agent", Keys{"agentId"}, c::stop_agent),
    task("get_agents", Keys{}, c::get_agents),
    task("get_diff", Keys{"agentId"}, c::get_diff),
    task("get_branch_diff", Keys{"agentId"}, c::get_branch_diff),
    task("get_unified_diff", Keys{}, c::get_unified_diff),
    task("get_file_diff", Keys{"agentId", "filePath"}, c::get_file_diff),
    task("list_worktree_files", Keys{"agentId", "showHidden"}, c::list_worktree_files),
    task("list_workspace_files", Keys{"workspacePath", "showHidden"}, c::list_workspace_files),
    task("read_file", Keys{"agentId", "relPath"}, c::read_file),
    task("read_workspace_file", Keys{"workspacePath", "relPath"}, c::read_workspace_file),
    task("reveal_in_os", Keys{"agentId", "relPath"}, c::reveal_in_os),
    task("reveal_workspace_in_os", Keys{"workspacePath", "relPath"}, c::reveal_workspace_in_os),
    task("define_chain",
         Keys{"predecessorId", "successorWorkspace", "successorInstruction", "successorName", "successorAgentType"},
         c::define_chain),
    task("get_chains", Keys{}, c::get_chains),
    task("restore_session", Keys{}, c::restore_session),
    task("persist_session",
         Keys{"titles", "buffers", "extraAgents", "workspaceOrder", "lastActivityAt", "userInputHistory",
              "taskStartedAt"},
         c::persist_session),
    task("clear_session", Keys{}, c::clear_session),
    task("exit_app", Keys{}, c::exit_app),
    task("get_preferences", Keys{}, c::get_preferences),
    task("save_preferences", Keys{"preferences"}, c::save_preferences),
    inline_command("validate_extra_args", Keys{"input"}, c::validate_extra_args),
    inline_command("get_default_extra_args", Keys{"agentType"}, c::get_default_extra_args),
    task("match_asset_errors", Keys{"stderr", "worktreePath", "sourcePath"}, c::match_asset_errors),
    task("install_asset_link", Keys{"worktreePath", "sourcePath", "sourceRel", "isDir"}, c::install_asset_link),
    task("describe_asset_hook", Keys{"sourcePath"}, c::describe_asset_hook),
    task("lookup_hook_consent", Keys{"sourcePath", "relPath", "hash"}, c::lookup_hook_consent),
    task("save_hook_consent", Keys{"sourcePath", "relPath", "hash", "decision"}, c::save_hook_consent),
    task("execute_asset_hook", Keys{"sourcePath", "worktreePath"}, c::execute_asset_hook),
    task("get_tracked_symlinks", Keys{"worktreePath"}, c::get_tracked_symlinks),
    task("start_write_watcher", Keys{"key", "worktreePath"}, c::start_write_watcher),
    task("stop_write_watcher", Keys{"key"}, c::stop_write_watcher),
    task("convert_link_to_copy", Keys{"worktreePath", "relPath"}, c::convert_link_to_copy),
    task("get_layouts", Keys{}, c::get_layouts),
    task("save_layouts", Keys{"layouts"}, c::save_layouts),
    fast("write_pty", Keys{"agentId", "data"}, c::write_pty_now, c::write_pty),
    task("resize_pty", Keys{"agentId", "cols", "rows"}, c::resize_pty),
    task("remove_agent", Keys{"agentId"}, c::remove_agent),
    task("shutdown_agents", Keys{"preserveWorktrees"}, c::shutdown_agents),
    task("cleanup_orphan_worktrees", Keys{"workspacePaths", "activeAgentIds", "activeWorktreePaths"},
         c::cleanup_orphan_worktrees),
    task("cleanup_single_orphan_worktree", Keys{"workspacePath", "worktreePath"}, c::cleanup_single_orphan_worktree),
    task("infer_title", Keys{"agentId", "message"}, c::infer_title),
    task("generate_commit_message", Keys{"agentId", "files"}, c::generate_commit_message),
    task("generate_merge_message", Keys{"agentId"}, c::generate_merge_message),
    task("get_merge_message", Keys{"agentId"}, c::get_merge_message),
    task("generate_pr_description", Keys{"agentId"}, c::generate_pr_description),
    inline_command("save_clipboard_image", Keys{"data"}, c::save_clipboard_image),
    inline_command("cleanup_temp_files", Keys{"paths"}, c::cleanup_temp_files),
    task("spawn_shell", Keys{"cwd"}, c::spawn_shell),
    fast("write_shell", Keys{"shellId", "data"}, c::write_shell_now, c::write_shell),
    task("resize_shell", Keys{"shellId", "cols", "rows"}, c::resize_shell),
    task("kill_shell", Keys{"shellId"}, c::kill_shell),
    task("detect_project", Keys{"worktreePath"}, c::detect_project),
    task("check_port", Keys{"port"}, c::check_port),
    task("get_available_agent_types", Keys{}, c::get_available_agent_types),
    task("commit_changes", Keys{"agentId", "message", "files"}, c::commit_changes),
    task("cherry_pick_files", Keys{"agentId", "files", "message"}, c::cherry_pick_files),
    task("merge_agent", Keys{"agentId", "strategy", "message"}, c::merge_agent),
    task("abort_merge", Keys{"agentId"}, c::abort_merge),
    task("undo_last_commit", Keys{"agentId", "expectedHash"}, c::undo_last_commit),
    task("undo_last_merge", Keys{"agentId"}, c::undo_last_merge),
    task("push_branch", Keys{"workspacePath", "branch", "remote"}, c::push_branch),
    task("get_branch_status", Keys{"workspacePath"}, c::get_branch_status),
    task("create_pr", Keys{"agentId", "title", "body"}, c::create_pr),
    task("merge_all_safe", Keys{}, c::merge_all_safe),
    task("resolve_conflicts_with_agent", Keys{"agentId", "cols", "rows"}, c::resolve_conflicts_with_agent),
    task("reset_git_status", Keys{"agentId"}, c::reset_git_status),
    task("pull_branch", Keys{"workspacePath"}, c::pull_branch),
    task("abort_pull", Keys{"workspacePath"}, c::abort_pull),
    task("create_workspace_pr", Keys{"workspacePath", "targetBranch", "title", "body"}, c::create_workspace_pr),
    task("list_branches", Keys{"workspacePath"}, c::list_branches),
    task("generate_workspace_pr_description", Keys{"workspacePath", "targetBranch", "agentType"},
         c::generate_workspace_pr_description),
    task("resolve_pull_conflicts", Keys{"workspacePath", "cols", "rows"}, c::resolve_pull_conflicts),
    task("get_default_branch", Keys{"workspacePath"}, c::get_default_branch),
    task("get_workspace_branch_diff", Keys{"workspacePath", "targetBranch"}, c::get_workspace_branch_diff),
    task("get_workspace_branch_file_diff", Keys{"workspacePath", "filePath", "targetBranch"},
         c::get_workspace_branch_file_diff),
    task("get_branch_commits", Keys{"workspacePath", "targetBranch"}, c::get_branch_commits),
    task("get_commit_files", Keys{"workspacePath", "commitHash"}, c::get_commit_files),
    task("get_commit_file_diff", Keys{"workspacePath", "commitHash", "filePath"}, c::get_commit_file_diff),
    task("resolve_gstack_slug", Keys{"workspace"}, c::resolve_gstack_slug),
    task("read_gstack_reviews", Keys{"slug", "branch"}, c::read_gstack_reviews),
    task("read_gstack_timeline", Keys{"slug", "branch"}, c::read_gstack_timeline),
    task("check_gstack_installed", Keys{}, c::check_gstack_installed),
    task("get_linux_install_type", Keys{}, c::get_linux_install_type),
    task("download_linux_package", Keys{"manifestKey", "format", "version"}, c::download_linux_package),
    task("install_linux_package", Keys{"cachedPath"}, c::install_linux_package),
    task("check_git_repo", Keys{"path"}, c::check_git_repo),
    task("init_git_repo", Keys{"path"}, c::init_git_repo),
    task("backup_current_version", Keys{}, c::backup_current_version),
    task("get_rollback_info", Keys{}, c::get_rollback_info),
    task("refresh_pr_states", Keys{}, c::refresh_pr_states),
    task("list_prs", Keys{"workspace"}, c::list_prs),
    task("list_issues", Keys{"workspace"}, c::list_issues),
    task("get_issue_context", Keys{"workspace", "number"}, c::get_issue_context),
    task("open_issue", Keys{"issueNumberOrUrl", "workspace", "agentId", "instruction", "cols", "rows"}, c::open_issue),
    task("list_todos", Keys{"workspace", "force", "details"}, c::list_todos),
    task("create_todo", Keys{"workspace", "draft", "agentId"}, c::create_todo),
    task("resolve_todo", Keys{"workspace", "id", "title", "agentId"}, c::resolve_todo),
    task("promote_todo_to_issue", Keys{"workspace", "id", "title"}, c::promote_todo_to_issue),
    task("list_inline_todos", Keys{"workspace", "force"}, c::list_inline_todos),
    inline_command("set_attention_state", Keys{"total", "ready"}, set_attention_state),
    inline_command("flash_window", Keys{}, flash_window),
};

// The arguments and the responder are taken by value so that they live in the coroutine's frame
// after the dispatcher has returned and its request is gone. The context is a reference and must
// outlive the task; the core ensures this by shutting the runtime down before its members are
// destroyed.
Task<void> run_task(Context& ctx, TaskCommand fn, Args args, Responder respond) {
    CommandResult r = co_await fn(ctx, std::move(args));
    // Reached after the body has completed, usually long after the dispatcher returned and on
    // another thread than its caller's, so a responder must tolerate both.
    respond(std::move(r));
}

}  // namespace

// The span points into the static table and owns nothing; it stays valid for the rest of the
// program.
std::span<const CommandEntry> command_table() { return kTable; }

// Finds the row as the dispatcher does but runs nothing, so a command body can be called directly
// with arguments bound in the same way.
Args command_args(std::string_view name, Json args) {
    for (const CommandEntry& e : kTable)
        if (e.name == name) return Args(e.name, std::move(args), e.keys.names());
    // For a name without a row there are no declared keys to pass on. The JSON is still intact at
    // this point, since the loop moves it only in the statement that returns.
    return Args(name, std::move(args));
}

// Only builds the text; sending it is left to the caller. The name is whatever the request
// carried, so it goes through clip_text first.
std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", clip_text(name)); }

// True means that the command was found, not that it succeeded or has finished: get_agents returns
// true while its task may not have begun, whereas validate_extra_args has already answered by
// then. Failures travel in the result given to the responder.
bool Dispatcher::invoke(Request req) {
    // The first matching row wins, so a second row with the same name would never be reached.
    for (const CommandEntry& e : kTable) {
        // Byte-exact: same length and same bytes.
        if (e.name != req.cmd) continue;
        // Uses the name from the table, a literal that lasts for the whole program, rather than
        // the request's string, which is destroyed when this call returns while a task may still
        // be running.
        Args args(e.name, std::move(req.args), e.keys.names());
        if (e.fast) {
            // This tests whether there is a result, not whether it is a success: an error from the
            // fast body is also a final answer and does not fall through to the task. The
            // arguments are passed as const, so they are still whole for the task if the result is
            // empty.
            if (auto r = e.fast(ctx_, args)) {
                req.respond(std::move(*r));
                return true;
            }
        }
        if (e.inline_fn) {
            // The responder runs inside this call, so the caller must not hold a lock that its
            // responder also takes.
            req.respond(e.inline_fn(ctx_, args));
            return true;
        }
        // Rows without a task have returned above, so the pointer is set here. Arguments and
        // responder are moved into the coroutine, and the request must not be used after this.
        spawn_detached(ctx_.runtime.executor(), run_task(ctx_, e.task, std::move(args), std::move(req.respond)));
        return true;
    }
    // The responder is destroyed uncalled together with the request, so a caller that wants to
    // report the unknown name needs its own copy of it.
    return false;
}

}  // namespace vorn
