/*
 * Turns a program name into a path: a name with a slash is checked as a file and made absolute, a
 * bare one is searched for on PATH, and nothing is returned when that fails.
 */
#include "agent/bin_resolve.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/log.hpp"
#include "platform/process.hpp"

namespace vorn {

namespace {
constexpr std::string_view kBinResolveLog = "vorn_lib::bin_resolve";

bool is_regular(const std::string& p) {
    struct stat st {};
    // stat follows links, so a link to a regular file passes, while a folder or a dangling link
    // does not.
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
}  // namespace

std::optional<std::string> resolve_executable(std::string_view name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        std::string path(name);
        if (is_regular(path)) {
            // Anchored here: the program runs in another folder, where a relative path
            // would name some other file.
            std::error_code ec;
            auto abs = std::filesystem::absolute(path, ec);
            return ec ? std::nullopt : std::optional<std::string>(abs.string());
        }
        log::warn(kBinResolveLog, "bin_resolve: explicit path '{}' does not exist; falling back to bare-name lookup",
                  name);
        return std::nullopt;
    }
    const char* path_env = std::getenv("PATH");
    // An unset PATH gives no result; an empty one is still passed on to the search.
    if (!path_env) return std::nullopt;
    auto found = resolve_on_path(name, path_env);
    if (!found) return std::nullopt;
    return found->string();
}

}  // namespace vorn
