/*
 * Command front for the links between a worktree and its source folder. Each command reads its
 * arguments, calls the vorn function that does the work, and turns a failure into error text.
 * Installing and converting run on the blocking pool, while listing and the watcher calls run
 * directly in the coroutine.
 */
#include "commands/asset_links.hpp"

#include "base/args.hpp"
#include "worktree/asset_install.hpp"
#include "worktree/write_watcher.hpp"

namespace vorn::commands {

namespace fs = std::filesystem;

Task<CommandResult> install_asset_link(Context& ctx, Args a) {
    CO_TRY(std::string worktree, a.get<std::string>("worktreePath"));
    CO_TRY(std::string source, a.get<std::string>("sourcePath"));
    CO_TRY(std::string rel, a.get<std::string>("sourceRel"));
    CO_TRY(bool is_dir, a.get<bool>("isDir"));
    // File copies can be large: off the command threads.
    auto job = [worktree = fs::path(worktree), source = fs::path(source), rel, is_dir] {
        return vorn::install_asset_link(worktree, source, rel, is_dir);
    };
    auto mode = co_await run_blocking(ctx.runtime.blocking(), std::move(job));
    if (!mode) co_return err_text(mode.error());
    // The answer names the link mode that was used, so the caller learns how the path was put in
    // place.
    co_return Json(std::string(link_mode_text(*mode)));
}

Task<CommandResult> get_tracked_symlinks(Context&, Args a) {
    CO_TRY(std::string worktree, (a.get<std::string>("worktreePath")));
    auto paths = tracked_symlink_paths(worktree);
    if (!paths) co_return err_text(paths.error());
    co_return Json(*paths);
}

Task<CommandResult> convert_link_to_copy(Context& ctx, Args a) {
    CO_TRY(std::string worktree, a.get<std::string>("worktreePath"));
    CO_TRY(std::string rel, a.get<std::string>("relPath"));
    auto job = [worktree = fs::path(worktree), rel] { return vorn::convert_link_to_copy(worktree, rel); };
    auto done = co_await run_blocking(ctx.runtime.blocking(), std::move(job));
    if (!done) co_return err_text(done.error());
    co_return Json(nullptr);
}

Task<CommandResult> start_write_watcher(Context& ctx, Args a) {
    CO_TRY(std::string key, a.get<std::string>("key"));
    CO_TRY(std::string worktree, a.get<std::string>("worktreePath"));
    // The key ties a watcher to its stop: stop_write_watcher gets only the key, not the worktree.
    auto started = vorn::start_write_watcher(ctx.emitter, key, worktree);
    if (!started) co_return err_text(started.error());
    co_return Json(nullptr);
}

Task<CommandResult> stop_write_watcher(Context&, Args a) {
    CO_TRY(std::string key, (a.get<std::string>("key")));
    vorn::stop_write_watcher(key);
    co_return Json(nullptr);
}

}  // namespace vorn::commands
