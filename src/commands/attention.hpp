#pragma once
// Drawing the user's attention outside the window: the taskbar badge with the number of
// agents ready for the user, and a flash of the taskbar button.
#include <cstdint>

#include "state/command.hpp"

namespace vorn {

// What the badge shows for a ready count.
struct Badge {
    enum class Kind { None, Digit, NinePlus };
    Kind kind = Kind::None;
    std::uint32_t digit = 0;  // 1..9 with Digit
    bool operator==(const Badge&) const = default;
};

Badge overlay_badge(std::uint32_t ready);

// The count the launcher shows for a badge; 0 hides it. Launchers draw their own numerals,
// so "9+" is sent as the first count past nine.
std::uint32_t launcher_count(const Badge& badge);

// Inline commands; they run on the main thread and never fail but on their arguments.
CommandResult set_attention_state(Context& ctx, const Args& a);
CommandResult flash_window(Context& ctx, const Args& a);

}  // namespace vorn
