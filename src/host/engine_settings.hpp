#pragma once
// Settings of the window's script engine, given as the environment variables it reads when
// a web process starts. Shared with the start-up benchmark's reference window, so that only
// the page differs between the two.

#include <utility>

namespace vorn {

// The page runs most of its code a few hundred times while the first screen is drawn and
// then waits. With the engine's defaults that code is compiled, and the compiled code and
// the compilers' own memory stay with the web process for as long as it lives (about 7 MiB
// at idle). Ten times the default call count still compiles what is really hot (terminal
// output, typing) within its first moments.
inline constexpr std::pair<const char*, const char*> kScriptEngineDefaults[] = {
    {"JSC_thresholdForJITAfterWarmUp", "5000"},
};

}  // namespace vorn
