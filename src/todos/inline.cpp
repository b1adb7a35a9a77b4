#include "todos/inline.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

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

std::vector<InlineTodoItem> scan_inline_todos(const fs::path& root, const InlineScanLimits& limits) {
    std::vector<InlineTodoItem> items;
    std::size_t files = 0;
    std::string buf;
    const Pcre& re = inline_todo_re();
    pcre2_match_data* md = thread_match_data();
    const auto on_file = [&](const WalkEntry& e) -> bool {
        if (files + 1 > limits.max_files) {
            items.push_back(cap_warning_item("file", limits));
            return false;
        }
        ++files;
        if (!read_text_file(e.path, limits.max_file_bytes, buf)) return true;
        const std::string_view text(buf);
        std::string file;  // made on the first match only
        std::size_t pos = 0, line_no = 1, counted = 0;
        while (pos < text.size()) {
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
            if (items.size() >= limits.max_matches) {
                items.push_back(cap_warning_item("match", limits));
                return false;
            }
            if (file.empty()) file = rel_display(e.rel);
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
        return true;
    };
    walk_files(root, skipped_names(), on_file);
    return items;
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
