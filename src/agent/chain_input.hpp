#pragma once
// When a chain successor may be typed its instruction: a terminal program reads keys one
// by one (canonical line mode off) once it is ready for input; until then, typed text and
// its Enter would sit in the terminal's line buffer and reach the program as a line feed,
// not as a submission.
#include <cstdint>
#include <optional>

namespace vorn {

// Whether the pseudo-terminal that process `pid` reads from is out of canonical mode;
// nothing when the process or its terminal cannot be inspected.
std::optional<bool> terminal_reads_keys(std::uint32_t pid);

}  // namespace vorn
