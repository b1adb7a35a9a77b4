/*
 * Filters the environment handed to child programs: set_own_default records the names it sets, and
 * is_private_variable checks entries against that list under own_mutex.
 */
#include "platform/child_env.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <unistd.h>  // environ

namespace vorn::platform {

namespace {

std::mutex own_mutex;
std::vector<std::string> own_names;

}  // namespace

bool is_private_variable(std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    if (name == "VORN_BRIDGE_TOKEN") return true;
    std::lock_guard lock(own_mutex);
    return std::find(own_names.begin(), own_names.end(), name) != own_names.end();
}

void set_own_default(const char* name, const char* value) {
    // A variable set to an empty string counts as set too, so it is left alone and not recorded as
    // ours.
    if (std::getenv(name) != nullptr) return;
    if (::setenv(name, value, 0) != 0) return;
    std::lock_guard lock(own_mutex);
    own_names.emplace_back(name);
}

std::vector<std::string> inherited_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        if (!is_private_variable(*e)) env.emplace_back(*e);
    }
    return env;
}

}  // namespace vorn::platform
