#pragma once
// The headless host: the same core and dispatcher without GTK, serving the interface
// assets on http://127.0.0.1:N/ and the bridge as a WebSocket at /__bridge.
#include <cstdint>

namespace vorn {

struct Core;

// Runs until SIGINT/SIGTERM or exit_app; returns the exit code.
int run_headless(Core& core, std::uint16_t port);

}  // namespace vorn
