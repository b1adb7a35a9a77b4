#pragma once
// Session-bus calls of the desktop host: the launcher badge and the file manager.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vorn::desktop_bus {

// The launcher's count badge (com.canonical.Unity.LauncherEntry); 0 hides it. The error
// text when there is no session bus.
std::optional<std::string> set_launcher_count(std::uint32_t count);

// Shows the item selected in the file manager (org.freedesktop.FileManager1.ShowItems),
// else opens its folder with the default program. `done` gets the error text, or nothing;
// it runs on the main thread.
void reveal_item(const std::filesystem::path& path, std::function<void(std::optional<std::string>)> done);

// ShowItems for one file, waiting for the file manager's answer (any thread, no main loop
// needed); the error text when no file manager took it.
std::optional<std::string> show_items_sync(const std::filesystem::path& path);

// Returns at once: show_items_sync on a thread of its own, else xdg-open of the folder.
void reveal_or_open_folder(const std::filesystem::path& path);

// Whether anything on the session bus hosts notification-area icons.
bool tray_host_present();

// Opens a URI with the desktop's default program; the error text on failure.
std::optional<std::string> open_default(const std::string& uri);

}  // namespace vorn::desktop_bus
