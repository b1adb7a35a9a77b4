#pragma once
// The agent summary on the notification-area icon: counts kept process-wide, the tooltip
// built from them and handed to the host.
#include <cstdint>
#include <string>

namespace vorn {

struct Context;

// The counts last reported: live agents (by spawn and teardown) and ready agents (by the
// interface). Starts at (0, 0) and is never reset.
struct TrayCounts {
    std::uint32_t total = 0;
    std::uint32_t ready = 0;
};

std::string tray_tooltip_text(std::uint32_t total, std::uint32_t ready);

// Stores the live agent count and shows the tooltip built with the remembered ready count.
// Any thread.
void update_tray_agent_count(Context& ctx, std::uint32_t total);
// Stores the ready count and shows the tooltip built with the remembered total.
void update_tray_ready_count(Context& ctx, std::uint32_t ready);

TrayCounts tray_counts();

}  // namespace vorn
