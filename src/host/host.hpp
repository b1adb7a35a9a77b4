#pragma once
// The hosts that run the core: the desktop window, or the headless bridge server.
#include <cstdint>

namespace vorn {

struct Core;

struct HostOptions {
    bool headless = false;
    std::uint16_t port = 0;
};

// Runs the chosen host until the application exits; returns the exit code.
int run_host(Core& core, const HostOptions& opts);

}  // namespace vorn
