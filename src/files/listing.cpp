#include "files/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/pages.hpp"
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

char* put(char* at, std::string_view s) {
    std::memcpy(at, s.data(), s.size());
    return at + s.size();
}

// The listing's JSON text. Its size is counted first and the text written into exactly that
// room: a large listing is one allocation and one pass of plain copies. The paths are valid
// UTF-8 (the listing drops any that is not), so only escapes can make one longer.
template <class Entries>
std::string listing_text(const Entries& files, bool truncated) {
    constexpr std::string_view kHead = R"({"files":[)";
    constexpr std::string_view kPath = R"({"path":)";
    constexpr std::string_view kDir[2] = {R"(,"is_dir":false)", R"(,"is_dir":true)"};
    constexpr std::string_view kLink[2] = {R"(,"is_symlink":false})", R"(,"is_symlink":true})"};
    constexpr std::string_view kTail[2] = {R"(],"truncated":false})", R"(],"truncated":true})"};
    std::size_t size = kHead.size() + kTail[truncated].size();
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& e = files[i];
        size += (i > 0) + kPath.size() + e.path.size() + 2 + json_string_growth(e.path) + kDir[e.is_dir].size() +
                kLink[e.is_symlink].size();
    }
    std::string out;
    reserve_mapped(out, size + kRawJsonEnvelopeRoom);
    out.resize(size);
    char* at = put(out.data(), kHead);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& e = files[i];
        if (i > 0) *at++ = ',';
        at = put(at, kPath);
        at = write_json_string(at, e.path);
        at = put(at, kDir[e.is_dir]);
        at = put(at, kLink[e.is_symlink]);
    }
    at = put(at, kTail[truncated]);
    return out;
}

}  // namespace

std::string to_json_text(const ListFilesResult& r) {
    // The writer takes valid UTF-8 (as every listed path is); anything else gets the
    // library's replacement characters.
    for (const auto& e : r.files) {
        if (!utf8_valid(e.path)) return to_json(r).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    return listing_text(r.files, r.truncated);
}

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

// The link test of one listing, relative to its folder. A WSL folder has no native path to
// test, so its files are never links here.
class LinkTest {
public:
    explicit LinkTest(const fs::path& folder) : key_(folder.string()) {
        if (!wsl_path_of(folder)) dirfd_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dirfd_ >= 0) probe_.emplace(dirfd_, folder_link_cache().take(key_));
    }
    ~LinkTest() {
        if (probe_) folder_link_cache().put(key_, probe_->take_folders());
        if (dirfd_ >= 0) ::close(dirfd_);
    }
    LinkTest(const LinkTest&) = delete;
    LinkTest& operator=(const LinkTest&) = delete;

    bool operator()(std::string_view path) { return probe_ && (*probe_)(path); }

private:
    std::string key_;
    int dirfd_ = -1;
    std::optional<LinkProbe> probe_;
};

// One listing at a time reuses the last one's tables; one running beside it builds its own.
class ScratchLease {
public:
    ScratchLease() : leased_(!busy().exchange(true, std::memory_order_acquire)) {}
    ~ScratchLease() {
        if (leased_) busy().store(false, std::memory_order_release);
    }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;

    ListingScratch& get() { return leased_ ? kept() : own_; }

private:
    static std::atomic<bool>& busy() {
        static std::atomic<bool> flag{false};
        return flag;
    }
    static ListingScratch& kept() {
        static ListingScratch scratch;
        return scratch;
    }
    bool leased_;
    ListingScratch own_;
};

// Runs git's listing of the folder and answers with `use(entries)`, or the error to answer
// with. The entries are built as git's output arrives; only sorting them and `use` are left
// once git has ended.
template <class Use>
Task<AppResult<std::invoke_result_t<Use&, const ListedEntries&>>> listing_with(Runtime& rt, fs::path folder,
                                                                               bool show_hidden, Use use) {
    using Answer = std::invoke_result_t<Use&, const ListedEntries&>;
    ScratchLease scratch;
    LinkTest links(folder);
    auto is_link = [&links](std::string_view path) { return links(path); };
    using Builder = ListingBuilder<decltype(is_link)>;
    Builder builder(LIST_FILES_CAP, is_link, scratch.get());
    StreamedOutput<Builder> output(builder);

    GitArgs args = {"ls-files", "-z", "--cached", "--others"};
    if (!show_hidden) args.push_back("--exclude-standard");
    GitRawOptions options;
    options.time_limit = LIST_FILES_TIMEOUT;
    options.on_output = [&output](std::string_view chunk) { output.take(chunk); };
    auto result = co_await run_git_raw(rt, folder, std::move(args), std::move(options));
    if (!result) co_return Err{std::move(result).error()};
    if (result->timed_out) co_return Err{err::FileOpTimeout("git ls-files exceeded 10s")};
    if (!result->success()) co_return Err{classify_git_error(utf8_lossy(result->err))};

    auto body = [&]() -> Answer {
        ListedEntries listed = std::move(output).finish();
        Answer answer = use(listed);
        keep_scratch(std::move(listed), scratch.get());
        return answer;
    };
    co_return co_await run_blocking(rt.blocking(), body);
}

}  // namespace

Task<AppResult<ListFilesResult>> list_files(Runtime& rt, fs::path folder, bool show_hidden) {
    auto use = [](const ListedEntries& listed) { return owned_listing(listed); };
    co_return co_await listing_with(rt, std::move(folder), show_hidden, use);
}

Task<AppResult<std::string>> list_files_json_text(Runtime& rt, fs::path folder, bool show_hidden) {
    auto use = [](const ListedEntries& listed) { return listing_text(listed.files, listed.truncated); };
    co_return co_await listing_with(rt, std::move(folder), show_hidden, use);
}

}  // namespace vorn
