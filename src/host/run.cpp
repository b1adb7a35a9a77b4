#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "app/core.hpp"
#include "base/fatal.hpp"
#include "base/log.hpp"
#include "base/raw_json.hpp"
#include "host/engine_settings.hpp"
#include "base/folders.hpp"
#include "host/host.hpp"
#include "host/instance.hpp"
#include "platform/instance_lock.hpp"
#include "platform/child_env.hpp"
#include "platform/ending_signals.hpp"
#include "platform/fd_limit.hpp"

namespace vorn {

namespace {
// Never destroyed, so never released before the process is gone: a second copy must not
// start on the data folder while this one still ends its work, whichever way it ends.
InstanceLock& instance_lock = *new InstanceLock();
}  // namespace

int run(int argc, char** argv) {
    log::init_from_env();
    install_panic_hook();
    mark_main_thread();
    // Pipe writes handle EPIPE themselves.
    std::signal(SIGPIPE, SIG_IGN);
    // Before any thread starts: a signal that would end the program on the spot ends it as
    // Quit does, once the host reads it.
    platform::catch_ending_signals();
    // Agents, terminals, watches and connections each hold descriptors; 1,024 runs out.
    raise_open_file_limit();
    // Large answers and their frames are freed as soon as they are sent; their pages
    // should leave the process then, not stay with the allocator.
    return_large_blocks_to_system();

    HostOptions opts;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--headless") {
            opts.headless = true;
        } else if (a == "--port" && i + 1 < argc) {
            const char* text = argv[++i];
            char* end = nullptr;
            errno = 0;
            const long p = std::strtol(text, &end, 10);
            if (end == text || *end != '\0' || errno != 0 || p < 0 || p > 65535) {
                std::fprintf(stderr, "vorn: invalid port %s\n", argv[i]);
                return 2;
            }
            opts.port = static_cast<std::uint16_t>(p);
        } else {
            std::fprintf(stderr, "usage: vorn [--headless [--port N]]\n");
            return 2;
        }
    }

    // Before the core's threads start; web processes inherit it, agents do not.
    if (!opts.headless) {
        for (const auto& [name, value] : kScriptEngineDefaults) platform::set_own_default(name, value);
    }

    // One program per data folder: two would each save their own session over the other's.
    if (auto dirs = project_dirs()) {
        std::error_code ec;
        std::filesystem::create_directories(dirs->data, ec);
        if (!opts.headless && hand_over_to_running_window(dirs->data)) {
            std::fprintf(stderr, "vorn: already running on %s; its window was brought to the front\n",
                         dirs->data.c_str());
            return 0;
        }
        if (!ec) {
            InstanceLock::Refusal refusal;
            instance_lock = InstanceLock::acquire(dirs->data, refusal);
            if (!instance_lock.held()) {
                if (refusal.holder) {
                    std::fprintf(stderr, "vorn: %s\n", refusal.message.c_str());
                    return 1;
                }
                log::warn("vorn_lib::host", "{}", refusal.message);
            }
        }
    }

    Core core(init_session_manager_or_die());
    return run_host(core, opts);
}

}  // namespace vorn
