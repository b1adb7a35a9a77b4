#pragma once
// Settings and state files are written to a temporary file in the same folder, flushed
// and renamed over the old one, under one lock per file, so a crash or two concurrent
// writers never leave a torn file.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

namespace vorn {

// The in-process lock of one file path.
std::mutex& file_lock(const std::filesystem::path& path);

// Writes bytes atomically. The caller may already hold file_lock(path) (pass locked=true).
std::error_code write_file_atomic(const std::filesystem::path& path, std::string_view bytes, bool locked = false);

// The same for files only the user may read (mode 0600 whatever the old file had).
std::error_code write_private_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Removes, in `dir` only, the temporary files that write_file_atomic leaves when the program
// is killed mid-write (".NAME.tmp-XXXXXX", a plain file) and that are older than `min_age`,
// so a write in progress elsewhere is never taken. Answers how many went.
std::size_t remove_stale_temporaries(const std::filesystem::path& dir,
                                     std::chrono::seconds min_age = std::chrono::seconds(30));

// Moves a file that could not be read out of the way, beside itself, under a name that says
// so ("session.damaged-20250102-120001.json"), never over another file; answers the new path.
// Whatever the entry is (a symlink loop, a file we may not read), the entry itself moves.
std::filesystem::path damaged_name(const std::filesystem::path& path, std::string_view stamp, int n);
std::error_code keep_aside(const std::filesystem::path& path, std::filesystem::path& kept_as);

// Copies a git index for a private use (GIT_INDEX_FILE), with the original's modification
// time: git trusts an entry whose file looks unchanged only when the file is older than the
// index, so a copy dated now would pass a same-size edit made just before it as unchanged.
std::error_code copy_git_index(const std::filesystem::path& from, const std::filesystem::path& to);

// A private index file of one git action; removed with this object.
struct PrivateIndexFile {
    std::filesystem::path file;
    PrivateIndexFile() = default;
    explicit PrivateIndexFile(std::filesystem::path f) : file(std::move(f)) {}
    PrivateIndexFile(const PrivateIndexFile&) = delete;
    PrivateIndexFile& operator=(const PrivateIndexFile&) = delete;
    ~PrivateIndexFile() {
        std::error_code ec;
        if (!file.empty()) std::filesystem::remove(file, ec);
    }
};

}  // namespace vorn
