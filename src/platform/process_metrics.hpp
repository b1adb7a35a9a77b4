#pragma once
// Memory counters of this process and of the web view's helper processes.
#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "base/emitter.hpp"

namespace vorn {

struct ProcessMetrics {
    std::uint64_t vorn_working_set_bytes = 0;
    std::uint32_t vorn_page_fault_count = 0;
    std::uint64_t webview2_total_working_set_bytes = 0;
    std::uint32_t webview2_total_page_fault_count = 0;
    std::uint64_t webview2_child_count = 0;
};

ProcessMetrics collect_process_metrics(const std::vector<pid_t>& children);
Json process_metrics_json(const ProcessMetrics& m);

}  // namespace vorn
