#include "platform/fd_limit.hpp"

#include <sys/resource.h>

namespace vorn {
namespace {
// Written before any child is started, read in forked children only.
rlimit inherited{};
bool raised = false;
}  // namespace

std::uint64_t open_file_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
    return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : lim.rlim_cur;
}

std::uint64_t raise_open_file_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        const rlimit before = lim;
        lim.rlim_cur = lim.rlim_max;
        // Refused where the kernel caps below an unlimited hard limit; the old one then stays.
        if (::setrlimit(RLIMIT_NOFILE, &lim) == 0) {
            inherited = before;
            raised = true;
        }
    }
    return open_file_limit();
}

void restore_inherited_open_file_limit() noexcept {
    if (raised) (void)::setrlimit(RLIMIT_NOFILE, &inherited);
}

}  // namespace vorn
