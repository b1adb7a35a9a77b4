#pragma once
// Splits a text into words as a POSIX shell would, without any expansion.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// Nothing on an unterminated quote or a backslash at the very end.
std::optional<std::vector<std::string>> split_shell_words(std::string_view text);

}  // namespace vorn
