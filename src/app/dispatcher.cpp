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

constexpr CommandEntry T(std::string_view name, TaskCommand fn = nullptr) { return {name, fn, nullptr}; }
constexpr CommandEntry I(std::string_view name, InlineCommand fn = nullptr) { return {name, nullptr, fn}; }
constexpr CommandEntry F(std::string_view name, FastCommand fast, TaskCommand fn) { return {name, fn, nullptr, fast}; }

// The command names in the order in which they are compared.
const std::array<CommandEntry, kCommandCount> kTable = {
    T("spawn_agent", c::spawn_agent),
    T("set_selected_agent", c::set_selected_agent),
    T("get_agent_tail", c::get_agent_tail),
    T("get_agent_buffer_stats", c::get_agent_buffer_stats),
    T("get_process_metrics", c::get_process_metrics),
    T("reserve_agent_name", c::reserve_agent_name),
    T("open_pr", c::open_pr),
    T("send_message", c::send_message),
    T("stop_agent", c::stop_agent),
    T("get_agents", c::get_agents),
    T("get_diff", c::get_diff),
    T("get_branch_diff", c::get_branch_diff),
    T("get_unified_diff", c::get_unified_diff),
    T("get_file_diff", c::get_file_diff),
    T("list_worktree_files", c::list_worktree_files),
    T("list_workspace_files", c::list_workspace_files),
    T("read_file", c::read_file),
    T("read_workspace_file", c::read_workspace_file),
    T("reveal_in_os", c::reveal_in_os),
    T("reveal_workspace_in_os", c::reveal_workspace_in_os),
    T("define_chain", c::define_chain),
    T("get_chains", c::get_chains),
    T("restore_session", c::restore_session),
    T("persist_session", c::persist_session),
    T("clear_session", c::clear_session),
    T("exit_app", c::exit_app),
    T("get_preferences", c::get_preferences),
    T("save_preferences", c::save_preferences),
    I("validate_extra_args", c::validate_extra_args),
    I("get_default_extra_args", c::get_default_extra_args),
    T("match_asset_errors", c::match_asset_errors),
    T("install_asset_link", c::install_asset_link),
    T("describe_asset_hook", c::describe_asset_hook),
    T("lookup_hook_consent", c::lookup_hook_consent),
    T("save_hook_consent", c::save_hook_consent),
    T("execute_asset_hook", c::execute_asset_hook),
    T("get_tracked_symlinks", c::get_tracked_symlinks),
    T("start_write_watcher", c::start_write_watcher),
    T("stop_write_watcher", c::stop_write_watcher),
    T("convert_link_to_copy", c::convert_link_to_copy),
    T("get_layouts", c::get_layouts),
    T("save_layouts", c::save_layouts),
    F("write_pty", c::write_pty_now, c::write_pty),
    T("resize_pty", c::resize_pty),
    T("remove_agent", c::remove_agent),
    T("shutdown_agents", c::shutdown_agents),
    T("cleanup_orphan_worktrees", c::cleanup_orphan_worktrees),
    T("cleanup_single_orphan_worktree", c::cleanup_single_orphan_worktree),
    T("infer_title", c::infer_title),
    T("generate_commit_message", c::generate_commit_message),
    T("generate_merge_message", c::generate_merge_message),
    T("get_merge_message", c::get_merge_message),
    T("generate_pr_description", c::generate_pr_description),
    I("save_clipboard_image", c::save_clipboard_image),
    I("cleanup_temp_files", c::cleanup_temp_files),
    T("spawn_shell", c::spawn_shell),
    F("write_shell", c::write_shell_now, c::write_shell),
    T("resize_shell", c::resize_shell),
    T("kill_shell", c::kill_shell),
    T("detect_project", c::detect_project),
    T("check_port", c::check_port),
    T("get_available_agent_types", c::get_available_agent_types),
    T("commit_changes", c::commit_changes),
    T("cherry_pick_files", c::cherry_pick_files),
    T("merge_agent", c::merge_agent),
    T("abort_merge", c::abort_merge),
    T("undo_last_commit", c::undo_last_commit),
    T("undo_last_merge", c::undo_last_merge),
    T("push_branch", c::push_branch),
    T("get_branch_status", c::get_branch_status),
    T("create_pr", c::create_pr),
    T("merge_all_safe", c::merge_all_safe),
    T("resolve_conflicts_with_agent", c::resolve_conflicts_with_agent),
    T("reset_git_status", c::reset_git_status),
    T("pull_branch", c::pull_branch),
    T("abort_pull", c::abort_pull),
    T("create_workspace_pr", c::create_workspace_pr),
    T("list_branches", c::list_branches),
    T("generate_workspace_pr_description", c::generate_workspace_pr_description),
    T("resolve_pull_conflicts", c::resolve_pull_conflicts),
    T("get_default_branch", c::get_default_branch),
    T("get_workspace_branch_diff", c::get_workspace_branch_diff),
    T("get_workspace_branch_file_diff", c::get_workspace_branch_file_diff),
    T("get_branch_commits", c::get_branch_commits),
    T("get_commit_files", c::get_commit_files),
    T("get_commit_file_diff", c::get_commit_file_diff),
    T("resolve_gstack_slug", c::resolve_gstack_slug),
    T("read_gstack_reviews", c::read_gstack_reviews),
    T("read_gstack_timeline", c::read_gstack_timeline),
    T("check_gstack_installed", c::check_gstack_installed),
    T("get_linux_install_type", c::get_linux_install_type),
    T("download_linux_package", c::download_linux_package),
    T("install_linux_package", c::install_linux_package),
    T("check_git_repo", c::check_git_repo),
    T("init_git_repo", c::init_git_repo),
    T("backup_current_version", c::backup_current_version),
    T("get_rollback_info", c::get_rollback_info),
    T("refresh_pr_states", c::refresh_pr_states),
    T("list_prs", c::list_prs),
    T("list_issues", c::list_issues),
    T("get_issue_context", c::get_issue_context),
    T("open_issue", c::open_issue),
    T("list_todos", c::list_todos),
    T("create_todo", c::create_todo),
    T("resolve_todo", c::resolve_todo),
    T("promote_todo_to_issue", c::promote_todo_to_issue),
    T("list_inline_todos", c::list_inline_todos),
    I("set_attention_state", set_attention_state),
    I("flash_window", flash_window),
};

Task<void> run_task(Context& ctx, TaskCommand fn, Json args, Responder respond) {
    CommandResult r = co_await fn(ctx, std::move(args));
    respond(std::move(r));
}

}  // namespace

const std::array<CommandEntry, kCommandCount>& command_table() { return kTable; }

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", clip_text(name)); }

bool Dispatcher::invoke(Request req) {
    for (const CommandEntry& e : kTable) {
        // Byte-exact: same length and same bytes.
        if (e.name != req.cmd) continue;
        if (!e.built()) return false;
        if (e.fast) {
            if (auto r = e.fast(ctx_, req.args)) {
                req.respond(std::move(*r));
                return true;
            }
        }
        if (e.inline_fn) {
            req.respond(e.inline_fn(ctx_, req.args));
            return true;
        }
        spawn_detached(ctx_.runtime.executor(), run_task(ctx_, e.task, std::move(req.args), std::move(req.respond)));
        return true;
    }
    return false;
}

}  // namespace vorn
