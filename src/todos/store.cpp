#include "todos/store.hpp"

#include "platform/bounded_read.hpp"
#include "platform/file_edit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/digest.hpp"
#include "base/text.hpp"

namespace vorn {
namespace fs = std::filesystem;

namespace {

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Compares whole components, so "/work/app2" does not count as inside "/work/app", which a plain
// string prefix test would accept. Components are compared literally, ".." included, so callers
// resolve both paths first.
bool path_starts_with(const fs::path& p, const fs::path& prefix) {
    auto a = p.begin();
    for (auto b = prefix.begin(); b != prefix.end(); ++b, ++a) {
        if (b->empty()) continue;  // a trailing separator
        if (a == p.end() || *a != *b) return false;
    }
    return true;
}

// Reads a whole file; errno on failure: EINVAL for a device or FIFO (refused without
// blocking), EFBIG past one byte more than the file's limit (so the caller sees it grew).
int read_all(const fs::path& p, std::string& out) {
    const int fd = open_regular_file(p);
    if (fd < 0) return errno;
    out.clear();
    char buf[65536];
    for (;;) {
        // Tested before each read, so a file that keeps growing costs at most one buffer of memory
        // beyond the limit.
        if (out.size() > kTodosMaxBytes) {
            ::close(fd);
            return EFBIG;
        }
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // close() may overwrite errno, so the read's error is saved first.
            const int e = errno;
            ::close(fd);
            return e;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return 0;
}

// The current content's hash, "" when the file is missing, nothing when it cannot be read.
std::optional<std::string> current_hash(const fs::path& file) {
    std::string content;
    const int e = read_all(file, content);
    // The empty string is also the content_hash of a missing file, so a caller that read "missing"
    // finds it unchanged here. Other failures give no hash at all and so cannot match an expected
    // one.
    if (e == ENOENT) return std::string();
    if (e != 0) return std::nullopt;
    return hash_todos_content(content);
}

}  // namespace

std::string todos_edit_key(const std::string& workspace) {
    std::error_code ec;
    // canonical() needs an existing folder. When it fails, the key falls back to the spelling
    // alone, and two links to one folder then get different keys.
    const fs::path canon = fs::canonical(workspace, ec);
    return ec ? path_key(workspace) : canon.string();
}

fs::path todos_path(const fs::path& workspace) { return workspace / "TODOS.md"; }

std::string hash_todos_content(std::string_view text) { return sha256_hex(text); }

Result<TodosFile, AppError> read_todos_file_sync(const fs::path& workspace) {
    const fs::path path = todos_path(workspace);
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link counts as present and ends in
    // the InvalidPath below, not in an empty list. Only a path with nothing at all skips the
    // containment check.
    if (fs::exists(fs::symlink_status(path, ec))) {
        const fs::path ws_canon = fs::canonical(workspace, ec);
        if (ec) return Err{err::InvalidPath(fmt::format("workspace: {}", ec.message()))};
        // Looked up again because the file may have been removed while the workspace was resolved;
        // that case should read as missing, not as an error.
        if (fs::exists(fs::symlink_status(path, ec))) {
            const fs::path file_canon = fs::canonical(path, ec);
            if (ec) return Err{err::InvalidPath(fmt::format("file: {}", ec.message()))};
            if (!path_starts_with(file_canon, ws_canon)) return Err{AppError::todos_symlink_escape(file_canon)};
        }
    }
    TodosFile out;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return out;  // a missing file is an empty list
        return Err{err::InvalidPath(fmt::format("stat TODOS.md: {}", errno_text(errno)))};
    }
    // Refuses an oversized file before any of it is read into memory.
    if (static_cast<std::uint64_t>(st.st_size) > kTodosMaxBytes)
        return Err{AppError::todos_file_too_large(path, static_cast<std::uint64_t>(st.st_size))};
    const int e = read_all(path, out.content);
    // Deleted between stat and open: the same empty result as a file that was missing from the
    // start.
    if (e == ENOENT) return TodosFile{};
    if (e == EFBIG) return Err{AppError::todos_file_too_large(path, out.content.size())};
    if (e == EINVAL) return Err{err::InvalidPath("read TODOS.md: not a regular file")};
    if (e != 0) return Err{err::InvalidPath(fmt::format("read TODOS.md: {}", errno_text(e)))};
    // The file may have grown after the size check.
    if (out.content.size() > kTodosMaxBytes) return Err{AppError::todos_file_too_large(path, out.content.size())};
    if (!utf8_valid(out.content)) return Err{err::InvalidPath("read TODOS.md: stream did not contain valid UTF-8")};
    out.exists = true;
    out.items = parse_todos(out.content);
    out.unmanaged_lines = count_unmanaged_todo_lines(out.content);
    out.content_hash = hash_todos_content(out.content);
    return out;
}

Task<Result<TodosFile, AppError>> read_todos_file(asio::thread_pool& pool, fs::path workspace) {
    // The closure owns the path, so the work on the pool does not depend on the caller's string.
    auto fn = [ws = std::move(workspace)] { return read_todos_file_sync(ws); };
    co_return co_await run_blocking(pool, std::move(fn));
}

std::shared_ptr<const TodosCacheEntry> todos_cache_get(TodosState& state, const std::string& workspace) {
    // Null means nothing was stored for this key. A returned snapshot stays valid and unchanged
    // while later updates put new entries in its place.
    return state.todos_cache.get(path_key(workspace)).value_or(nullptr);
}

void todos_cache_update(TodosState& state, const std::string& workspace,
                        const std::function<void(TodosCacheEntry&)>& change) {
    state.todos_cache.update(path_key(workspace), [&](std::optional<std::shared_ptr<const TodosCacheEntry>>& cur) {
        // Changes go to a private copy, or to a default entry when there is none, and the pointer
        // is swapped afterwards. Readers holding the old snapshot never see a half-made change. A
        // callback that returns early still leaves a new copy with equal contents.
        auto next = cur && *cur ? std::make_shared<TodosCacheEntry>(**cur) : std::make_shared<TodosCacheEntry>();
        change(*next);
        cur = std::move(next);
        return 0;
    });
}

Task<Result<std::vector<TodoItem>, AppError>> load_todos_cached(asio::thread_pool& pool, TodosState& state,
                                                                std::string workspace, bool force) {
    std::string ws = std::move(workspace);
    // Shares the caching rules of load_todos_listing and drops only the count of unmanaged lines.
    auto listing = co_await load_todos_listing(pool, state, ws, force);
    if (!listing.ok()) co_return Err{std::move(listing).error()};
    co_return std::move(listing.value().items);
}

Task<Result<TodosListing, AppError>> load_todos_listing(asio::thread_pool& pool, TodosState& state,
                                                        std::string workspace, bool force) {
    const auto cached = todos_cache_get(state, workspace);
    // A cached list is served for up to 30 seconds: one loaded 29 seconds ago is returned, one
    // loaded 31 seconds ago is read again. An empty hash never counts as a hit, so a missing file
    // is looked for on each call.
    if (!force && cached && !cached->content_hash.empty() &&
        std::chrono::steady_clock::now() - cached->loaded_at <= kTodosCacheMaxAge)
        co_return TodosListing{cached->items, cached->unmanaged_lines};
    // Taken before the read starts. Zero fits the default entry that the update creates when none
    // exists. If this is 5 and an edit stores generation 6 during the read, the older list stays
    // out of the cache.
    const std::uint64_t seen = cached ? cached->generation : 0;
    auto read = co_await read_todos_file(pool, fs::path(workspace));
    if (!read.ok()) co_return Err{std::move(read).error()};
    TodosFile file = std::move(read).value();
    todos_cache_update(state, workspace, [&](TodosCacheEntry& e) {
        // Something stored a newer list while this read ran: keep it.
        if (e.generation != seen) return;
        e.items = file.items;
        e.unmanaged_lines = file.unmanaged_lines;
        e.content_hash = file.content_hash;
        e.loaded_at = std::chrono::steady_clock::now();
        ++e.generation;
    });
    // The caller gets what this read found, even when the cache kept a newer list.
    co_return TodosListing{std::move(file.items), file.unmanaged_lines};
}

// Where the bytes of TODOS.md go: the file itself, or the file its link leads to when that
// lies inside the workspace, so that the link stays a link.
Result<fs::path, AppError> todos_write_target(const fs::path& workspace) {
    const fs::path path = todos_path(workspace);
    std::error_code ec;
    // An ordinary or missing file is written under its own name. Only a link needs resolving,
    // because a rename onto the link would replace the link and leave its target untouched.
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
    const fs::path ws_canon = fs::canonical(workspace, ec);
    if (ec) return Err{err::InvalidPath(fmt::format("workspace: {}", ec.message()))};
    // A dangling link is followed as far as it goes; its target is created if it is ours.
    const fs::path target = fs::weakly_canonical(path, ec);
    if (ec) return Err{err::InvalidPath(fmt::format("file: {}", ec.message()))};
    // The workspace folder passes its own prefix test, so a link to the folder itself is refused
    // separately.
    if (!path_starts_with(target, ws_canon) || target == ws_canon) return Err{AppError::todos_symlink_escape(target)};
    return target;
}

void settle_todos_late_appends(const fs::path& workspace) {
    auto target = todos_write_target(workspace);
    // Best effort: without a valid target there is nothing to settle, and the result is dropped.
    if (target.ok()) (void)settle_late_appends(target.value());
}

Result<WriteOutcome, AppError> write_todos_atomic_sync(const fs::path& workspace, std::string_view text,
                                                       const std::optional<std::string>& expected_hash) {
    auto resolved = todos_write_target(workspace);
    if (!resolved.ok()) return Err{std::move(resolved).error()};
    const fs::path path = std::move(resolved).value();
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // Beside the file written, so the rename stays on one file system and replaces it alone.
    const fs::path tmp = path.parent_path() / fmt::format("TODOS.md.tmp-{}", ns < 0 ? 0 : ns);
    // O_EXCL makes a name collision an error, so two writers cannot fill the same temporary file.
    // Mode 0666 is reduced by the umask and stays that way when there is no earlier file to copy
    // the mode from.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return Err{err::InvalidPath(fmt::format("open tmp {}: {}", tmp.string(), errno_text(errno)))};
    // Usable only while fd is open, since it closes it. Each message is built before the call, so
    // errno is read before close() and unlink() can change it.
    const auto fail = [&](std::string msg) -> Result<WriteOutcome, AppError> {
        ::close(fd);
        ::unlink(tmp.c_str());
        return Err{err::InvalidPath(std::move(msg))};
    };
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) (void)::fchmod(fd, st.st_mode & 07777);  // keep the file's mode
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        // write() may take fewer bytes than asked. If it takes 60 of 100, p moves on by 60 and the
        // next round offers the remaining 40.
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(fmt::format("write tmp: {}", errno_text(errno)));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // Flushed before the rename, so that a crash does not leave the final name on content that
    // never reached the disk.
    if (::fsync(fd) != 0) return fail(fmt::format("flush tmp: {}", errno_text(errno)));
    // close() can still report a write error. The fail helper is not used here because it would
    // close the descriptor a second time, and another thread may already have been given that
    // number.
    if (::close(fd) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        return Err{err::InvalidPath(fmt::format("flush tmp: {}", errno_text(e)))};
    }
    // Compared after the slow write and flush, so a change made during those is still noticed.
    // Without an expected hash the file is replaced whatever it holds.
    if (expected_hash) {
        const auto now = current_hash(path);
        // An unreadable file counts as changed, because nothing shows that it still holds the
        // expected text.
        if (!now || *now != *expected_hash) {
            ::unlink(tmp.c_str());
            return WriteOutcome::FileChanged;
        }
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        return Err{err::InvalidPath(fmt::format("rename tmp: {}", errno_text(e)))};
    }
    return WriteOutcome::Written;
}

