#pragma once
// One program per data folder. A window registers on the session bus under a name made from
// its data folder, so a second start there shows the running window instead; every start
// also takes the folder's lock (InstanceLock), which covers headless runs and desktops
// without a session bus.
#include <filesystem>
#include <functional>
#include <string>

namespace vorn {

// The bus name of the window that runs on `data_dir`.
std::string window_application_id(const std::filesystem::path& data_dir);

// Claims that name. When another copy holds it, that copy is asked to bring its window to
// the front and this answers true; the caller then ends.
bool hand_over_to_running_window(const std::filesystem::path& data_dir);

// Gives the name up before this program replaces itself, so the new image can claim it.
void release_window_name();

// What the running window does when a later start hands over to it (main thread).
void on_window_handed_over(std::function<void()> present);

}  // namespace vorn
