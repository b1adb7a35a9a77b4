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
#include <optional>
#include <thread>

#include "base/text.hpp"
#include "platform/bounded_read.hpp"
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
    static const std::vector<std::string> names = {"node_modules", ".git",  ".worktrees", "target",
                                                   "dist",         "build", ".next",      ".cache"};
    return names;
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

// An item's text on the page: a line longer than this is shown as the part around its
// marker, starting this many bytes before it.
constexpr std::uint64_t kInlineTextMax = 1024;
constexpr std::uint64_t kInlineTextLead = 128;

// Cut ends of an excerpt: a character split by the cut is dropped, and an ellipsis says
// that the line goes on.
std::string utf8_excerpt(std::string_view text, bool cut_before, bool cut_after) {
    std::size_t b = 0, e = text.size();
    if (cut_before)
        while (b < e && (static_cast<unsigned char>(text[b]) & 0xC0) == 0x80) ++b;
    if (cut_after) e -= utf8_incomplete_tail(text.substr(b));
    std::string out;
    if (cut_before) out += "\u2026";
    out += trim_whitespace(text.substr(b, e - b));
    if (cut_after) out += "\u2026";
    return out;
}

// Bytes read at a time: a file of any size is searched in bounded memory.
constexpr std::size_t kPiece = 256 * 1024;
// Kept from the end of a piece that ends inside a line: more than the longest marker with
// the character before it, so a marker cut by the piece's end is found in the next one.
constexpr std::size_t kCarry = 16;

class FileScanner {
public:
    FileScanner(int fd, std::uint64_t size, std::string& buf) : fd_(fd), left_(size), buf_(buf) { buf_.resize(kPiece); }

    // The markers of the file, first per line, at most `limit` of them; false when the file
    // cannot be read or is not UTF-8 throughout (its markers then do not count).
    bool run(std::string_view rel, std::size_t limit, std::vector<InlineTodoItem>& items) {
        rel_ = rel;
        limit_ = limit;
        items_ = &items;
        bool first = true;
        for (;;) {
            if (!fill() || !check()) return false;
            if (first) {
                first = false;
                // A byte-order mark is no part of the first line's text.
                if (std::string_view(buf_.data(), len_).starts_with(kUtf8Bom)) from_ = line_off_ = kUtf8Bom.size();
            }
            const std::string_view view(buf_.data(), len_);
            std::size_t complete = len_;
            if (!eof_) {
                const std::size_t nl = view.rfind('\n');
                complete = nl == std::string_view::npos ? 0 : nl + 1;
            }
            if (complete > 0) {
                if (!search_lines(complete)) return false;
                drop_front(complete);
                line_off_ = buf_off_;
                from_ = 0;
            } else if (!eof_) {
                if (!long_line()) return false;
            }
            if (eof_ && len_ == 0) return true;
        }
    }

private:
    // Reads until the buffer is full or the file (as long as it was at the start) ends.
    bool fill() {
        while (len_ < buf_.size() && left_ > 0) {
            const ssize_t n = ::read(fd_, buf_.data() + len_, std::min<std::uint64_t>(buf_.size() - len_, left_));
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (n == 0) {
                left_ = 0;
                break;
            }
            len_ += static_cast<std::size_t>(n);
            left_ -= static_cast<std::uint64_t>(n);
        }
        eof_ = left_ == 0;
        return true;
    }

    // What was read is UTF-8; a sequence cut by the piece's end is checked with the next.
    bool check() {
        const std::string_view fresh(buf_.data() + checked_, len_ - checked_);
        const std::size_t tail = eof_ ? 0 : utf8_incomplete_tail(fresh);
        if (!utf8_valid(fresh.substr(0, fresh.size() - tail))) return false;
        checked_ = len_ - tail;
        return true;
    }

    void drop_front(std::size_t n) {
        std::memmove(buf_.data(), buf_.data() + n, len_ - n);
        len_ -= n;
        checked_ -= n;
        buf_off_ += n;
    }

