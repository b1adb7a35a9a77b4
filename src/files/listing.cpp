#include "files/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <list>
#include <mutex>
#include <unordered_map>

#include "base/raw_json.hpp"
#include "files/content.hpp"
#include "git_ops/git.hpp"
#include "base/text.hpp"
#include "wsl/path.hpp"

namespace vorn {

namespace fs = std::filesystem;

bool listing_piece_is_utf8(std::string_view piece) { return utf8_valid(piece); }

Json to_json(const ListFilesResult& r) {
    Json files = Json::array();
    for (const auto& e : r.files) {
        Json j = Json::object();
        j["path"] = e.path;
        j["is_dir"] = e.is_dir;
        j["is_symlink"] = e.is_symlink;
        files.push_back(std::move(j));
    }
    Json out = Json::object();
    out["files"] = std::move(files);
    out["truncated"] = r.truncated;
    return out;
}

namespace {

template <class Entries>
std::string listing_text(const Entries& files, bool truncated) {
    std::string out;
    std::size_t need = 40 + kRawJsonEnvelopeRoom;
    for (const auto& e : files) need += e.path.size() + 50;
    out.reserve(need);
    out.append(R"({"files":[)");
    bool first = true;
    for (const auto& e : files) {
        out.append(first ? R"({"path":)" : R"(,{"path":)");
        first = false;
        append_json_string(out, e.path);
        out.append(e.is_dir ? R"(,"is_dir":true)" : R"(,"is_dir":false)");
        out.append(e.is_symlink ? R"(,"is_symlink":true})" : R"(,"is_symlink":false})");
    }
    out.append(R"(],"truncated":)");
    append_json_bool(out, truncated);
    out.push_back('}');
    return out;
}

}  // namespace

std::string to_json_text(const ListFilesResult& r) { return listing_text(r.files, r.truncated); }

namespace {

// What one folder held when it was last read: the names of its links, and the folder's
// identity and change time then, by which an unchanged folder is known without reading it.
struct FolderLinks {
    bool typed = false;              // every name came with its type
    std::vector<std::string> links;  // the names that are links
    dev_t dev = 0;
    ino_t ino = 0;
    timespec mtime{};
    timespec ctime{};
    bool settled = false;  // read long enough after its last change to be reused
};

struct TransparentHash : std::hash<std::string_view> {
    using is_transparent = void;
};
using FolderMap = std::unordered_map<std::string, FolderLinks, TransparentHash, std::equal_to<>>;

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// A folder changed this recently may change again within the same tick of the file
// system's clock without its times moving, so what was read from it is not reused.
constexpr std::int64_t kSettleNanoseconds = std::chrono::nanoseconds(LIST_FILES_FOLDER_SETTLE).count();

std::int64_t nanoseconds_of(const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// The folders read by the last listing of each root. Every entry or removal of a name in a
// folder moves its change time, and a name's type never changes without one, so a folder
// whose identity and times are unchanged still holds the same links.
class FolderLinkCache {
public:
    FolderMap take(const std::string& root) {
        std::lock_guard lock(m_);
        for (auto it = roots_.begin(); it != roots_.end(); ++it) {
            if (it->first != root) continue;
            FolderMap map = std::move(it->second);
            roots_.erase(it);
            return map;
        }
        return {};
    }

    void put(std::string root, FolderMap map) {
        std::lock_guard lock(m_);
        std::erase_if(roots_, [&](const auto& r) { return r.first == root; });
        roots_.emplace_front(std::move(root), std::move(map));
        if (roots_.size() > kRoots) roots_.pop_back();
    }

private:
    static constexpr std::size_t kRoots = 8;
    std::mutex m_;
    std::list<std::pair<std::string, FolderMap>> roots_;  // most recent first
};

FolderLinkCache& folder_link_cache() {
    static FolderLinkCache cache;
    return cache;
}

// Tells which listed files are symbolic links. One lstat per file costs a system call
// each; reading a folder once gives the type of every name in it, and a folder unchanged
// since the last listing is not read again. A folder that cannot be read, or whose file
// system does not report types, falls back to lstat per file.
class LinkProbe {
public:
    LinkProbe(int root, FolderMap known) : root_(root), known_(std::move(known)) {}

    bool operator()(std::string_view path) {
        const std::size_t slash = path.rfind('/');
        // git lists a nested repository as "name/": the link test follows it, as lstat does.
        if (slash + 1 == path.size()) return lstat_at(path);
        const std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
        if (current_ == nullptr || dir != current_dir_) {
            current_ = &folder(dir);
            current_dir_.assign(dir);
        }
        if (!current_->typed) return lstat_at(path);
        const std::string_view name = path.substr(slash + 1);
        return std::find(current_->links.begin(), current_->links.end(), name) != current_->links.end();
    }

    // The folders read or confirmed by this listing, for the next one to start from.
    FolderMap take_folders() {
        std::erase_if(folders_, [](const auto& f) { return !f.second.settled; });
        return std::move(folders_);
    }

private:
    bool lstat_at(std::string_view path) {
        name_.assign(path);
        struct stat st {};
        return ::fstatat(root_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    }

    const FolderLinks& folder(std::string_view dir) {
        if (auto it = folders_.find(dir); it != folders_.end()) return it->second;
        name_.assign(dir.empty() ? std::string_view(".") : dir);
        if (auto it = known_.find(dir); it != known_.end()) {
            struct stat st {};
            const FolderLinks& k = it->second;
            if (::fstatat(root_, name_.c_str(), &st, 0) == 0 && st.st_dev == k.dev && st.st_ino == k.ino &&
                same_time(st.st_mtim, k.mtime) && same_time(st.st_ctim, k.ctime)) {
                return folders_.emplace(std::string(dir), std::move(it->second)).first->second;
            }
        }
        return folders_.emplace(std::string(dir), read_folder()).first->second;
    }

    // The folder named by name_, read now.
    FolderLinks read_folder() {
        FolderLinks f;
        const int fd = ::openat(root_, name_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return f;
        // Its times before its names: a change made while it is read moves them past these.
        struct stat st {};
        timespec now{};
        const bool stamped = ::fstat(fd, &st) == 0 && ::clock_gettime(CLOCK_REALTIME, &now) == 0;
        DIR* d = ::fdopendir(fd);
        if (d == nullptr) {
            ::close(fd);
            return f;
        }
        f.typed = true;
        errno = 0;
        while (const dirent* e = ::readdir(d)) {
            if (e->d_type == DT_UNKNOWN) f.typed = false;
            if (e->d_type == DT_LNK) f.links.emplace_back(e->d_name);
        }
        if (errno != 0) f.typed = false;
        ::closedir(d);
        if (!f.typed) {
            f.links.clear();
            return f;
        }
        if (stamped) {
            f.dev = st.st_dev;
            f.ino = st.st_ino;
            f.mtime = st.st_mtim;
            f.ctime = st.st_ctim;
            const std::int64_t latest = std::max(nanoseconds_of(st.st_mtim), nanoseconds_of(st.st_ctim));
            f.settled = latest < nanoseconds_of(now) - kSettleNanoseconds;
        }
        return f;
    }

    int root_;
    FolderMap known_;    // from the last listing of this root
    FolderMap folders_;  // read or confirmed by this one
    const FolderLinks* current_ = nullptr;
    std::string current_dir_;
    std::string name_;
};

}  // namespace

namespace {

// git's listing of the folder's files; its output, or the error to answer with.
Task<AppResult<ProcessOutput>> run_listing_git(Runtime& rt, const fs::path& folder, bool show_hidden) {
    GitArgs args = {"ls-files", "-z", "--cached", "--others"};
    if (!show_hidden) args.push_back("--exclude-standard");
    GitRawOptions options;
    options.time_limit = LIST_FILES_TIMEOUT;
    auto result = co_await run_git_raw(rt, folder, std::move(args), std::move(options));
    if (!result) co_return Err{std::move(result).error()};
    if (result->timed_out) co_return Err{err::FileOpTimeout("git ls-files exceeded 10s")};
    if (!result->success()) co_return Err{classify_git_error(utf8_lossy(result->err))};
    co_return std::move(result).value();
}

// `use(entries)` over git's output, with the link test relative to the folder. A WSL folder
// has no native path to test, so its files are never links here.
template <class Use>
auto with_listed_entries(const fs::path& folder, std::string_view output, Use use) {
    // One listing at a time reuses the last one's tables; one running beside it builds its own.
    static std::mutex scratch_lock;
    static ListingScratch kept;
    std::unique_lock lock(scratch_lock, std::try_to_lock);
    ListingScratch own;
    ListingScratch& scratch = lock.owns_lock() ? kept : own;
    auto listed_with = [&](auto is_link) {
        ListedEntries listed = listed_entries(output, LIST_FILES_CAP, std::move(is_link), scratch);
        auto result = use(listed);
        keep_scratch(std::move(listed), scratch);
        return result;
    };
    const bool native = !wsl_path_of(folder);
    const int dirfd = native ? ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
    if (dirfd < 0) return listed_with([](std::string_view) { return false; });
    const std::string key = folder.string();
    LinkProbe probe(dirfd, folder_link_cache().take(key));
    auto result = listed_with([&probe](std::string_view path) { return probe(path); });
    ::close(dirfd);
    folder_link_cache().put(key, probe.take_folders());
    return result;
}

}  // namespace

Task<AppResult<ListFilesResult>> list_files(Runtime& rt, fs::path folder, bool show_hidden) {
    CO_TRY(ProcessOutput out, co_await run_listing_git(rt, folder, show_hidden));
    auto body = [&] {
        return with_listed_entries(folder, out.out, [](const ListedEntries& listed) { return owned_listing(listed); });
    };
    co_return co_await run_blocking(rt.blocking(), body);
}

Task<AppResult<std::string>> list_files_json_text(Runtime& rt, fs::path folder, bool show_hidden) {
    CO_TRY(ProcessOutput out, co_await run_listing_git(rt, folder, show_hidden));
    auto body = [&] {
        return with_listed_entries(folder, out.out, [](const ListedEntries& listed) {
            return listing_text(listed.files, listed.truncated);
        });
    };
    co_return co_await run_blocking(rt.blocking(), body);
}

}  // namespace vorn
