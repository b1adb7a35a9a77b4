#pragma once
// The environment every program we start inherits: ours, without the variables that are
// secrets of this process (the bridge token a headless run was given). Agents, shells,
// hooks and one-shot programs run code we do not control; they must not learn it.
#include <string>
#include <string_view>
#include <vector>

namespace vorn::platform {

// "NAME=value" entries of the process environment, less the private ones, in order.
std::vector<std::string> inherited_environment();

// Whether a "NAME=value" entry (or a bare name) is one of ours that no child may see.
bool is_private_variable(std::string_view entry);

}  // namespace vorn::platform
