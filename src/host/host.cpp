/*
 * Picks the headless server or the window; the port reaches only the former.
 */
#include "host/host.hpp"

#include "app/core.hpp"
#include "host/headless.hpp"
#include "host/window.hpp"

namespace vorn {

int run_host(Core& core, const HostOptions& opts) {
    if (opts.headless) return run_headless(core, opts.port);
    return run_window(core);
}

}  // namespace vorn
