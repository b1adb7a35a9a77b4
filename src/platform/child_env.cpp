#include "platform/child_env.hpp"

extern char** environ;

namespace vorn::platform {

bool is_private_variable(std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    return name == "VORN_BRIDGE_TOKEN";
}

std::vector<std::string> inherited_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        if (!is_private_variable(*e)) env.emplace_back(*e);
    }
    return env;
}

}  // namespace vorn::platform
