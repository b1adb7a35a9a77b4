#pragma once
// The desktop host: one GTK window "main" showing the embedded interface in a web view,
// with the bridge over a script message handler, the tray icon and the attention signals.
namespace vorn {

struct Core;

// Runs the GTK main loop until the application exits; returns the exit code.
int run_window(Core& core);

}  // namespace vorn
