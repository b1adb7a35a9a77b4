#include "platform/launch.hpp"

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

void open_folder_with_xdg_open(const std::filesystem::path& folder) {
    ProcessSpec spec;
    spec.program = "xdg-open";
    spec.args = {folder.string()};
    launch_detached(std::move(spec), "vorn_lib::commands");
}

}  // namespace vorn
