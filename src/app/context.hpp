#pragma once
// What a command receives besides its arguments.
#include <memory>

#include "app/app_state.hpp"
#include "app/emitter.hpp"
#include "app/runtime.hpp"

namespace vorn {

class AgentRegistry;

// Services of the desktop host that the core calls (window, tray, attention, dialogs,
// opener). The headless host implements them as no-ops where there is no window.
class HostServices {
public:
    virtual ~HostServices() = default;
    // Ends the application with the given code.
    virtual void exit_app(int code) = 0;
};

struct Context {
    Runtime& runtime;
    AppState& state;
    std::shared_ptr<AgentRegistry> registry;
    Emitter& emitter;
    HostServices* host = nullptr;
};

}  // namespace vorn
