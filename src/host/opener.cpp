/*
 * Decides whether a path or URL may go to the desktop's default program, and builds the URI for a
 * path that may. A refusal is a text for the caller and an empty optional means go ahead. Paths
 * are judged by name first, then by file mode, then by the name of the resolved target.
 */
#include "host/opener.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fmt/format.h>

#include "host/grants.hpp"

namespace vorn::opener {
namespace {

// Default programs of these run their content (or hand it to an interpreter).
constexpr std::array<std::string_view, 12> kLaunchedTypes = {
    ".desktop", ".jar", ".exe", ".msi", ".com", ".bat", ".cmd", ".appimage", ".run", ".deb", ".rpm", ".flatpakref",
};

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool launched_by_type(const std::filesystem::path& p) {
    // Only the last extension counts, in any case: "a.tar.JAR" gives ".jar".
    const std::string ext = lower(p.extension().string());
    return std::find(kLaunchedTypes.begin(), kLaunchedTypes.end(), ext) != kLaunchedTypes.end();
}

}  // namespace

std::optional<std::string> open_path_refusal(const std::filesystem::path& path) {
    if (path.empty()) return std::string("Refusing to open an empty path");
    if (!path.is_absolute()) return fmt::format("Refusing to open {}: not an absolute path", path.string());
    // The name the caller gave and the file a link leads to are both checked: either may
    // pick the program that opens it.
    if (launched_by_type(path)) return fmt::format("Refusing to open {}: it would be run, not opened", path.string());

    struct stat st {};
    // stat follows links, so the mode is the target's and a dangling link ends here.
    if (::stat(path.c_str(), &st) != 0) return fmt::format("Cannot open {}: no such file or folder", path.string());
    // Folders leave before the mode test below, since their execute bits mean search permission.
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    if (!S_ISREG(st.st_mode)) return fmt::format("Refusing to open {}: not a regular file or folder", path.string());
    if (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) {
        return fmt::format("Refusing to open {}: it is an executable", path.string());
    }
    std::error_code ec;
    const auto target = std::filesystem::canonical(path, ec);
    // A link "notes" to "tool.desktop" passes the first name check and is caught here.
    if (!ec && launched_by_type(target)) {
        return fmt::format("Refusing to open {}: it would be run, not opened", path.string());
    }
    return std::nullopt;
}

std::optional<std::string> open_url_refusal(const std::string& url) {
    if (grants::opener_url_allowed(url)) return std::nullopt;
    return fmt::format("Not allowed to open url {}", url);
}

std::string file_uri(const std::filesystem::path& path) {
    std::string out = "file://";
    // Works byte by byte: a space becomes %20 and a UTF-8 é becomes %C3%A9.
    for (unsigned char c : path.string()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

}  // namespace vorn::opener
