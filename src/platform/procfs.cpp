/*
 * Turns the text files under /proc into process lists, memory counters and start times, and reads
 * or sets the out-of-memory score. The readers share one path: a file is loaded whole, a stat line
 * is cut into fields after the command name, and each number is parsed strictly. A process may end
 * between any two reads, so a missing or malformed file gives an empty result instead of an error.
 * The search for web view helpers works on one process list taken beforehand, not on live lookups.
 */
#include "platform/procfs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/log.hpp"

namespace vorn::procfs {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProcfsLog = "vorn_lib::mem_pressure::linux";
// A WebKit helper is named after its binary (WebKitWebProcess, WebKitNetworkProcess, ...).
constexpr std::string_view kWebViewName = "webkit";
// Also bounds the walk if the parent ids in a list form a loop, which can happen because the
// entries are read one after another.
constexpr int kMaxGenerations = 5;

// Reads to the end of the stream without asking for a size first, since /proc files report a size
// of 0. A read that fails after opening gives a short or empty string, which the number and field
// checks of the callers must reject.
std::optional<std::string> read_small(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The fields of /proc/<pid>/stat after the command name, which may itself hold blanks and
// parentheses: the name ends at the last ')'.
std::optional<std::vector<std::string_view>> stat_fields(std::string_view stat, std::string_view* comm) {
    // For "7 (a) b) S 1" the name is "a) b" and the fields are "S" and "1". The name and the
    // fields are views into the caller's text, which must outlive them.
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    if (comm) *comm = stat.substr(open + 1, close - open - 1);
    std::vector<std::string_view> fields;
    std::string_view rest = stat.substr(close + 1);
    while (!rest.empty()) {
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n')) rest.remove_prefix(1);
        if (rest.empty()) break;
        auto end = rest.find_first_of(" \n");
        fields.push_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end);
    }
    return fields;  // fields[0] is the state (field 3 of the file)
}

// The whole text must be the number: "self", "12a", an empty string and a trailing newline all
// give none. This is also how the process list skips the entries of /proc that are not pids.
template <class T>
std::optional<T> to_number(std::string_view s) {
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

std::vector<ProcEntry> snapshot() {
    std::vector<ProcEntry> out;
    std::error_code ec;
    fs::directory_iterator it("/proc", ec);
    if (ec) {
        log::warn(kProcfsLog, "mem_pressure: listing /proc failed: {}", ec.message());
        return out;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto pid = to_number<pid_t>(it->path().filename().string());
        if (!pid) continue;
        auto stat = read_small(it->path() / "stat");
        if (!stat) continue;  // ended meanwhile
        std::string_view comm;
        auto fields = stat_fields(*stat, &comm);
        if (!fields || fields->size() < 2) continue;
        const auto ppid = to_number<pid_t>((*fields)[1]);
        if (!ppid) continue;
        // The name is copied here because it still points into the stat text, which is gone after
        // this round.
        out.push_back({*pid, *ppid, lower(std::string(comm))});
    }
    return out;
}

// The needle must be lower case, as the names in the list are. Processes between a match and self
// need not match themselves: with self 100, a shell 200 below it and a helper 300 below that, the
// first step moves from 300 to 200, and the second finds 100 as the parent and adds 300.
std::vector<pid_t> descendants_named(const std::vector<ProcEntry>& entries, pid_t self, std::string_view needle) {
    auto find = [&](pid_t pid) -> const ProcEntry* {
        for (const auto& e : entries)
            if (e.pid == pid) return &e;
        return nullptr;
    };
    std::vector<pid_t> out;
    for (const auto& candidate : entries) {
        if (candidate.name.find(needle) == std::string::npos) continue;
        const ProcEntry* at = &candidate;
        for (int step = 0; step < kMaxGenerations; ++step) {
            if (at->ppid == self) {
                out.push_back(candidate.pid);
                break;
            }
            // The top of the process tree has parent 0, so there is nothing further to climb.
            if (at->ppid == 0 || at->ppid == at->pid) break;
            at = find(at->ppid);
            if (!at) break;
        }
    }
    return out;
}

std::vector<pid_t> find_webview_children() { return descendants_named(snapshot(), ::getpid(), kWebViewName); }

std::optional<MemoryCounters> memory_counters(pid_t pid) {
    const fs::path dir = fs::path("/proc") / std::to_string(pid);
    auto statm = read_small(dir / "statm");
    auto stat = read_small(dir / "stat");
    if (!statm || !stat) return std::nullopt;
    std::istringstream sm(*statm);
    std::uint64_t size = 0, resident = 0;
    if (!(sm >> size >> resident)) return std::nullopt;
    auto fields = stat_fields(*stat, nullptr);
    // minflt and majflt are fields 10 and 12 of the file.
    if (!fields || fields->size() < 10) return std::nullopt;
    // The field list starts at field 3 of the file, so field n is at index n - 3.
    const auto minflt = to_number<std::uint64_t>((*fields)[7]);
    const auto majflt = to_number<std::uint64_t>((*fields)[9]);
    if (!minflt || !majflt) return std::nullopt;
    const long page = ::sysconf(_SC_PAGESIZE);
    // statm counts in pages: 3 resident pages of 4096 bytes give 12288.
    return MemoryCounters{resident * static_cast<std::uint64_t>(page > 0 ? page : 4096), *minflt + *majflt};
}

std::optional<std::uint64_t> start_time(pid_t pid) {
    auto stat = read_small(fs::path("/proc") / std::to_string(pid) / "stat");
    if (!stat) return std::nullopt;
    auto fields = stat_fields(*stat, nullptr);
    // Field 22 is at index 19, so at least 20 fields are needed.
    if (!fields || fields->size() < 20) return std::nullopt;
    return to_number<std::uint64_t>((*fields)[19]);
}

std::string boot_id() {
    auto text = read_small("/proc/sys/kernel/random/boot_id");
    if (!text) return {};
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
    return *text;
}

std::optional<int> oom_score_adj(pid_t pid) {
    auto text = read_small(fs::path("/proc") / std::to_string(pid) / "oom_score_adj");
    if (!text) return std::nullopt;
    // The newline at the end of the file has to go, or the strict number parse would refuse the
    // text.
    std::string_view t = *text;
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.remove_suffix(1);
    return to_number<int>(t);
}

// The range is not checked here; the kernel refuses a value outside it, and the refusal comes back
// as the returned text.
std::string set_oom_score_adj(pid_t pid, int value) {
    const std::string path = "/proc/" + std::to_string(pid) + "/oom_score_adj";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return "open " + path + " failed: " + std::strerror(errno);
    const std::string text = std::to_string(value);
    const ssize_t n = ::write(fd, text.data(), text.size());
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    // A short write sets no errno, so it is reported as EIO.
    if (n != static_cast<ssize_t>(text.size())) return "write " + path + " failed: " + std::strerror(n < 0 ? err : EIO);
    return {};
}

}  // namespace vorn::procfs
