#include "platform/file_edit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/file.h>

#include "platform/atomic_file.hpp"
#include "platform/bounded_read.hpp"
#include "platform/unique_fd.hpp"

namespace vorn {
namespace fs = std::filesystem;

namespace {

using platform::UniqueFd;

std::error_code edit_errno() { return {errno, std::generic_category()}; }

// What tells one state of a file from a later one.
struct Ident {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
};

Ident ident_of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }

bool same(const Ident& a, const Ident& b, bool with_ctime) {
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime.tv_sec == b.mtime.tv_sec &&
           a.mtime.tv_nsec == b.mtime.tv_nsec &&
           (!with_ctime || (a.ctime.tv_sec == b.ctime.tv_sec && a.ctime.tv_nsec == b.ctime.tv_nsec));
}

// Files edited this way are lists and instruction texts: one past this size is refused
// rather than held in memory (twice, with the edit) whole.
constexpr off_t kEditFileLimit = off_t{64} << 20;

// The whole content of `fd` from its start and its state after the read; read again when it
// changed while being read.
std::error_code read_all(int fd, std::string& out, Ident& id) {
    struct stat size_st {};
    if (::fstat(fd, &size_st) == 0 && size_st.st_size > kEditFileLimit)
        return std::make_error_code(std::errc::file_too_large);
    for (int tries = 0; tries < 8; ++tries) {
        out.clear();
        char buf[65536];
        off_t at = 0;
        for (;;) {
            const ssize_t n = ::pread(fd, buf, sizeof buf, at);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return edit_errno();
            if (n == 0) break;
            out.append(buf, static_cast<std::size_t>(n));
            at += n;
            if (at > kEditFileLimit) return std::make_error_code(std::errc::file_too_large);
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0) return edit_errno();
        id = ident_of(st);
        if (st.st_size == static_cast<off_t>(out.size())) return {};
    }
    return std::make_error_code(std::errc::resource_unavailable_try_again);
}

// Writes all of `bytes` at the descriptor's position and flushes them to the disk.
std::error_code write_all_synced(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return edit_errno();
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return edit_errno();
    return {};
}

// Writes a temporary file beside `path` with the old file's mode; answers its name.
std::error_code write_temporary(const fs::path& path, const std::string& bytes, std::optional<mode_t> mode,
                                std::string& tmp) {
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    tmp = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    UniqueFd fd(mkostemp(tmp.data(), O_CLOEXEC));
    if (fd.get() < 0) return edit_errno();
    const auto fail = [&](std::error_code ec) {
        fd.reset();
        ::unlink(tmp.c_str());
        return ec;
    };
    if (::fchmod(fd.get(), mode.value_or(0644)) != 0) return fail(edit_errno());
    if (auto ec = write_all_synced(fd.get(), bytes)) return fail(ec);
    fd.reset();
    return {};
}

// A link at the path: edited as before, the link's target read and the link replaced by a
// file (never written through), without the change detection a link makes unreliable.
FileEditOutcome replace_link(const fs::path& path, const FileEdit& edit) {
    FileEditOutcome out;
    std::optional<std::string> current;
    // A link to a device or FIFO is not read (it would block or never end): replaced as a
    // link to nothing would be.
    UniqueFd fd(open_regular_file(path, true));
    if (fd.get() >= 0) {
        std::string text;
        Ident ignored;
        if (auto ec = read_all(fd.get(), text, ignored)) {
            out.error = ec;
            return out;
        }
        current = std::move(text);
    }
    auto next = edit(current);
    if (!next) {
        out.content = std::move(current);
        return out;
    }
    out.error = write_file_atomic(path, *next, true);
    out.written = !out.error;
    if (out.written) out.content = std::move(next);
    return out;
}

// Files replaced here lately, kept open a while: a writer that opened one before the rename
// (a shell's `>>` descheduled between its open and its write) may write into it after every
// look of the edit that replaced it; the next edit of the path takes those bytes over.
struct Replaced {
    UniqueFd fd;
    off_t size = 0;
    std::chrono::steady_clock::time_point at;
};
constexpr auto kLateWindow = std::chrono::seconds(10);
constexpr std::size_t kLateKept = 8;

std::mutex g_replaced_mutex;
std::map<std::string, std::vector<Replaced>>& replaced_files() {
    static auto* table = new std::map<std::string, std::vector<Replaced>>;
    return *table;
}

std::string replaced_key(const fs::path& path) {
    std::error_code ec;
    fs::path key = fs::weakly_canonical(path, ec);
    return ec ? path.string() : key.string();
}

void remember_replaced(const fs::path& path, int fd, off_t size) {
    UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!own) return;
    std::lock_guard lk(g_replaced_mutex);
    auto& list = replaced_files()[replaced_key(path)];
    list.push_back({std::move(own), size, std::chrono::steady_clock::now()});
    if (list.size() > kLateKept) list.erase(list.begin());
}

bool has_replaced(const fs::path& path) {
    std::lock_guard lk(g_replaced_mutex);
    const auto it = replaced_files().find(replaced_key(path));
    return it != replaced_files().end() && !it->second.empty();
}

