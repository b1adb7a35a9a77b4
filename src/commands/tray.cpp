/*
 * Builds the tray tooltip from two counts that are updated separately. Each update stores its own
 * count and combines it with the other cached one under a single mutex, then hands the text to the
 * host, if there is one.
 */
#include "commands/tray.hpp"

#include <fmt/format.h>

#include <mutex>

#include "state/context.hpp"

namespace vorn {
namespace {

std::mutex g_tray_mutex;
TrayCounts g_tray_cache;

void apply(Context& ctx, std::string text) {
    if (ctx.host) ctx.host->apply_tray_tooltip(std::move(text));
}

}  // namespace

std::string tray_tooltip_text(std::uint32_t total, std::uint32_t ready) {
    const std::string_view s = total == 1 ? "" : "s";
    if (total == 0) return "Vorn (idle)";
    // Order matters: zero agents were handled above. For 3 agents, ready 0 gives "all working",
    // ready 1 gives "3 agents, 1 ready", and ready 3 gives just "3 agents".
    if (ready == 0) return fmt::format("Vorn ({} agent{} \u2014 all working)", total, s);
    if (ready < total) return fmt::format("Vorn ({} agent{}, {} ready)", total, s, ready);
    return fmt::format("Vorn ({} agent{})", total, s);
}

void update_tray_agent_count(Context& ctx, std::uint32_t total) {
    std::string text;
    {
        std::lock_guard lk(g_tray_mutex);
        g_tray_cache.total = total;
        text = tray_tooltip_text(total, g_tray_cache.ready);
    }
    // Never across the host call: the host may take its own locks.
    apply(ctx, std::move(text));
}

void update_tray_ready_count(Context& ctx, std::uint32_t ready) {
    std::string text;
    {
        std::lock_guard lk(g_tray_mutex);
        g_tray_cache.ready = ready;
        text = tray_tooltip_text(g_tray_cache.total, ready);
    }
    apply(ctx, std::move(text));
}

TrayCounts tray_counts() {
    std::lock_guard lk(g_tray_mutex);
    return g_tray_cache;
}

}  // namespace vorn
