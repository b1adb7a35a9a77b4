#include "host/host.hpp"

#include <cstdio>

#include "app/core.hpp"
#include "host/headless.hpp"

namespace vorn {

int run_host(Core& core, const HostOptions& opts) {
    if (opts.headless) return run_headless(core, opts.port);
    std::fprintf(stderr, "vorn: this build has no desktop window yet; start it with --headless\n");
    return 2;
}

}  // namespace vorn