    // The bytes of [start, end) of the file: from the buffer, or for a line that began in
    // an earlier piece, read again.
    std::optional<std::string> bytes(std::uint64_t start, std::uint64_t end) {
        if (start >= buf_off_) return std::string(buf_.data() + (start - buf_off_), end - start);
        std::string out(end - start, '\0');
        std::size_t got = 0;
        while (got < out.size()) {
            const ssize_t n = ::pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(start + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            got += static_cast<std::size_t>(n);
        }
        return out;
    }

    // The item's text: its line, or for a line longer than the page needs (a minified
    // file), the part around the marker.
    bool add(std::size_t line, std::string_view kind, std::uint64_t start, std::uint64_t end, std::uint64_t at) {
        bool cut_before = false, cut_after = false;
        if (end - start > kInlineTextMax) {
            const std::uint64_t from = at - start > kInlineTextLead ? at - kInlineTextLead : start;
            cut_before = from > start;
            cut_after = end - from > kInlineTextMax;
            start = from;
            end = std::min(end, from + kInlineTextMax);
        }
        auto text = bytes(start, end);
        if (!text) return false;
        if (cut_before || cut_after) *text = utf8_excerpt(*text, cut_before, cut_after);
        if (file_.empty()) file_ = rel_display(rel_);
        InlineTodoItem item;
        item.kind = std::string(kind);
        item.line = static_cast<std::uint32_t>(line);
        item.id = fmt::format("{}:{}", file_, line);
        item.file = file_;
        item.text = cut_before || cut_after ? std::move(*text) : std::string(trim_whitespace(*text));
        items_->push_back(std::move(item));
        return true;
    }

    // Searches the whole lines held in buf_[0, complete), from from_ on.
    bool search_lines(std::size_t complete) {
        const std::string_view text(buf_.data(), complete);
        std::size_t pos = from_, counted = from_;
        if (items_->size() < limit_) {
            const Pcre& re = inline_todo_re();
            pcre2_match_data* md = thread_match_data();
            while (pos < complete && items_->size() < limit_) {
                if (pcre_match(re, text, pos, true) <= 0) break;
                const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
                const std::size_t at = ov[0];
                line_no_ += static_cast<std::size_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(counted),
                                                                text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
                const std::size_t nl_before = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
                // No line break before it in the buffer: the line began in an earlier piece.
                const std::uint64_t start = nl_before == std::string_view::npos ? line_off_ : buf_off_ + nl_before + 1;
                std::size_t end = text.find('\n', at);
                if (end == std::string_view::npos) end = complete;
                const std::string_view kind = text.substr(ov[2], ov[3] - ov[2]);
                if (!add(line_no_, kind, start, buf_off_ + end, buf_off_ + at)) return false;
                // Only the first match of a line counts.
                pos = end + 1;
                counted = std::min(pos, complete);
                if (end < complete) ++line_no_;
            }
        }
        if (counted < complete)
            line_no_ += static_cast<std::size_t>(
                std::count(text.begin() + static_cast<std::ptrdiff_t>(counted), text.end(), '\n'));
        return true;
    }

    // The buffer is full and holds no line break: search what it holds, and on a match read
    // on to the line's end; otherwise keep only its last few bytes.
    bool long_line() {
        if (items_->size() < limit_) {
            const std::string_view text(buf_.data(), len_);
            if (pcre_match(inline_todo_re(), text, from_, true) > 0) {
                const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(thread_match_data());
                const std::string kind(text.substr(ov[2], ov[3] - ov[2]));
                const std::size_t line = line_no_;
                const std::uint64_t at = buf_off_ + ov[0];
                // The rest of the line, checked as it is read.
                std::size_t nl = std::string_view::npos;
                drop_front(checked_);  // a character cut by the piece's end is checked whole
                for (;;) {
                    if (!fill() || !check()) return false;
                    nl = std::string_view(buf_.data(), len_).find('\n');
                    if (nl != std::string_view::npos || eof_) break;
                    drop_front(checked_);
                }
                const std::uint64_t end = buf_off_ + (nl == std::string_view::npos ? len_ : nl);
                if (!add(line, kind, line_off_, end, at)) return false;
                if (nl == std::string_view::npos) {
                    drop_front(len_);
                } else {
                    drop_front(nl + 1);
                    ++line_no_;
                }
                line_off_ = buf_off_;
                from_ = 0;
                return true;
            }
        }
        std::size_t keep = len_ - kCarry;
        while (keep > 0 && (static_cast<unsigned char>(buf_[keep]) & 0xC0) == 0x80) --keep;
        drop_front(keep);
        // The first character kept only tells the word boundary of the next.
        std::size_t ill = 0;
        from_ = utf8_sequence_length(std::string_view(buf_.data(), len_), 0, ill);
        return true;
    }

    int fd_;
    std::uint64_t left_;
    std::string& buf_;
    std::string_view rel_;
    std::size_t limit_ = 0;
    std::vector<InlineTodoItem>* items_ = nullptr;
    std::string file_;            // made on the first match only
    std::size_t len_ = 0;         // bytes held
    std::size_t checked_ = 0;     // bytes held that are known to be UTF-8
    std::size_t from_ = 0;        // where the search goes on in the buffer
    std::uint64_t buf_off_ = 0;   // file offset of buf_[0]
    std::uint64_t line_off_ = 0;  // file offset where the current line starts
    std::size_t line_no_ = 1;
    bool eof_ = false;
};

// The markers of one file, first per line, at most `limit` of them; none for a file that
// cannot be read or is not UTF-8 throughout.
std::vector<InlineTodoItem> scan_file(const std::string& path, std::string_view rel, std::size_t limit,
                                      std::string& buf) {
    std::vector<InlineTodoItem> items;
    // Not a link, and a FIFO put in a file's place does not hold the scan.
    const int fd = open_regular_file(path, false);
    if (fd < 0) return items;
    struct stat st {};
    bool ok = false;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        FileScanner scanner(fd, static_cast<std::uint64_t>(st.st_size), buf);
        ok = scanner.run(rel, limit, items);
    }
    ::close(fd);
    if (!ok) items.clear();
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
        if (enough_.load(std::memory_order_relaxed))
            return false;  // the match cap is reached within the files already taken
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
                f.items = scan_file(f.path, rel, limit, buf);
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
            const auto age =
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - (*hit)->scanned_at);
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
