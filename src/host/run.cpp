#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/core.hpp"
#include "base/fatal.hpp"
#include "base/log.hpp"
#include "base/raw_json.hpp"
#include "host/engine_settings.hpp"
#include "host/host.hpp"
#include "platform/child_env.hpp"
#include "platform/fd_limit.hpp"

namespace vorn {

int run(int argc, char** argv) {
    log::init_from_env();
    install_panic_hook();
    mark_main_thread();
    // Pipe writes handle EPIPE themselves.
    std::signal(SIGPIPE, SIG_IGN);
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

    Core core(init_session_manager_or_die());
    return run_host(core, opts);
}

}  // namespace vorn
