#pragma once
// Turning a program name into the full path of an executable file.
#include <optional>
#include <string>
#include <string_view>

namespace vorn {

// A name with a "/" is an explicit path: returned, made absolute, when it is an existing
// regular file. Otherwise the folders of PATH (split on ":") are searched in order for an
// executable regular file of that name; only absolute entries are searched, never an empty
// or relative one. The result is the folder and the name joined, not normalised: always
// an absolute path, so that the program found is the program run wherever it starts.
std::optional<std::string> resolve_executable(std::string_view name);

}  // namespace vorn
