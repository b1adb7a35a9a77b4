/*
 * Passes the agent counts on to the tray and the launcher badge, and asks the host to flash the
 * window. The ready count becomes a badge and then a launcher number, so the cap at nine is
 * decided in one place. A missing window or a failed host call is logged and still answered with
 * null.
 */
#include "commands/attention.hpp"

#include "base/args.hpp"
#include "base/log.hpp"
#include "commands/tray.hpp"

namespace vorn {
namespace {

constexpr std::string_view kAttentionLog = "vorn_lib::attention";

}  // namespace

// For example, 7 gives the digit 7, while 12 gives NinePlus and so 10 at the launcher. NinePlus
// keeps digit at 0, so all counts past nine compare equal.
Badge overlay_badge(std::uint32_t ready) {
    if (ready == 0) return {};
    if (ready <= 9) return {Badge::Kind::Digit, ready};
    return {Badge::Kind::NinePlus, 0};
}

std::uint32_t launcher_count(const Badge& badge) {
    switch (badge.kind) {
        case Badge::Kind::None: return 0;
        case Badge::Kind::Digit: return badge.digit;
        case Badge::Kind::NinePlus: return 10;
    }
    return 0;
}

CommandResult set_attention_state(Context& ctx, const Args& a) {
    TRY(const std::uint32_t total, a.get<std::uint32_t>("total"));
    TRY(const std::uint32_t ready, a.get<std::uint32_t>("ready"));

    // The tray comes before the host check, so its counts are updated even when there is no window
    // to badge.
    update_tray_agent_count(ctx, total);
    update_tray_ready_count(ctx, ready);

    if (!ctx.host) {
        log::warn(kAttentionLog, "attention: main window not found, skipping badge update");
        return Json(nullptr);
    }
    const auto r = ctx.host->set_badge_count(launcher_count(overlay_badge(ready)));
    if (r.status == HostServices::WindowCall::NoWindow) {
        log::warn(kAttentionLog, "attention: main window not found, skipping badge update");
    } else if (r.status == HostServices::WindowCall::Failed) {
        log::warn(kAttentionLog, "attention: set_overlay_icon failed: {}", r.error);
    }
    return Json(nullptr);
}

CommandResult flash_window(Context& ctx, const Args&) {
    if (!ctx.host) {
        log::warn(kAttentionLog, "attention: main window not found, skipping flash");
        return Json(nullptr);
    }
    const auto r = ctx.host->request_user_attention();
    if (r.status == HostServices::WindowCall::NoWindow) {
        log::warn(kAttentionLog, "attention: main window not found, skipping flash");
    } else if (r.status == HostServices::WindowCall::Failed) {
        log::warn(kAttentionLog, "attention: request_user_attention failed: {}", r.error);
    }
    return Json(nullptr);
}

}  // namespace vorn
