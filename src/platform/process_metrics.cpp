/*
 * Reads the memory counters of this process and of a given list of child pids, then lays the
 * result out as JSON. Each pid is read from /proc in turn, so the sums are not one instant's
 * picture.
 */
#include "platform/process_metrics.hpp"

#include <unistd.h>

#include <algorithm>
#include <limits>

#include "platform/procfs.hpp"

namespace vorn {

namespace {
std::uint32_t saturate_u32(std::uint64_t v) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}
}  // namespace

ProcessMetrics collect_process_metrics(const std::vector<pid_t>& children) {
    ProcessMetrics m;
    // When the counters can't be read, both own fields stay 0.
    if (auto own = procfs::memory_counters(::getpid())) {
        m.vorn_working_set_bytes = own->resident_bytes;
        m.vorn_page_fault_count = saturate_u32(own->page_faults);
    }
    std::uint64_t faults = 0;
    for (pid_t pid : children) {
        auto c = procfs::memory_counters(pid);
        if (!c) continue;  // ended meanwhile
        m.webview2_total_working_set_bytes += c->resident_bytes;
        // Capping each addend keeps the 64-bit sum far from wrapping; line by line it may pass 32
        // bits, and the total is capped once more below.
        faults += saturate_u32(c->page_faults);
    }
    m.webview2_total_page_fault_count = saturate_u32(faults);
    // Counts the pids passed in, including those skipped above.
    m.webview2_child_count = children.size();
    return m;
}

Json process_metrics_json(const ProcessMetrics& m) {
    Json o = Json::object();
    o["vorn_working_set_bytes"] = m.vorn_working_set_bytes;
    o["vorn_page_fault_count"] = m.vorn_page_fault_count;
    o["webview2_total_working_set_bytes"] = m.webview2_total_working_set_bytes;
    o["webview2_total_page_fault_count"] = m.webview2_total_page_fault_count;
    o["webview2_child_count"] = m.webview2_child_count;
    return o;
}

}  // namespace vorn
