#pragma once
// Per-user folders, after the XDG base directories (relative values are ignored).
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace vorn {

struct ProjectDirs {
    std::filesystem::path cache;
    std::filesystem::path config;
    std::filesystem::path data;
};

std::optional<std::filesystem::path> home_dir();
// Computes the folders; creates nothing.
std::optional<ProjectDirs> project_dirs();
// The data folder, or "Could not determine app config directory".
Result<std::filesystem::path, std::string> app_data_dir();
Result<std::filesystem::path, std::string> config_dir();

}  // namespace vorn
