/*
 * Copies the running installation into the crash guard's folder and hands a recorded rollback to
 * the caller. Both commands find that folder through the same helper and turn a failure into
 * display text.
 */
#include "commands/crash_guard.hpp"

#include "commands/commands.hpp"
#include "guard/crash_guard.hpp"

namespace vorn::commands {

Task<CommandResult> backup_current_version(Context& ctx, Args) {
    // Copies the whole installation: on the blocking pool.
    auto job = []() -> AppResult<Unit> {
        TRY(auto dir, crash_guard_dir());
        TRY(auto inst, current_installation());
        return backup_installation(dir, inst);
    };
    auto done = co_await run_blocking(ctx.runtime.blocking(), std::move(job));
    if (!done.ok()) co_return boundary(done.error());
    co_return Json(nullptr);
}

Task<CommandResult> get_rollback_info(Context&, Args) {
    auto dir = crash_guard_dir();
    if (!dir.ok()) co_return boundary(dir.error());
    auto info = take_rollback_info(*dir);
    if (!info.ok()) co_return boundary(info.error());
    // Two layers: a failed read has already returned above, while an empty optional means no
    // rollback to report and answers null.
    if (!*info) co_return Json(nullptr);
    co_return rollback_info_json(**info);
}

}  // namespace vorn::commands
