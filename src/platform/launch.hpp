#pragma once
// Starting a desktop helper program without waiting for it.
#include <filesystem>
#include <string>

#include "platform/process.hpp"

namespace vorn {

// Runs the program on a thread of its own, so that a helper that stays in the foreground
// never holds a pool thread; a failure to start is logged under `log_target`.
void launch_detached(ProcessSpec spec, std::string log_target);

// Opens the folder with the desktop's default program (xdg-open). Anything that does not
// resolve to a folder (a link to a file, a .desktop file) is refused: false, nothing started.
bool open_folder_with_xdg_open(const std::filesystem::path& folder);

}  // namespace vorn
