/*
 * Replaces files by writing a temporary sibling and renaming it over the target, so a reader sees
 * either the old or the new content. Writers of one path within the process are serialized by a
 * mutex per path. Temporaries left by an interrupted write are recognised by their name pattern
 * and removed by age, and a damaged file can be moved aside under a name that is not yet taken.
 */
#include "platform/atomic_file.hpp"

#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <unordered_map>

namespace vorn {
namespace fs = std::filesystem;

std::mutex& file_lock(const fs::path& path) {
    static std::mutex table_mutex;
    // Never freed, so the returned references stay valid even during static destruction. The
    // unique_ptr keeps each mutex at its address when the table rehashes.
    static auto* table = new std::unordered_map<std::string, std::unique_ptr<std::mutex>>;
    std::error_code ec;
    // Different spellings of a path, such as a/../b and b, must end up at the same mutex.
    fs::path key = fs::weakly_canonical(path, ec);
    if (ec) key = path;
    std::lock_guard lk(table_mutex);
    auto& slot = (*table)[key.string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

namespace {
std::error_code errno_code() { return {errno, std::generic_category()}; }

std::error_code write_locked(const fs::path& path, std::string_view bytes, std::optional<mode_t> forced_mode = {}) {
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    // The temporary sits in the target's directory because rename cannot cross file systems. For
    // notes.txt the name is like .notes.txt.tmp-Ab12Cd, which is_temporary_name must keep
    // matching.
    std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    const int fd = mkstemp(tmpl.data());
    if (fd < 0) return errno_code();
    // The argument is evaluated before the body runs, so close and unlink cannot overwrite the
    // errno being reported.
    const auto fail = [&](std::error_code ec) {
        ::close(fd);
        ::unlink(tmpl.c_str());
        return ec;
    };
    // Keep the old file's permissions where there is one; 0644 otherwise.
    struct stat st {};
    const mode_t mode = forced_mode ? *forced_mode : ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    // mkstemp creates the file as 0600, and fchmod, unlike a mode given to open, is not reduced by
    // the umask.
    if (::fchmod(fd, mode) != 0) return fail(errno_code());
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_code());
        }
        // A write may take only part of the bytes; the loop continues from where it stopped.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the new name on an
    // empty or partial file.
    if (::fsync(fd) != 0) return fail(errno_code());
    if (::close(fd) != 0) {
        const auto ec = errno_code();
        ::unlink(tmpl.c_str());
        return ec;
    }
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        const auto ec = errno_code();
        ::unlink(tmpl.c_str());
        return ec;
    }
    return {};
}
}  // namespace

std::error_code write_file_atomic(const fs::path& path, std::string_view bytes, bool locked) {
    // With locked set the caller already holds file_lock(path); the mutex is not recursive, so
    // taking it again here would deadlock.
    if (locked) return write_locked(path, bytes);
    std::lock_guard lk(file_lock(path));
    return write_locked(path, bytes);
}

std::error_code write_private_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
    std::lock_guard lk(file_lock(path));
    // The forced 0600 also tightens an existing file that had wider permissions.
    return write_locked(path, bytes, 0600);
}

namespace {

bool is_temporary_name(std::string_view name) {
    constexpr std::string_view kMark = ".tmp-";
    constexpr std::size_t kRandom = 6;  // mkstemp's XXXXXX
    // The shortest match has 13 characters, as in .a.tmp-Ab12Cd; this check also keeps the substr
    // offsets below from underflowing.
    if (name.size() < 1 + 1 + kMark.size() + kRandom || name.front() != '.') return false;
    const std::string_view tail = name.substr(name.size() - kRandom);
    for (char c : tail) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return name.substr(name.size() - kRandom - kMark.size(), kMark.size()) == kMark;
}

}  // namespace

std::size_t remove_stale_temporaries(const fs::path& dir, std::chrono::seconds min_age) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return 0;
    const auto now = fs::file_time_type::clock::now();
    std::size_t removed = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path p = it->path();
        if (!is_temporary_name(p.filename().string())) continue;
        std::error_code sec;
        // symlink_status does not follow links, so a link with a matching name is left alone.
        if (!fs::is_regular_file(fs::symlink_status(p, sec)) || sec) continue;
        const auto written = fs::last_write_time(p, sec);
        // A recent file may belong to a write still in progress, perhaps in another process.
        if (sec || now - written < min_age) continue;
        if (fs::remove(p, sec)) ++removed;
    }
    return removed;
}

fs::path damaged_name(const fs::path& path, std::string_view stamp, int n) {
    std::string name = path.stem().string() + ".damaged-" + std::string(stamp);
    // For data.json and stamp S, n = 1 gives data.damaged-S.json and n = 2 gives
    // data.damaged-S-2.json.
    if (n > 1) name += "-" + std::to_string(n);
    name += path.extension().string();
    return path.parent_path() / name;
}

std::error_code keep_aside(const fs::path& path, fs::path& kept_as) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
    for (int n = 1; n < 1000; ++n) {
        const fs::path target = damaged_name(path, stamp, n);
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            kept_as = target;
            return {};
        }
        // The name is taken, for example by another file set aside in the same second; try the
        // next number.
        if (errno == EEXIST) continue;
        if (errno != EINVAL && errno != ENOSYS) return errno_code();
        // A file system without the no-replace rename: a hard link never replaces either.
        if (::linkat(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), 0) != 0) {
            if (errno == EEXIST) continue;
            return errno_code();
        }
        // The link gave the file a second name, so dropping the old one completes the move. If
        // that fails, the new name is withdrawn and the file stays where it was.
        if (::unlink(path.c_str()) != 0) {
            const auto ec = errno_code();
            ::unlink(target.c_str());
            return ec;
        }
        kept_as = target;
        return {};
    }
    return std::make_error_code(std::errc::file_exists);
}

std::error_code copy_git_index(const std::filesystem::path& from, const std::filesystem::path& to) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return ec;
    // Git compares file times with the index's own time to find entries that may have changed
    // unnoticed; a newer time on the copy could hide such changes.
    const auto written = fs::last_write_time(from, ec);
    if (!ec) fs::last_write_time(to, written, ec);
    return ec;
}

}  // namespace vorn
