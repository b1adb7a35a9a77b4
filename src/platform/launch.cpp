#include "platform/launch.hpp"

#include <sys/stat.h>

#include <thread>

#include "base/log.hpp"

namespace vorn {

void launch_detached(ProcessSpec spec, std::string log_target) {
    // What the user opened stays open when this program ends.
    spec.ends_with_program = false;
    std::thread([spec = std::move(spec), target = std::move(log_target)] {
        auto r = run_process(spec);
        if (!r) log::warn(target, "{} could not be started: {}", spec.program, r.error().message());
    }).detach();
}

bool open_folder_with_xdg_open(const std::filesystem::path& folder) {
    // xdg-open runs whatever it is given (a .desktop file is started as a program), and the
    // path may come from a repository: only a folder, named by its resolved absolute path so
    // that no link can be swapped in after the check, is ever handed over.
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(folder, ec);
    struct stat st {};
    if (ec || ::lstat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        log::warn("vorn_lib::commands", "not opened: {} is not a folder", folder.string());
        return false;
    }
    ProcessSpec spec;
    spec.program = "xdg-open";
    spec.args = {real.string()};
    launch_detached(std::move(spec), "vorn_lib::commands");
    return true;
}

}  // namespace vorn
