#include "agent/bin_resolve.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/log.hpp"

namespace vorn {

namespace {
constexpr std::string_view kTarget = "vorn_lib::bin_resolve";

bool is_regular(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
}  // namespace

std::optional<std::string> resolve_executable(std::string_view name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        std::string path(name);
        if (is_regular(path)) return path;
        log::warn(kTarget, "bin_resolve: explicit path '{}' does not exist; falling back to bare-name lookup", name);
        return std::nullopt;
    }
    const char* path_env = std::getenv("PATH");
    if (!path_env) return std::nullopt;
    std::string_view rest = path_env;
    while (true) {
        const std::size_t sep = rest.find(':');
        const std::string_view dir = rest.substr(0, sep);
        // An empty entry would mean the current folder, which is never searched.
        if (!dir.empty()) {
            std::string candidate(dir);
            if (candidate.back() != '/') candidate += '/';
            candidate += name;
            if (is_regular(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        if (sep == std::string_view::npos) break;
        rest.remove_prefix(sep + 1);
    }
    return std::nullopt;
}

}  // namespace vorn
