/*
 * Ties a data folder to one name on the session bus, so that a second start on the folder can wake
 * the first. The folder's path is hashed into the name, and registering it either makes this
 * process the owner or finds another one to activate. The owner keeps its GApplication in a
 * global, which the later release uses to reach the bus. The present callback is read when an
 * activation arrives, so it may be set after registration.
 */
#include "host/instance.hpp"

#include <gio/gio.h>

#include <cstdint>
#include <fmt/format.h>

#include "base/log.hpp"

namespace vorn {
namespace {

constexpr std::string_view kInstanceLog = "vorn_lib::host::instance";

// Held for the whole run: the bus name goes with it.
GApplication* g_primary = nullptr;
std::function<void()>* g_present = nullptr;

}  // namespace

std::string window_application_id(const std::filesystem::path& data_dir) {
    // Resolving links and relative parts gives two spellings of one folder the same name.
    std::error_code ec;
    auto dir = std::filesystem::weakly_canonical(data_dir, ec);
    if (ec) dir = data_dir;
    // FNV-1a: a bus name element allows letters, digits and '_' only.
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : dir.string()) {
        h ^= c;
        h *= 1099511628211ull;
    }
    // The "d" keeps the last element from starting with a digit, which bus names forbid.
    return fmt::format("dev.vorn.Vorn.d{:016x}", h);
}

bool hand_over_to_running_window(const std::filesystem::path& data_dir) {
    const std::string id = window_application_id(data_dir);
    GApplication* app = g_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(app, "activate", G_CALLBACK(+[](GApplication*, gpointer) {
                         if (g_present && *g_present) (*g_present)();
                     }),
                     nullptr);
    GError* error = nullptr;
    if (!g_application_register(app, nullptr, &error)) {
        // No session bus: the data folder's lock still keeps a second copy out.
        log::warn(kInstanceLog, "cannot register {} on the session bus: {}", id, error ? error->message : "?");
        g_clear_error(&error);
        g_object_unref(app);
        return false;
    }
    if (!g_application_get_is_remote(app)) {
        g_primary = app;
        return false;
    }
    // On a remote instance this only sends a message; the flush gets it out before the caller ends
    // the process.
    g_application_activate(app);
    if (GDBusConnection* bus = g_application_get_dbus_connection(app))
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(app);
    return true;
}

void release_window_name() {
    if (!g_primary) return;
    GDBusConnection* bus = g_application_get_dbus_connection(g_primary);
    const char* id = g_application_get_application_id(g_primary);
    if (!bus || !id) return;
    GError* error = nullptr;
    // Synchronous, with a 2000 ms limit, because the next image may claim the name right after
    // this returns.
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", id), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    if (r) g_variant_unref(r);
    if (error) log::warn(kInstanceLog, "cannot release {}: {}", id, error->message);
    g_clear_error(&error);
}

void on_window_handed_over(std::function<void()> present) {
    if (!g_present) g_present = new std::function<void()>;
    *g_present = std::move(present);
}

}  // namespace vorn
