#pragma once
// The environment every program we start inherits: ours, without the variables that are
// secrets of this process (the bridge token a headless run was given) and those it set
// only for itself. Agents, shells, hooks and one-shot programs run code we do not control;
// they must not learn our secrets.
#include <string>
#include <string_view>
#include <vector>

namespace vorn::platform {

// "NAME=value" entries of the process environment, less the private ones, in order.
std::vector<std::string> inherited_environment();

// Whether a "NAME=value" entry (or a bare name) is one of ours that no child may see.
bool is_private_variable(std::string_view entry);

// Sets NAME=value for this process and the libraries it loads, unless the user has set NAME;
// what we set is ours, so the programs we start do not inherit it (what the user set, they
// do). Call it before other threads start: it changes the process environment.
void set_own_default(const char* name, const char* value);

}  // namespace vorn::platform
