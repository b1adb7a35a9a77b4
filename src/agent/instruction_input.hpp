#pragma once
// Giving a freshly started agent its instruction. A terminal program reads keys one by one
// (canonical line mode off) once it is ready for input; until then, typed text and its
// Enter would sit in the terminal's line buffer and reach the program as a line feed, not
// as a submission.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/runtime.hpp"
#include "error/app_error.hpp"

namespace vorn {

class Agent;

// Whether the pseudo-terminal that process `pid` reads from is out of canonical mode;
// nothing when the process or its terminal cannot be inspected.
std::optional<bool> terminal_reads_keys(std::uint32_t pid);

// Types `text` once the program reads keys (waiting at most 30 s, and not at all when its
// terminal cannot be inspected), then submits it with a separate Enter. A program that never leaves line mode gets it all the same: there the
// Enter ends the line.
Task<AppResult<Unit>> type_and_submit(std::shared_ptr<Agent> agent, std::string text);

}  // namespace vorn
