#pragma once
// Signals from outside that would end the program on the spot (their default action ends the
// process): each is caught and handed to the host as a byte on a pipe, so that the program
// ends the way Quit ends it, with the session saved.
#include <string>
#include <vector>

namespace vorn::platform {

// Those signals, in ascending order (the real-time ones included).
std::vector<int> ending_signals();

// Catches every ending signal that nothing else in the process handles or ignores (once;
// later calls answer the same descriptor). Each caught signal writes its number as one byte
// to a pipe whose read end (non-blocking, close-on-exec) is answered; -1 when no pipe could
// be made, and then nothing is caught.
int catch_ending_signals();

// "SIGTERM", "SIGRTMIN+3", or "signal 70".
std::string signal_name(int sig);

}  // namespace vorn::platform
