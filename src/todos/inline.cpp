#include "todos/inline.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "base/text.hpp"
#include "todos/ignore.hpp"
#include "todos/regex.hpp"

namespace vorn {
namespace fs = std::filesystem;

namespace {

const Pcre& inline_todo_re() {
    static const Pcre re(R"(\b(TODO|FIXME|HACK|XXX):?)");
    return re;
}

const std::vector<std::string>& skipped_names() {
    static const std::vector<std::string> names = {"node_modules", ".git", ".worktrees", "target",
                                                   "dist",         "build", ".next",     ".cache"};
    return names;
}

constexpr std::size_t kSniffBytes = 8192;

// Reads a file for scanning: false for unreadable, oversized or binary files. The first
// block is checked before the rest is read, so binaries cost one small read.
bool read_text_file(const std::string& path, std::uint64_t max_bytes, std::string& buf) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > max_bytes) {
        ::close(fd);
        return false;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    buf.resize(size + 1);  // one spare byte shows growth past the size read
    std::size_t got = 0;
    bool sniffed = false;
    for (;;) {
        const std::size_t want = !sniffed ? std::min(kSniffBytes, buf.size() - got) : buf.size() - got;
        if (want == 0) break;
        const ssize_t n = ::read(fd, buf.data() + got, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
        if (!sniffed && got >= std::min(kSniffBytes, size)) {
            sniffed = true;
            const std::string_view head(buf.data(), got);
            if (std::memchr(head.data(), '\0', head.size())) {
                ::close(fd);
                return false;
            }
            if (!utf8_valid(head.substr(0, head.size() - utf8_incomplete_tail(head)))) {
                ::close(fd);
                return false;
            }
        }
    }
    ::close(fd);
    if (got > size) return false;  // grew while read: skip rather than read without bound
    buf.resize(got);
    if (got > kSniffBytes && std::memchr(buf.data(), '\0', got)) return false;
    return utf8_valid(buf);
}

std::string rel_display(std::string_view rel) {
    std::string s = utf8_lossy(rel);
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

}  // namespace

InlineTodoItem cap_warning_item(std::string_view word, const InlineScanLimits& limits) {
    InlineTodoItem w;
    w.id = fmt::format("_cap_warning_{}", word);
    w.text = word == "file" ? fmt::format("Scan capped at {} files", limits.max_files)
                            : fmt::format("Scan capped at {} matches", limits.max_matches);
    w.kind = "_cap_warning";
    return w;
}

namespace {

// The markers of one file, first per line, at most `limit` of them.
std::vector<InlineTodoItem> scan_file(const std::string& path, std::string_view rel, std::size_t limit,
                                      std::uint64_t max_bytes, std::string& buf) {
    std::vector<InlineTodoItem> items;
    if (!read_text_file(path, max_bytes, buf)) return items;
    const std::string_view text(buf);
    const Pcre& re = inline_todo_re();
    pcre2_match_data* md = thread_match_data();
    std::string file;  // made on the first match only
    std::size_t pos = 0, line_no = 1, counted = 0;
    while (pos < text.size() && items.size() < limit) {
        const int rc = pcre_match(re, text, pos, true);
        if (rc <= 0) break;
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        const std::size_t at = ov[0];
        line_no += static_cast<std::size_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(counted),
                                                        text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
        counted = at;
        const std::size_t nl_before = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
        const std::size_t line_start = nl_before == std::string_view::npos ? 0 : nl_before + 1;
        std::size_t line_end = text.find('\n', at);
        if (line_end == std::string_view::npos) line_end = text.size();
        if (file.empty()) file = rel_display(rel);
        InlineTodoItem item;
        item.kind = std::string(text.substr(ov[2], ov[3] - ov[2]));
        item.line = static_cast<std::uint32_t>(line_no);
        item.id = fmt::format("{}:{}", file, line_no);
        item.file = file;
        item.text = std::string(trim_whitespace(text.substr(line_start, line_end - line_start)));
        items.push_back(std::move(item));
        // Only the first match of a line counts.
        if (line_end >= text.size()) break;
        pos = line_end + 1;
        counted = pos;
        ++line_no;
    }
    return items;
}

std::size_t scan_threads(const InlineScanLimits& limits) {
    if (limits.threads != 0) return limits.threads;
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
}

// One walk feeds a bounded set of searchers. Files are numbered in walk order and their
// markers kept per file, so the answer and its caps are those of reading the files one
// after another in that order. The walk hands files over in batches and searchers take a
// few at a time, so neither side locks or wakes the other per file.
class ParallelScan {
public:
    explicit ParallelScan(const InlineScanLimits& limits) : limits_(limits) {}

    std::vector<InlineTodoItem> run(const fs::path& root) {
        std::vector<std::jthread> searchers;
        const std::size_t n = scan_threads(limits_);
        for (std::size_t i = 0; i < n; ++i) searchers.emplace_back([this] { search(); });
        try {
            walk_files(root, skipped_names(), [this](const WalkEntry& e) { return add_file(e); });
        } catch (...) {
            finish_walk();
            throw;
        }
        finish_walk();
        searchers.clear();  // joins
        if (failure_) std::rethrow_exception(failure_);
        return merge();
    }

private:
    struct File {
        std::string path;
        std::size_t rel_at = 0;  // where the path relative to the root starts
        std::vector<InlineTodoItem> items;
    };
    static constexpr std::size_t kHandOver = 64;  // files the walk gathers before handing them over
    static constexpr std::size_t kTake = 8;       // files a searcher takes at once

    bool add_file(const WalkEntry& e) {
        if (walked_files_ >= limits_.max_files) {
            overflowed_ = true;
            return false;
        }
        if (enough_.load(std::memory_order_relaxed)) return false;  // the match cap is reached within the files already taken
        ++walked_files_;
        pending_.push_back(File{e.path, e.path.size() - e.rel.size(), {}});
        if (pending_.size() >= kHandOver) hand_over();
        return true;
    }

    void hand_over() {
        if (pending_.empty()) return;
        std::lock_guard lk(m_);
        for (File& f : pending_) files_.push_back(std::move(f));
        pending_.clear();
        if (idle_ > 0) ready_.notify_all();
    }

    void finish_walk() {
        hand_over();
        std::lock_guard lk(m_);
        walked_ = true;
        ready_.notify_all();
    }

    void search() {
        try {
            search_files();
        } catch (...) {
            // Stops the scan; the caller sees the failure as a sequential scan would.
            std::lock_guard lk(m_);
            if (!failure_) failure_ = std::current_exception();
            enough_ = true;
            ready_.notify_all();
        }
    }

    void search_files() {
        std::string buf;
        File* taken[kTake];
        // One more than the cap is enough to show the cap is passed.
        const std::size_t limit = limits_.max_matches == SIZE_MAX ? SIZE_MAX : limits_.max_matches + 1;
        for (;;) {
            std::size_t count = 0;
            {
                std::unique_lock lk(m_);
                ++idle_;
                ready_.wait(lk, [&] { return next_ < files_.size() || walked_ || enough_; });
                --idle_;
                if (enough_ || next_ >= files_.size()) return;
                // A deque keeps elements in place while the walk appends.
                while (count < kTake && next_ < files_.size()) taken[count++] = &files_[next_++];
            }
            // Every file taken is searched, even past the cap: the answer is cut in file order.
            std::size_t found = 0;
            for (std::size_t i = 0; i < count; ++i) {
                File& f = *taken[i];
                const std::string_view rel = std::string_view(f.path).substr(f.rel_at);
                f.items = scan_file(f.path, rel, limit, limits_.max_file_bytes, buf);
                found += f.items.size();
            }
            // Files are taken in order, so once the finished ones hold more than the cap,
            // the cap falls within the files taken so far: the rest need not be read.
            if (found > 0 && found_.fetch_add(found) + found > limits_.max_matches) {
                std::lock_guard lk(m_);
                enough_ = true;
                ready_.notify_all();
            }
        }
    }

    std::vector<InlineTodoItem> merge() {
        std::vector<InlineTodoItem> items;
        for (File& f : files_) {
            for (InlineTodoItem& item : f.items) {
                if (items.size() >= limits_.max_matches) {
                    items.push_back(cap_warning_item("match", limits_));
                    return items;
                }
                items.push_back(std::move(item));
            }
        }
        if (overflowed_) items.push_back(cap_warning_item("file", limits_));
        return items;
    }

    const InlineScanLimits& limits_;
    // The walk's own.
    std::vector<File> pending_;
    std::size_t walked_files_ = 0;
    bool overflowed_ = false;
    // Shared, under m_ unless atomic.
    std::mutex m_;
    std::condition_variable ready_;
    std::deque<File> files_;
    std::size_t next_ = 0;
    std::size_t idle_ = 0;
    bool walked_ = false;
    std::atomic<bool> enough_{false};
    std::atomic<std::size_t> found_{0};
    std::exception_ptr failure_;
};

}  // namespace

std::vector<InlineTodoItem> scan_inline_todos(const fs::path& root, const InlineScanLimits& limits) {
    ParallelScan scan(limits);
    return scan.run(root);
}

Json to_json(const InlineTodoItem& item) {
    Json j = Json::object();
    j["id"] = item.id;
    j["file"] = item.file;
    j["line"] = item.line;
    j["text"] = item.text;
    j["kind"] = item.kind;
    return j;
}

Json to_json(const std::vector<InlineTodoItem>& items) {
    Json arr = Json::array();
    for (const auto& i : items) arr.push_back(to_json(i));
    return arr;
}

Task<std::vector<InlineTodoItem>> list_inline_todos_cached(Runtime& runtime, TodosState& state, std::string workspace,
                                                           bool force) {
    const std::string key = path_key(workspace);
    if (!force) {
        if (auto hit = state.inline_cache.get(key); hit && *hit) {
            const auto age = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                              (*hit)->scanned_at);
            if (age < kInlineCacheMaxAge) co_return (*hit)->items;
        }
    }
    auto scan = [root = fs::path(workspace)]() -> std::vector<InlineTodoItem> {
        try {
            return scan_inline_todos(root);
        } catch (const std::exception&) {
            return {};  // a failed walk answers an empty list
        }
    };
    std::vector<InlineTodoItem> items = co_await run_blocking(runtime.blocking(), std::move(scan));
    auto entry = std::make_shared<InlineScanEntry>();
    entry->items = items;
    entry->scanned_at = std::chrono::steady_clock::now();
    state.inline_cache.insert(key, std::move(entry));
    co_return items;
}

}  // namespace vorn
