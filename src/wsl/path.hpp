#pragma once
// Folders inside a WSL distribution, as Windows spells them (\\wsl$\Ubuntu\home\me or
// \\wsl.localhost\Ubuntu\home\me). Pure text work; such paths do not occur on Linux, but
// the git runner and the agent runtime still recognise and translate them.
#include <filesystem>
#include <optional>
#include <string>

#include "error/app_error.hpp"

namespace vorn {

struct WslPath {
    std::string distro;      // as written in the path, case kept
    std::string linux_path;  // "/"-separated, always starting with "/"

    bool operator==(const WslPath&) const = default;
};

// True when the path, with "/" read as "\" and case ignored, starts with \\wsl$\ or
// \\wsl.localhost\; nothing else is checked.
bool is_wsl_path(const std::filesystem::path& path);

// Splits a WSL path into distribution and Linux path; InvalidPath otherwise.
AppResult<WslPath> parse_wsl_path(const std::filesystem::path& path);

// parse_wsl_path for WSL paths, with a parse failure dropped: such a folder is native.
std::optional<WslPath> wsl_path_of(const std::filesystem::path& path);

}  // namespace vorn
