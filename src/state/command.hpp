#pragma once
// What every command body answers with, and what it receives besides its arguments.
#include <string>

#include "base/args.hpp"
#include "base/emitter.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "state/context.hpp"

namespace vorn {

using CommandResult = Result<Json, std::string>;

}  // namespace vorn
