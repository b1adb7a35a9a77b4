#pragma once
// What the memory-pressure control needs to know about processes, read from /proc.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn::procfs {

struct ProcEntry {
    pid_t pid = 0;
    pid_t ppid = 0;
    std::string name;  // lower-cased command name
};

// Every process visible in /proc, in listing order.
std::vector<ProcEntry> snapshot();

// The entries whose name contains `needle` and that descend from `self` within five
// generations.
std::vector<pid_t> descendants_named(const std::vector<ProcEntry>& entries, pid_t self, std::string_view needle);

// The web view's helper processes below this one.
std::vector<pid_t> find_webview_children();

struct MemoryCounters {
    std::uint64_t resident_bytes = 0;
    std::uint64_t page_faults = 0;  // minor and major
};
std::optional<MemoryCounters> memory_counters(pid_t pid);

// When the process started, in clock ticks after boot (field 22 of /proc/<pid>/stat); none
// when there is no such process. With the boot id it tells a process from a later one that
// was given the same id.
std::optional<std::uint64_t> start_time(pid_t pid);
// This boot's id (/proc/sys/kernel/random/boot_id), "" when unreadable.
std::string boot_id();

// The kernel's preference for ending a process when memory runs out: -1000..1000.
std::optional<int> oom_score_adj(pid_t pid);
// Empty on success, else why not.
std::string set_oom_score_adj(pid_t pid, int value);

}  // namespace vorn::procfs
