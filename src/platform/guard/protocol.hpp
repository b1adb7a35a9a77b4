#pragma once
// What the pseudo-terminal guard and its starter tell each other.
#include <cstdint>

namespace vorn::platform::guard {

// The guard's end of the watch pipe: end of file means our starter is gone.
inline constexpr int kWatchFd = 3;
// Reports to the starter; closed (end of file) once the program has been started.
inline constexpr int kStatusFd = 4;

inline constexpr std::int32_t kProgramPid = 'P';
inline constexpr std::int32_t kError = 'E';

struct Message {
    std::int32_t tag;
    std::int32_t value;
};

}  // namespace vorn::platform::guard
