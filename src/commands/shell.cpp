/*
 * Starts shell terminals and passes input, size changes and kills to them by shell id. Sessions
 * live in the shared map ctx.state.shells, and its lock guards each lookup. Input has two paths:
 * write_shell_now tries to finish without suspending, and write_shell can wait for the lock and
 * for room in the queue.
 */
#include "commands/shell.hpp"

#include <fmt/format.h>

#include "agent/shell.hpp"
#include "base/args.hpp"
#include "commands/commands.hpp"

namespace vorn::commands {

namespace {
std::string not_found(const std::string& id) { return fmt::format("Shell not found: {}", id); }
}  // namespace

Task<CommandResult> spawn_shell(Context& ctx, Args a) {
    CO_TRY(std::optional<std::string> cwd, (a.opt<std::string>("cwd")));
    const AgentServices services = agent_services(ctx);
    auto id = co_await spawn_shell_session(services, ctx.state.shells, std::move(cwd));
    if (!id) co_return boundary(id.error());
    co_return Json{{"shell_id", *id}};
}

Task<CommandResult> write_shell(Context& ctx, Args a) {
    CO_TRY(std::string id, a.get<std::string>("shellId"));
    CO_TRY(std::vector<std::uint8_t> data, a.get<std::vector<std::uint8_t>>("data"));
    InputSender tx;
    {
        auto shells = co_await ctx.state.shells.lock();
        auto it = shells->find(id);
        if (it == shells->end()) co_return err_text(not_found(id));
        // Copies the sender, so the input can still be sent once the lock is released and the
        // iterator may no longer be valid.
        tx = it->second->pty.input_tx;
    }
    std::string bytes(data.begin(), data.end());
    // Not under the map's lock: a shell that stops reading fills its queue, and the wait for
    // room must not block killing it or any other shell. A kill meanwhile closes the queue.
    auto sent = co_await send_input(std::move(tx), std::move(bytes));
    if (!sent) co_return boundary(sent.error());
    co_return Json(nullptr);
}

// Returns nullopt when it cannot settle the write at once: bad arguments, a busy lock, an unknown
// shell, or write_input_now giving no result. The arguments are only read, so the caller can pass
// them on to write_shell, which also words the errors.
std::optional<CommandResult> write_shell_now(Context& ctx, const Args& a) {
    auto id = a.get<std::string>("shellId");
    auto data = a.get<std::vector<std::uint8_t>>("data");
    if (!id.ok() || !data.ok()) return std::nullopt;
    InputSender tx;
    {
        auto shells = ctx.state.shells.try_lock();
        if (!shells) return std::nullopt;
        auto it = (*shells)->find(*id);
        if (it == (*shells)->end()) return std::nullopt;
        tx = it->second->pty.input_tx;
    }
    const std::string bytes(data->begin(), data->end());
    auto sent = write_input_now(tx, bytes);
    if (!sent) return std::nullopt;
    // A send that was tried and failed is a final answer, unlike the nullopt cases above.
    if (!sent->ok()) return CommandResult(boundary(sent->error()));
    return CommandResult(Json(nullptr));
}

Task<CommandResult> resize_shell(Context& ctx, Args a) {
    CO_TRY(std::string id, a.get<std::string>("shellId"));
    CO_TRY(std::uint16_t cols, a.get<std::uint16_t>("cols"));
    CO_TRY(std::uint16_t rows, a.get<std::uint16_t>("rows"));
    auto shells = co_await ctx.state.shells.lock();
    auto it = shells->find(id);
    if (it == shells->end()) co_return err_text(not_found(id));
    auto resized = it->second->pty.resize(cols, rows);
    if (!resized) co_return boundary(resized.error());
    co_return Json(nullptr);
}

Task<CommandResult> kill_shell(Context& ctx, Args a) {
    CO_TRY(std::string id, (a.get<std::string>("shellId")));
    auto shells = co_await ctx.state.shells.lock();
    // Taken out of the map before the kill, so the id is unknown from here on even if the kill
    // reports an error.
    auto node = shells->extract(id);
    if (node.empty()) co_return err_text(not_found(id));
    auto session = std::move(node.mapped());
    auto killed = co_await kill_run_process(ctx.runtime, *session);
    // The session is released before the result is examined, so both outcomes drop it.
    session.reset();
    if (!killed) co_return boundary(killed.error());
    co_return Json(nullptr);
}

}  // namespace vorn::commands
