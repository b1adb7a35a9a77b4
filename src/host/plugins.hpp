#pragma once
// The framework commands ("plugin:<plugin>|<command>") the interface may call. The same
// code answers for both hosts; what needs a window is asked of DesktopServices, which only
// the desktop host provides.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "state/context.hpp"
#include "app/dispatcher.hpp"

namespace vorn {

std::string not_supported_text(std::string_view name);

// Called on the main thread of the desktop host.
class DesktopServices {
public:
    virtual ~DesktopServices() = default;
    // A window command by its short name; nothing when this host has no such command.
    virtual std::optional<CommandResult> window_command(std::string_view command, const Json& args) = 0;
    // open, save, message, ask, confirm: answered when the user closes the dialog.
    virtual void dialog(std::string_view command, const Json& args, Responder respond) = 0;
    // Both may wait on the session bus, so they answer later, from any thread.
    virtual void notify(const std::string& title, const std::string& body, Responder respond) = 0;
    virtual void reveal_item(const std::filesystem::path& path, Responder respond) = 0;
    virtual CommandResult open_uri(const std::string& uri) = 0;
    virtual CommandResult restart() = 0;
    // The clipboard and the primary selection ("read", "write"); answered later.
    virtual void clipboard(std::string_view command, const Json& args, Responder respond) {
        (void)args;
        respond(CommandResult(Err{not_supported_text(std::string("plugin:clipboard|") + std::string(command))}));
    }
};

class PluginHost {
public:
    // Without desktop services (headless), window, dialog, notification and opener
    // commands answer an error.
    PluginHost(Context& ctx, DesktopServices* desktop);

    // False when the name is not granted to this window; the caller answers the
    // not-allowed text.
    bool invoke(const std::string& name, const Json& args, const Responder& respond,
                std::string_view window_label = "main");

    // Listener bookkeeping of the event plugin.
    std::size_t listener_count() const;

private:
    void event(std::string_view cmd, const Json& args, const Responder& respond);
    void opener(std::string_view cmd, const Json& args, const Responder& respond);
    void updater(std::string_view cmd, const Json& args, const Responder& respond);

    Context& ctx_;
    DesktopServices* desktop_;
    mutable std::mutex m_;
    std::uint64_t next_listener_ = 1;
    std::map<std::uint64_t, std::string> listeners_;

    struct Pending;
    std::shared_ptr<Pending> pending_;
};

// Facts of the os plugin, and the app plugin's identity.
Json os_fact(std::string_view command);
std::string not_supported_text(std::string_view name);
std::string needs_window_text(std::string_view name);

inline constexpr std::string_view kAppName = "Vorn";
inline constexpr std::string_view kAppIdentifier = "dev.vorn.desktop";

}  // namespace vorn
