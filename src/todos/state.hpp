#pragma once
// The TODO caches shared by the TODO commands and their watchers.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/async_lock.hpp"
#include "base/sharded_map.hpp"
#include "base/result.hpp"
#include "todos/parser.hpp"

namespace vorn {

// One workspace's parsed TODOS.md. Entries are immutable snapshots: an update stores a copy.
struct TodosCacheEntry {
    std::vector<TodoItem> items;
    std::string content_hash;               // empty: nothing loaded yet or the file was missing
    std::deque<std::string> recent_writes;  // hashes of our own last writes, oldest first, at most 4
    std::chrono::steady_clock::time_point loaded_at = std::chrono::steady_clock::now();
    // Bumped by every store, so a reader that started before a store never overwrites it.
    std::uint64_t generation = 0;
    // Hashes an edit is renaming into place right now; the watcher leaves those to the edit.
    std::vector<std::string> pending_writes;
    // Lines of the file the list does not show (count_unmanaged_todo_lines).
    std::size_t unmanaged_lines = 0;
};

struct InlineTodoItem {
    std::string id;
    std::string file;
    std::uint32_t line = 0;
    std::string text;
    std::string kind;
    bool operator==(const InlineTodoItem&) const = default;
};

struct InlineScanEntry {
    std::vector<InlineTodoItem> items;
    std::chrono::steady_clock::time_point scanned_at;
};

using TodosEditLock = AsyncMutex<Unit>;

struct TodosState {
    // Keyed by path_key() of the workspace as the interface gave it.
    ShardedMap<std::string, std::shared_ptr<const TodosCacheEntry>> todos_cache;
    ShardedMap<std::string, std::shared_ptr<const InlineScanEntry>> inline_cache;
    ShardedMap<std::string, std::uint64_t> watched_workspaces;
    // Keyed by the canonical workspace folder, so two spellings of one folder share a lock.
    ShardedMap<std::string, std::shared_ptr<TodosEditLock>> edit_locks;
    // Entries whose issue is being created, so a second request cannot make a second issue.
    ShardedMap<std::string, std::uint64_t> promotions;
};

// The edit lock's key: the canonical folder, or path_key() when it cannot be resolved.
std::string todos_edit_key(const std::string& workspace);

// A path as a map key, compared component by component: "\" and "/" are one separator,
// repeated separators, "." components and a trailing separator do not count; letter case does.
std::string path_key(std::string_view path);

}  // namespace vorn