Result<TodosWrite, AppError> write_todos_edit_sync(const fs::path& workspace, const std::string& text,
                                                   const std::string& expected_hash, const TodosEdit& edit,
                                                   const std::function<void(const std::string&)>& on_remade) {
    auto resolved = todos_write_target(workspace);
    if (!resolved.ok()) return Err{std::move(resolved).error()};
    const fs::path path = std::move(resolved).value();
    // The callback can only return a text or nothing, so the reason for a refusal travels out
    // through this variable.
    std::optional<AppError> failed;
    const FileEdit redo = [&](const std::optional<std::string>& current) -> std::optional<std::string> {
        const std::string now_hash = current ? hash_todos_content(*current) : std::string();
        // An edit whose result the program could not read back is not made.
        const auto too_large = [&](const std::string& result) {
            if (result.size() <= kTodosMaxBytes) return false;
            failed = AppError::todos_file_too_large(path, result.size());
            return true;
        };
        // The prepared text still fits. This also covers creating the file: no current content
        // gives an empty hash, which equals the expected hash of a missing file.
        if (now_hash == expected_hash) {
            if (too_large(text)) return std::nullopt;
            return text;
        }
        // Written beside us since the read (an agent's `>>`): the edit is made on that text.
        TodosFile file;
        if (current) {
            if (current->size() > kTodosMaxBytes) {
                failed = AppError::todos_file_too_large(path, current->size());
                return std::nullopt;
            }
            if (!utf8_valid(*current)) {
                failed = err::InvalidPath("read TODOS.md: stream did not contain valid UTF-8");
                return std::nullopt;
            }
            file.exists = true;
            file.content = *current;
            file.items = parse_todos(file.content);
            file.content_hash = now_hash;
        }
        auto edited = edit.edit(file);
        if (!edited.ok()) {
            failed = std::move(edited).error();
            return std::nullopt;
        }
        // The edit finds nothing to do on the new content, so the file is left as it is and no
        // error is set.
        if (!edited.value()) return std::nullopt;
        if (too_large(*edited.value())) return std::nullopt;
        // Reported before the text is handed over for writing, so the hash is already pending when
        // the watcher can first see the new content.
        on_remade(hash_todos_content(*edited.value()));
        return std::move(*edited.value());
    };
    const FileEditOutcome done = edit_file_atomic(path, redo);
    // Looked at first, because a refused edit also returns no text and would otherwise pass for
    // one with nothing to write.
    if (failed) return Err{std::move(*failed)};
    // The file kept changing under the write. That is not an error here: edit_todos starts over
    // with a fresh read.
    if (done.error == std::errc::resource_unavailable_try_again) return TodosWrite{true, false, {}};
    if (done.error) return Err{err::InvalidPath(fmt::format("write TODOS.md: {}", done.error.message()))};
    return TodosWrite{false, done.written, done.content.value_or(std::string())};
}

