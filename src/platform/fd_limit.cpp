#include "platform/fd_limit.hpp"

#include <sys/resource.h>

namespace vorn {

std::uint64_t open_file_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
    return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(lim.rlim_cur);
}

std::uint64_t raise_open_file_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        // Refused where the kernel caps below an unlimited hard limit; the old one then stays.
        (void)::setrlimit(RLIMIT_NOFILE, &lim);
    }
    return open_file_limit();
}

}  // namespace vorn
