#include "todos/watcher.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>

#include "todos/store.hpp"

namespace vorn {
namespace fs = std::filesystem;

// Sends the cached list without reading the disk, and nothing when no entry exists.
void emit_todos_updated(Emitter& emitter, TodosState& state, const std::string& workspace) {
    const auto entry = todos_cache_get(state, workspace);
    if (!entry) return;
    Json payload = Json::object();
    payload["workspace_path"] = workspace;
    payload["items"] = to_json(entry->items);
    payload["unmanaged_lines"] = entry->unmanaged_lines;
    emitter.emit("todos-updated", payload);
}

Task<bool> todos_watch_tick(asio::thread_pool& pool, Emitter& emitter, TodosState& state, std::string workspace) {
    const auto before = todos_cache_get(state, workspace);
    // Taken before settling and reading, so a store during either makes this tick's result stale.
    const std::uint64_t seen = before ? before->generation : 0;
    // Named first: g++ 12 destroys a temporary in a co_await argument twice.
    auto settle = [ws = fs::path(workspace)] {
        settle_todos_late_appends(ws);
        return 0;
    };
    // Awaited before the read, so lines put back now are part of what this tick reads.
    co_await run_blocking(pool, std::move(settle));
    auto read = co_await read_todos_file(pool, fs::path(workspace));
    // Missing, outside the workspace, too large or unreadable: try again next time.
    if (!read.ok() || !read.value().exists) co_return false;
    TodosFile file = std::move(read).value();
    bool announce = false;
    todos_cache_update(state, workspace, [&](TodosCacheEntry& e) {
        // A store since the check began holds a newer list than this read may show.
        if (e.generation != seen) return;
        // Equal content needs no announcement, which also covers edits that have already stored
        // their hash.
        if (e.content_hash == file.content_hash) return;
        // An edit of ours is renaming this text into place; it stores and announces it.
        if (std::find(e.pending_writes.begin(), e.pending_writes.end(), file.content_hash) != e.pending_writes.end())
            return;
        e.items = file.items;
        e.unmanaged_lines = file.unmanaged_lines;
        e.content_hash = file.content_hash;
        e.loaded_at = std::chrono::steady_clock::now();
        ++e.generation;
        announce = true;
    });
    if (!announce) co_return false;
    Json payload = Json::object();
    payload["workspace_path"] = workspace;
    payload["items"] = to_json(file.items);
    payload["unmanaged_lines"] = file.unmanaged_lines;
    emitter.emit("todos-updated", payload);
    co_return true;
}

Task<void> todos_watcher_task(asio::thread_pool& pool, Emitter& emitter, std::shared_ptr<TodosState> state,
                              std::string workspace) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        co_await todos_watch_tick(pool, emitter, *state, workspace);
        // Advancing the planned time, not the current one, keeps the pace steady: a slow tick
        // shortens the next wait, and an overdue one starts at once.
        next += kTodosWatchPeriod;
        timer.expires_at(next);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;  // the runtime is going away
    }
}

bool ensure_todos_watcher(Runtime& runtime, Emitter& emitter, std::shared_ptr<TodosState> state,
                          const std::string& workspace) {
    bool started = false;
    // Check and mark share one update call, so two requests for a workspace do not both see it
    // unwatched. The mark stays set even after the watcher ends.
    state->watched_workspaces.update(path_key(workspace), [&](std::optional<std::uint64_t>& cur) {
        if (!cur) {
            cur = 1;
            started = true;
        }
        return 0;
    });
    // The task shares ownership of state but holds only references to the pool and emitter, which
    // must outlive it.
    if (started) spawn_detached(runtime.executor(), todos_watcher_task(runtime.blocking(), emitter, state, workspace));
    return started;
}

}  // namespace vorn
