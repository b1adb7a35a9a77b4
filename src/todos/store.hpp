#pragma once
// The workspace's TODOS.md on disk and in the shared cache: safe reads, atomic writes that
// never overwrite an outside change, and the edit protocol every editing command uses.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.hpp"
#include "error/app_error.hpp"
#include "todos/parser.hpp"
#include "todos/state.hpp"

namespace vorn {

inline constexpr std::uint64_t kTodosMaxBytes = 10 * 1024 * 1024;
inline constexpr std::chrono::seconds kTodosCacheMaxAge{30};
inline constexpr std::size_t kTodosRecentWrites = 4;

std::filesystem::path todos_path(const std::filesystem::path& workspace);
std::string hash_todos_content(std::string_view text);

struct TodosFile {
    std::vector<TodoItem> items;
    std::string content_hash;  // empty when the file is missing
    std::string content;
    bool exists = false;
    std::size_t unmanaged_lines = 0;
};

// Reads and parses the file: it must resolve inside the workspace, be at most 10 MiB and
// be UTF-8. A missing file reads as empty. Blocking.
Result<TodosFile, AppError> read_todos_file_sync(const std::filesystem::path& workspace);
Task<Result<TodosFile, AppError>> read_todos_file(asio::thread_pool& pool, std::filesystem::path workspace);

struct TodosListing {
    std::vector<TodoItem> items;
    std::size_t unmanaged_lines = 0;
};
// The list and how many lines of the file it leaves out.
Task<Result<TodosListing, AppError>> load_todos_listing(asio::thread_pool& pool, TodosState& state,
                                                        std::string workspace, bool force);
Task<Result<std::vector<TodoItem>, AppError>> load_todos_cached(asio::thread_pool& pool, TodosState& state,
                                                                std::string workspace, bool force);

enum class WriteOutcome { Written, FileChanged };
// Writes through a temporary file beside TODOS.md (kept mode, flushed to disk, removed on
// any failure). A TODOS.md that is a link is written at its target, which must lie inside
// the workspace (else TodosSymlinkEscape and nothing is touched); the link stays. When `expected_hash` is given, the
// rename happens only while TODOS.md still hashes to it ("" = still missing); otherwise nothing is written and
// FileChanged returned.
Result<WriteOutcome, AppError> write_todos_atomic_sync(const std::filesystem::path& workspace, std::string_view text,
                                                       const std::optional<std::string>& expected_hash);

// Lines another program appended into a TODOS.md that an edit here had just replaced are put
// back at the end of the file. Blocking; called by the watcher.
void settle_todos_late_appends(const std::filesystem::path& workspace);

// The shared cache, copy-on-write.
std::shared_ptr<const TodosCacheEntry> todos_cache_get(TodosState& state, const std::string& workspace);
void todos_cache_update(TodosState& state, const std::string& workspace,
                        const std::function<void(TodosCacheEntry&)>& change);

struct TodosEdit {
    // Computes the new text from a fresh read; nothing means there is nothing to write.
    std::function<Result<std::optional<std::string>, AppError>(const TodosFile&)> edit;
    // Checks the parsed new list before it is cached; may be empty.
    std::function<Result<Unit, AppError>(const std::vector<TodoItem>&)> verify;
};

// What a write of an edit came to: `changed` when the file kept changing (read it afresh),
// else whether it was written and the text the file holds.
struct TodosWrite {
    bool changed = false;
    bool written = false;
    std::string content;
};
// Writes `text`, made from the content whose hash is `expected_hash`; when the file changed
// since, `edit` is made again on its new content (`on_remade` gets each such text's hash before
// it is written), also for an append into the replaced file that came a moment late. Blocking.
Result<TodosWrite, AppError> write_todos_edit_sync(const std::filesystem::path& workspace, const std::string& text,
                                                   const std::string& expected_hash, const TodosEdit& edit,
                                                   const std::function<void(const std::string&)>& on_remade);

struct TodosEditResult {
    std::vector<TodoItem> items;  // the list as written (or as read when nothing was written)
    bool written = false;
};

// The edit protocol: under the workspace's edit lock (one per canonical folder) read, edit,
// write, verify and store in the cache. When the file changes between the read and the
// rename, the edit is made again on the new text.
Task<Result<TodosEditResult, AppError>> edit_todos(Runtime& runtime, TodosState& state, std::string workspace,
                                                   TodosEdit edit);

}  // namespace vorn
