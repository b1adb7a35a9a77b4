/*
 * Turns inotify events under a worktree's tracked links into one "vorn:write-through-detected"
 * event. start_write_watcher looks up the links, adds their watches to a WriteWatcher and only
 * then starts its thread, because the table from watch to path has no lock of its own. The thread
 * sleeps in poll on the inotify descriptor and an eventfd, and ends after the first event that
 * lies at or below a link. Running watchers sit in a map behind a mutex; they are moved out under
 * the lock and destroyed, which joins the thread, after it is released.
 */
#include "worktree/write_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/log.hpp"
#include "platform/pty.hpp"
#include "worktree/links.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWriteWatcherLog = "vorn_lib::worktree::asset_links";

// Creation, change and removal count; reads, opens and closes without writing do not.
constexpr std::uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                      IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
// A watched file has no entries, so the create, delete and move bits for children are left out.
constexpr std::uint32_t kFileMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

// Compares whole components, so /w/lib2 is not below /w/lib although the text begins the same. A
// path counts as below itself.
bool starts_with_components(const fs::path& path, const fs::path& prefix) {
    auto p = path.begin();
    for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
        if (p == path.end() || *p != *q) return false;
    }
    return true;
}

class WriteWatcher {
public:
    WriteWatcher(Emitter& emitter, std::string key, fs::path root, std::vector<fs::path> targets, int inotify_fd)
        : emitter_(emitter),
          key_(std::move(key)),
          root_(std::move(root)),
          targets_(std::move(targets)),
          inotify_(inotify_fd),
          wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    // The write makes wake_ readable, which ends the endless poll, and the join waits for run() to
    // return. Members are destroyed after this body, so the descriptors and paths_ outlive the
    // thread. A watcher that was never started has nothing to join.
    ~WriteWatcher() {
        const std::uint64_t one = 1;
        if (wake_) {
            [[maybe_unused]] auto r = ::write(wake_.get(), &one, sizeof one);
        }
        if (thread_.joinable()) thread_.join();
    }

    // The watch reports paths below `shown` (the worktree's spelling of the watched folder).
    int add(const fs::path& watched, const fs::path& shown, std::uint32_t mask) {
        // Without IN_DONT_FOLLOW the kernel follows a link to its target. Adding the same inode
        // twice returns the same descriptor, and IN_MASK_ADD then widens its mask instead of
        // replacing it.
        const int wd = ::inotify_add_watch(inotify_.get(), watched.c_str(), mask | IN_MASK_ADD);
        if (wd < 0) return errno;
        // When a descriptor comes back a second time, the first spelling stays: two links to one
        // folder are both reported under the link added first.
        paths_.try_emplace(wd, shown);
        return 0;
    }

    // Call once, after the last add(): from here on the thread reads paths_ without a lock.
    void start() {
        thread_ = std::thread([this] { run(); });
    }

private:
    void run() {
        // The records are read in place, so the buffer needs the alignment of inotify_event.
        alignas(inotify_event) char buf[16384];
        while (true) {
            pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Tested before the read, so a stop request wins over events still queued.
            if (fds[1].revents) return;
            const ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
            if (n <= 0) {
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                return;
            }
            for (ssize_t off = 0; off < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
                // Records vary in length: len counts the name with its padding, and is 0 without a
                // name. With a 16-byte header and a len of 16, the next record starts 32 bytes on.
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                if (on_event(*ev)) return;  // reported once; nothing more to say
            }
        }
    }

    // true once the write-through has been reported.
    bool on_event(const inotify_event& ev) {
        // An overflow record belongs to no watch and so names no path; watching goes on with the
        // next event.
        if (ev.mask & IN_Q_OVERFLOW) return false;
        // Drops records the kernel sends unasked, such as IN_IGNORED when a watch is gone.
        if (!(ev.mask & (kFolderMask | kFileMask))) return false;
        const auto it = paths_.find(ev.wd);
        if (it == paths_.end()) return false;
        // A name is present only for an entry inside a watched folder; without one the event
        // concerns the watched object itself.
        const fs::path path = ev.len > 0 ? it->second / ev.name : it->second;
        for (const fs::path& target : targets_) {
            // The watch for a dangling link sits on its parent folder and reports siblings too.
            // With the link /w/a, a change to /w/b is passed over here.
            if (!starts_with_components(path, target)) continue;
            std::string rel;
            if (starts_with_components(path, root_)) {
                rel = normalize_rel_path(path.lexically_relative(root_).string());
            } else {
                rel = path.string();
            }
            Json payload;
            payload["key"] = key_;
            payload["path"] = path.string();
            payload["rel_path"] = rel;
            emitter_.emit("vorn:write-through-detected", payload);
            return true;
        }
        return false;
    }

