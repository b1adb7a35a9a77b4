#pragma once
// The wall clock as Unix seconds, the unit of the records we store.
#include <chrono>
#include <cstdint>

namespace vorn {

inline std::uint64_t unix_now_secs() {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace vorn
