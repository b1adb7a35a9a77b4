#pragma once
// The notification-area icon with its two-item menu. Main thread only.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"

namespace vorn {

struct TrayMenuHandler {
    std::function<void()> show;
    std::function<void()> quit;
};

// The menu item ids and what they do; any other id does nothing.
void on_tray_menu_event(const TrayMenuHandler& handler, std::string_view id);

class TrayIcon {
public:
    // `icon` is a picture file, or empty for a theme icon. A missing tray host is only
    // logged: the icon appears once one starts.
    static Result<std::unique_ptr<TrayIcon>, std::string> create(TrayMenuHandler handler,
                                                                 const std::filesystem::path& icon);
    ~TrayIcon();
    void set_tooltip(const std::string& text);
    std::string tooltip() const;

private:
    TrayIcon() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vorn