// What was written into files replaced here since they were replaced, oldest file first;
// files past the window are let go once read.
std::string take_late_appends(const fs::path& path) {
    std::lock_guard lk(g_replaced_mutex);
    const auto it = replaced_files().find(replaced_key(path));
    if (it == replaced_files().end()) return {};
    std::string late;
    const auto now = std::chrono::steady_clock::now();
    auto& list = it->second;
    for (auto& r : list) {
        struct stat st {};
        if (::fstat(r.fd.get(), &st) != 0 || st.st_size <= r.size) continue;
        std::string grown(static_cast<std::size_t>(st.st_size - r.size), '\0');
        const ssize_t n = ::pread(r.fd.get(), grown.data(), grown.size(), r.size);
        if (n <= 0) continue;
        grown.resize(static_cast<std::size_t>(n));
        r.size += n;
        if (!late.empty() && late.back() != '\n' && grown.front() != '\n') late += '\n';
        late += grown;
    }
    std::erase_if(list, [&](const Replaced& r) { return now - r.at > kLateWindow; });
    if (list.empty()) replaced_files().erase(it);
    return late;
}

// Another program of ours editing the same file: the folder's advisory lock makes the
// read-check-rename of one edit whole. Waited for a bounded time, so a stuck holder only slows
// the edit; the compare before the rename still guards it then.
UniqueFd lock_folder(const fs::path& path) {
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return fd;
    for (int i = 0; i < 1000; ++i) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
        if (errno != EWOULDBLOCK && errno != EINTR) return UniqueFd();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return UniqueFd();
}

}  // namespace

FileEditOutcome edit_file_atomic(const fs::path& path, const FileEdit& edit, int attempts) {
    std::lock_guard lk(file_lock(path));
    const UniqueFd folder_lock = lock_folder(path);
    FileEditOutcome out;
    // Bytes others wrote into files replaced here after our last look: theirs, at the end.
    const std::string late = take_late_appends(path);
    // The file now at the path, its content and state as read.
    UniqueFd src;
    std::string src_text;
    Ident src_id;
    bool src_exists = false;
    // What the others have made of the file: the text our edit is made on.
    std::optional<std::string> others;
    // Once written: our text, and what the others had made before the file took it.
    std::optional<std::string> mine;
    std::optional<std::string> others_before;
    // Reads the path afresh; after a write of ours, what others added behind it counts as theirs.
    auto read_path = [&]() -> std::error_code {
        src.reset(open_regular_file(path, false));
        if (src.get() < 0) {
            if (errno == EINVAL) return std::make_error_code(std::errc::not_supported);
            if (errno != ENOENT) return edit_errno();
            src_exists = false;
            src_text.clear();
            others = mine ? others_before : late.empty() ? std::nullopt : std::optional<std::string>(late);
            return {};
        }
        src_exists = true;
        if (auto ec = read_all(src.get(), src_text, src_id)) return ec;
        if (mine && src_text.starts_with(*mine)) others = others_before.value_or("") + src_text.substr(mine->size());
        else others = src_text + late;
        if (mine && !src_text.starts_with(*mine)) {
            // Replaced as a whole since our write: theirs is the file now.
            mine.reset();
            others_before.reset();
        }
        return {};
    };
    {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return replace_link(path, edit);
    }
    if (auto ec = read_path()) {
        out.error = ec;
        return out;
    }
    for (int round = 0; round < attempts; ++round) {
        std::optional<std::string> next = edit(others);
        // Nothing to change, unless lines of others are still to be put back.
        if (!next && others && (src_exists ? *others != src_text : !others->empty())) next = others;
        if (!next) {
            out.content = src_exists ? std::optional<std::string>(src_text) : std::nullopt;
            return out;
        }
        // Even an edit that only adds at the end goes through a whole new file: an append in
        // place cut short by a full disk or a kill would leave half an entry behind.
        std::optional<mode_t> mode;
        if (src_exists) {
            struct stat st {};
            if (::fstat(src.get(), &st) == 0) mode = st.st_mode & 07777;
        }
        std::string tmp;
        if (auto ec = write_temporary(path, *next, mode, tmp)) {
            out.error = ec;
            return out;
        }
        // Still what was read? Otherwise read it again and make the edit on that.
        struct stat now {};
        const bool present = ::lstat(path.c_str(), &now) == 0;
        const bool unchanged = src_exists ? present && same(ident_of(now), src_id, true) : !present && errno == ENOENT;
        if (!unchanged) {
            ::unlink(tmp.c_str());
            if (auto ec = read_path()) {
                out.error = ec;
                return out;
            }
            continue;
        }
        if (::rename(tmp.c_str(), path.c_str()) != 0) {
            out.error = edit_errno();
            ::unlink(tmp.c_str());
            return out;
        }
        out.written = true;
        out.content = *next;
        if (!src_exists) return out;
        // A writer that opened the replaced file before the rename may have written to it
        // since (its ctime changed with the rename itself, so size and time tell). Looked at
        // again a moment later: such a writer, descheduled between its open and its write on
        // a busy machine, writes after the first look.
        struct stat after {};
        if (::fstat(src.get(), &after) != 0) return out;
        if (same(ident_of(after), src_id, false)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (::fstat(src.get(), &after) != 0) return out;
            if (same(ident_of(after), src_id, false)) {
                // A writer later still: the next edit of the path takes its bytes over.
                remember_replaced(path, src.get(), after.st_size);
                return out;
            }
        }
        std::string grown;
        Ident ignored;
        if (read_all(src.get(), grown, ignored) || !grown.starts_with(src_text)) return out;
        // Their late lines are kept: the edit is made again with them.
        others_before = others.value_or("") + grown.substr(src_text.size());
        mine = std::move(next);
        if (auto ec = read_path()) {
            out.error = ec;
            return out;
        }
    }
    out.error = std::make_error_code(std::errc::resource_unavailable_try_again);
    return out;
}

FileEditOutcome settle_late_appends(const fs::path& path) {
    if (!has_replaced(path)) return {};
    return edit_file_atomic(
        path, [](const std::optional<std::string>&) -> std::optional<std::string> { return std::nullopt; });
}

}  // namespace vorn