    Emitter& emitter_;
    std::string key_;
    fs::path root_;
    std::vector<fs::path> targets_;
    platform::UniqueFd inotify_;
    platform::UniqueFd wake_;
    std::unordered_map<int, fs::path> paths_;
    std::thread thread_;
};

std::mutex g_watchers_m;
std::map<std::string, std::unique_ptr<WriteWatcher>>& watchers() {
    // Never freed, so static destruction at exit joins no watcher thread; stop_all_write_watchers
    // is the way to end them.
    static auto* map = new std::map<std::string, std::unique_ptr<WriteWatcher>>();
    return *map;
}

void warn_watch_failed(const fs::path& folder, int e) {
    log::warn(kWriteWatcherLog, "write watcher: watch({}) failed: {}", folder.string(), std::strerror(e));
}

// The linked folder and every folder below it, reached through the link; links inside
// are not followed.
void watch_tree(WriteWatcher& w, const fs::path& link) {
    // If the top folder cannot be watched the walk is given up, while a failing subfolder is
    // logged and costs only its own watch.
    if (int e = w.add(link, link, kFolderMask)) {
        warn_watch_failed(link, e);
        return;
    }
    std::error_code ec;
    fs::recursive_directory_iterator it(link, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        // is_directory follows links, so a link to a folder has to be ruled out separately.
        if (!it->is_directory(sec) || it->is_symlink(sec)) continue;
        if (int e = w.add(it->path(), it->path(), kFolderMask)) warn_watch_failed(it->path(), e);
    }
}

}  // namespace

// A failed link lookup is returned as the error. Failures of inotify itself are only logged, and
// the caller still gets Unit.
Result<Unit, std::string> start_write_watcher(Emitter& emitter, const std::string& key, const fs::path& worktree) {
    TRY(std::vector<std::string> rels, tracked_symlink_paths(worktree));
    if (rels.empty()) return Unit{};
    std::vector<fs::path> targets;
    for (const auto& rel : rels) targets.push_back(worktree / rel);

    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        log::warn(kWriteWatcherLog, "write watcher: init failed ({}); polling fallback not implemented yet",
                  std::strerror(errno));
        return Unit{};
    }
    auto watcher = std::make_unique<WriteWatcher>(emitter, key, worktree, targets, fd);
    for (const fs::path& link : targets) {
        std::error_code ec;
        if (fs::is_directory(link, ec)) {
            watch_tree(*watcher, link);
        } else if (fs::exists(link, ec)) {
            // Following the link: the watch sits on the workspace's file itself.
            if (int e = watcher->add(link, link, kFileMask)) warn_watch_failed(link, e);
        } else {
            // A link without an existing target cannot be watched through, so its parent folder is
            // watched for changes to the link's own entry.
            const fs::path parent = link.has_parent_path() ? link.parent_path() : link;
            if (int e = watcher->add(parent, parent, kFolderMask)) warn_watch_failed(parent, e);
        }
    }
    watcher->start();
    std::unique_ptr<WriteWatcher> old;
    {
        std::lock_guard lk(g_watchers_m);
        auto& slot = watchers()[key];
        old = std::move(slot);
        slot = std::move(watcher);
    }
    return Unit{};  // `old` stops here, outside the lock
}

void stop_write_watcher(const std::string& key) {
    std::unique_ptr<WriteWatcher> old;
    {
        std::lock_guard lk(g_watchers_m);
        auto it = watchers().find(key);
        if (it == watchers().end()) return;
        old = std::move(it->second);
        watchers().erase(it);
    }
}

void stop_all_write_watchers() {
    // Declared outside the locked block, so the threads are joined one after another with the
    // registry already empty and unlocked.
    std::map<std::string, std::unique_ptr<WriteWatcher>> all;
    {
        std::lock_guard lk(g_watchers_m);
        all.swap(watchers());
    }
}

}  // namespace vorn
