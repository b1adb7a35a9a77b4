/*
 * Works out the user's cache, config and data folders from the environment. Each XDG variable is
 * tried first, then a fixed path below the home folder, which itself comes from HOME or the
 * password database. The three are resolved together, so one that cannot be found fails
 * app_data_dir() and config_dir() alike.
 */
#include "base/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace vorn {
namespace fs = std::filesystem;

std::optional<fs::path> home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h && fs::path(h).is_absolute()) return fs::path(h);
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* out = nullptr;
    // getpwuid_r returns 0 also when the user has no entry, leaving `out` null, so both are
    // checked.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir && *out->pw_dir)
        return fs::path(out->pw_dir);
    return std::nullopt;
}

namespace {
std::optional<fs::path> xdg(const char* var, const char* fallback_below_home) {
    // With XDG_CACHE_HOME=tmp the value is relative and the result is .cache below the home
    // folder.
    if (const char* v = std::getenv(var); v && *v && fs::path(v).is_absolute()) return fs::path(v);
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / fallback_below_home;
}
}  // namespace

std::optional<ProjectDirs> project_dirs() {
    auto data = xdg("XDG_DATA_HOME", ".local/share");
    auto config = xdg("XDG_CONFIG_HOME", ".config");
    auto cache = xdg("XDG_CACHE_HOME", ".cache");
    if (!data || !config || !cache) return std::nullopt;
    return ProjectDirs{*cache / "vorn", *config / "vorn", *data / "vorn"};
}

Result<fs::path, std::string> app_data_dir() {
    auto d = project_dirs();
    if (!d) return err_text("Could not determine app config directory");
    return d->data;
}

Result<fs::path, std::string> config_dir() {
    auto d = project_dirs();
    if (!d) return err_text("Could not determine app config directory");
    return d->config;
}

}  // namespace vorn
