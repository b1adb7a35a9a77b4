#pragma once
// What a command receives besides its arguments.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "state/app_state.hpp"
#include "base/emitter.hpp"
#include "base/runtime.hpp"
#include "platform/launch.hpp"

namespace vorn {

class AgentRegistry;

// Services of the desktop host that the core calls (window, tray, attention, dialogs,
// opener). The headless host implements them as no-ops where there is no window.
class HostServices {
public:
    virtual ~HostServices() = default;
    // Ends the application with the given code.
    virtual void exit_app(int code) = 0;

    // Outcome of a call on the main window: nothing when it went through.
    enum class WindowCall { Done, NoWindow, Failed };
    struct WindowCallResult {
        WindowCall status = WindowCall::NoWindow;
        std::string error;  // with Failed
    };

    // Any thread; carried out on the main thread. Without a notification-area icon: nothing.
    virtual void apply_tray_tooltip(std::string text) { (void)text; }
    // Main thread. The taskbar badge: 0 removes it.
    virtual WindowCallResult set_badge_count(std::uint32_t count) {
        (void)count;
        return {};
    }
    // Main thread. Asks the window system to draw the user's attention to the window.
    virtual WindowCallResult request_user_attention() { return {}; }
    // Any thread; returns at once. Shows the file selected in the desktop's file manager,
    // else opens its folder; the outcome is not reported. Without a session bus only the
    // folder can be opened.
    virtual void reveal_in_file_manager(const std::filesystem::path& file) {
        open_folder_with_xdg_open(file.parent_path());
    }
};

struct Context {
    Runtime& runtime;
    AppState& state;
    std::shared_ptr<AgentRegistry> registry;
    Emitter& emitter;
    HostServices* host = nullptr;
    // Owns `emitter` when set, so that readers of terminal output can outlive a command.
    std::shared_ptr<Emitter> emitter_owner = nullptr;
};

// The emitter as a shared pointer: the owner when there is one, else a non-owning alias.
inline std::shared_ptr<Emitter> shared_emitter(Context& ctx) {
    if (ctx.emitter_owner) return ctx.emitter_owner;
    return std::shared_ptr<Emitter>(std::shared_ptr<void>{}, &ctx.emitter);
}

// What agents and terminals are given of the application.
inline AgentServices agent_services(Context& ctx) {
    return AgentServices{ctx.runtime, shared_emitter(ctx), ctx.registry, ctx.state.agent_exit_tx};
}

}  // namespace vorn
