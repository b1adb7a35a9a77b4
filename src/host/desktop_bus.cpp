/*
 * Talks to the desktop over the session bus, and opens the item's folder when the file manager
 * does not answer. The bus calls get their connection from session_bus, drop that reference when
 * done and report failure as text, so an empty optional means success. reveal_item is asynchronous
 * and hands its state to on_show_items in a heap-allocated RevealCall, while reveal_or_open_folder
 * runs the blocking show_items_sync on a thread of its own.
 */
#include "host/desktop_bus.hpp"

#include <gio/gio.h>

#include <thread>

#include "platform/launch.hpp"
#include "host/opener.hpp"

namespace vorn::desktop_bus {
namespace {

constexpr const char* kLauncherPath = "/dev/vorn/desktop/launcher";
constexpr const char* kDesktopEntry = "application://vorn.desktop";
constexpr int kBusTimeoutMs = 3000;

// Takes ownership of the error; the message is copied before the error that holds it is freed.
std::string take_error(GError* err) {
    std::string text = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return text;
}

// The connection is shared within the process, but the caller owns one reference and must release
// it. On null, `error` holds the reason.
GDBusConnection* session_bus(std::string& error) {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) error = take_error(err);
    return bus;
}

// State of one reveal while its bus call is pending. Exactly one of on_show_items and
// open_folder_instead calls `done` and deletes it.
struct RevealCall {
    std::filesystem::path path;
    std::function<void(std::optional<std::string>)> done;
};

// Ends the call: `done` gets the result of opening the folder, not the reason why the file manager
// failed.
void open_folder_instead(RevealCall* call) {
    const std::string uri = opener::file_uri(call->path.parent_path());
    call->done(open_default(uri));
    delete call;
}

void on_show_items(GObject* source, GAsyncResult* res, gpointer data) {
    auto* call = static_cast<RevealCall*>(data);
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
    // No reply covers a missing file manager, a refusal and the timeout of 3000 ms alike.
    if (!reply) {
        g_clear_error(&err);
        open_folder_instead(call);
        return;
    }
    g_variant_unref(reply);
    call->done(std::nullopt);
    delete call;
}

}  // namespace

std::optional<std::string> set_launcher_count(std::uint32_t count) {
    std::string error;
    GDBusConnection* bus = session_bus(error);
    if (!bus) return error;
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    // The builder takes over the floating values, so they need no unref; a count of 0 is sent with
    // count-visible false.
    g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count));
    g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
    GError* err = nullptr;
    // Success means the signal was handed to the connection; a signal has no reply, so it does not
    // tell whether a launcher showed the count.
    const gboolean ok = g_dbus_connection_emit_signal(bus, nullptr, kLauncherPath, "com.canonical.Unity.LauncherEntry",
                                                      "Update", g_variant_new("(sa{sv})", kDesktopEntry, &props), &err);
    g_object_unref(bus);
    if (!ok) return take_error(err);
    return std::nullopt;
}

void reveal_item(const std::filesystem::path& path, std::function<void(std::optional<std::string>)> done) {
    auto* call = new RevealCall{path, std::move(done)};
    std::string error;
    GDBusConnection* bus = session_bus(error);
    // Without a bus, `done` runs before reveal_item returns.
    if (!bus) {
        open_folder_instead(call);
        return;
    }
    const std::string uri = opener::file_uri(path);
    // "^as" reads a null-terminated array of strings, hence the trailing nullptr; the variant
    // copies them, so `uri` may go when this function returns.
    const char* uris[] = {uri.c_str(), nullptr};
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, on_show_items, call);
    // The pending call keeps the connection alive by itself.
    g_object_unref(bus);
}

std::optional<std::string> show_items_sync(const std::filesystem::path& path) {
    std::string error;
    GDBusConnection* bus = session_bus(error);
    if (!bus) return error;
    const std::string uri = opener::file_uri(path);
    const char* uris[] = {uri.c_str(), nullptr};
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &err);
    g_object_unref(bus);
    if (!reply) return take_error(err);
    g_variant_unref(reply);
    return std::nullopt;
}

void reveal_or_open_folder(const std::filesystem::path& path) {
    // The path is copied into the thread, which outlives this call.
    std::thread([path] {
        // A value here is an error text, so the folder opens only when ShowItems failed.
        if (show_items_sync(path)) open_folder_with_xdg_open(path.parent_path());
    }).detach();
}

bool tray_host_present() {
    std::string error;
    GDBusConnection* bus = session_bus(error);
    if (!bus) return false;
    GError* err = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                    G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &err);
    g_object_unref(bus);
    // A failed query counts as no tray host.
    if (!reply) {
        g_clear_error(&err);
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

std::optional<std::string> open_default(const std::string& uri) {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return take_error(err);
    return std::nullopt;
}

}  // namespace vorn::desktop_bus
