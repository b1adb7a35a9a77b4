#pragma once
// Turning a program name into the full path of an executable file.
#include <optional>
#include <string>
#include <string_view>

namespace vorn {

// A name with a "/" is an explicit path: returned when it is an existing regular file.
// Otherwise the folders of PATH (split on ":") are searched in order for an executable
// regular file of that name; empty entries are skipped, never the current folder. The
// result is the folder and the name joined, not normalised.
std::optional<std::string> resolve_executable(std::string_view name);

}  // namespace vorn