Task<Result<TodosEditResult, AppError>> edit_todos(Runtime& runtime, TodosState& state, std::string workspace,
                                                   TodosEdit edit) {
    const std::string lock_key = todos_edit_key(workspace);
    auto ex = runtime.executor();
    auto make_lock = [&ex] { return std::make_shared<TodosEditLock>(ex); };
    // Two spellings of one folder get the same lock, though their cache entries, keyed by
    // path_key, stay separate.
    const auto lock = state.edit_locks.get_or_insert_with(lock_key, make_lock);
    // Held until the coroutine ends, so the retries below run under one lock and edits of the same
    // folder take turns.
    auto guard = co_await lock->lock();

    constexpr int kAttempts = 8;
    const fs::path ws(workspace);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        auto read = co_await read_todos_file(runtime.blocking(), ws);
        if (!read.ok()) co_return Err{std::move(read).error()};
        const TodosFile file = std::move(read).value();
        auto edited = edit.edit(file);
        if (!edited.ok()) co_return Err{std::move(edited).error()};
        // No text means nothing to write. The list just read is returned, and the cache is left
        // alone.
        if (!edited.value()) {
            TodosEditResult unchanged;
            unchanged.items = file.items;
            co_return unchanged;
        }
        auto text = std::make_shared<const std::string>(std::move(*edited.value()));
        const std::string hash = hash_todos_content(*text);
        // Registered before the write starts. Otherwise the watcher could read the renamed file
        // before the cache store below and announce our own text as an outside change. The
        // generation stays the same, since the list has not changed yet.
        todos_cache_update(state, workspace, [&](TodosCacheEntry& e) { e.pending_writes.push_back(hash); });
        const auto drop_pending = [&](TodosCacheEntry& e) {
            // Removes one occurrence only, because the same hash can be listed twice, for instance
            // when a remade text equals the first one.
            auto it = std::find(e.pending_writes.begin(), e.pending_writes.end(), hash);
            if (it != e.pending_writes.end()) e.pending_writes.erase(it);
        };
        // Hashes of texts made again on content written beside ours: the watcher skips them too.
        auto remade_hashes = std::make_shared<std::vector<std::string>>();
        // Called on the pool thread while this coroutine waits for the write, so the captured
        // references stay valid and remade_hashes is read only after the writer has finished with
        // it.
        const auto note_remade = [&state, &workspace, remade_hashes](const std::string& h) {
            remade_hashes->push_back(h);
            todos_cache_update(state, workspace, [&](TodosCacheEntry& e) { e.pending_writes.push_back(h); });
        };
        auto write_fn = [ws, text, expected = file.content_hash, &edit, note_remade] {
            return write_todos_edit_sync(ws, *text, expected, edit, note_remade);
        };
        auto written = co_await run_blocking(runtime.blocking(), std::move(write_fn));
        const auto drop_remade = [&](TodosCacheEntry& e) {
            for (const auto& h : *remade_hashes) {
                auto it = std::find(e.pending_writes.begin(), e.pending_writes.end(), h);
                if (it != e.pending_writes.end()) e.pending_writes.erase(it);
            }
        };
        todos_cache_update(state, workspace, drop_remade);
        if (!written.ok() || written.value().changed) {
            // Withdrawn before a retry, since the next attempt may produce a different text and
            // hash.
            todos_cache_update(state, workspace, drop_pending);
            if (!written.ok()) co_return Err{std::move(written).error()};
            continue;  // moved or replaced under us: read it afresh
        }
        if (!written.value().written) {
            // Made again on the new content, the edit had nothing left to do.
            todos_cache_update(state, workspace, drop_pending);
            TodosEditResult unchanged;
            unchanged.items = parse_todos(written.value().content);
            co_return unchanged;
        }
        // The text on disk differs from the prepared one when the edit was made again on newer
        // content. From here on, text is what the file holds, while hash still names the pending
        // entry to remove.
        if (written.value().content != *text) text = std::make_shared<const std::string>(written.value().content);
        const std::string hash_written = hash_todos_content(*text);
        TodosEditResult result;
        result.items = parse_todos(*text);
        result.written = true;
        // The file is already written at this point. A failed check returns the error and keeps
        // the new list out of the cache, but does not undo the write.
        if (edit.verify) {
            auto ok = edit.verify(result.items);
            if (!ok.ok()) {
                todos_cache_update(state, workspace, drop_pending);
                co_return Err{std::move(ok).error()};
            }
        }
        // The pending hash goes and the stored hash arrives in the same snapshot, so the watcher
        // finds one or the other and skips the text either way.
        todos_cache_update(state, workspace, [&](TodosCacheEntry& e) {
            drop_pending(e);
            e.items = result.items;
            e.unmanaged_lines = count_unmanaged_todo_lines(*text);
            e.content_hash = hash_written;
            e.loaded_at = std::chrono::steady_clock::now();
            ++e.generation;
            // With a limit of four, a fifth write drops the oldest hash and keeps writes two to
            // five.
            e.recent_writes.push_back(hash_written);
            while (e.recent_writes.size() > kTodosRecentWrites) e.recent_writes.pop_front();
        });
        co_return result;
    }
    // Reached after eight attempts that each found the file changed, so constant outside writes
    // cannot hold the lock forever.
    co_return Err{err::InvalidPath("TODOS.md kept changing during the edit; try again")};
}

// Works on the spelling alone, without touching the disk, so links and ".." stay as written. For
// example, "C:\work\.\app/" and "C:/work//app" both become "C:/work/app".
std::string path_key(std::string_view path) {
    std::string out;
    const bool absolute = !path.empty() && (path.front() == '/' || path.front() == '\\');
    if (absolute) out.push_back('/');
    std::size_t i = 0;
    bool first = true;
    // The bound includes path.size(), where substr still gives a valid empty component. That makes
    // an empty path or a trailing separator end the loop without adding anything.
    while (i <= path.size()) {
        std::size_t j = i;
        while (j < path.size() && path[j] != '/' && path[j] != '\\') ++j;
        std::string_view comp = path.substr(i, j - i);
        // A "." is dropped except at the start of a relative path, so "./a" stays "./a" and does
        // not share a key with "a", while "/./a" becomes "/a".
        if (!comp.empty() && !(comp == "." && !(first && !absolute))) {
            if (!out.empty() && out.back() != '/') out.push_back('/');
            out.append(comp);
            first = false;
        }
        i = j + 1;
    }
    return out;
}

}  // namespace vorn
