// Revealing a file over the session bus: a stand-in file manager takes ShowItems; without
// one the folder goes to xdg-open. Needs a session bus (the test run provides a private one).
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "host/desktop_bus.hpp"
#include "host/opener.hpp"
#include "support/fixtures.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// Checks that revealing a file calls ShowItems on the session bus, and that without a file manager
// the parent folder goes to xdg-open. FakeFileManager runs its own main loop on a thread, owns the
// bus name and keeps the URIs it is sent; its constructor waits until the name is won or refused,
// and its destructor stops the loop and joins the thread. The second half starts after the fake is
// gone and puts a script named xdg-open first in PATH to record its arguments. A mutex guards the
// state and URIs shared between the two threads.
constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
    "<arg type='s' name='startup_id' direction='in'/></method>"
    "</interface></node>";

bool have_session_bus() {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
        g_clear_error(&err);
        return false;
    }
    g_object_unref(bus);
    return true;
}

// Owns org.freedesktop.FileManager1 on its own connection and main loop, recording calls.
class FakeFileManager {
public:
    FakeFileManager() {
        thread_ = std::thread([this] { run(); });
        std::unique_lock lk(m_);
        // Waits for either outcome, so a test can ask owned() at once and a refused name does not
        // block forever.
        cv_.wait(lk, [&] { return state_ != 0; });
    }
    ~FakeFileManager() {
        // loop_ is set on the thread before any state is published, and the constructor waited for
        // that state, so the pointer can be read here without the lock. The loop has to end before
        // the join, or the join would never return.
        if (loop_) g_main_loop_quit(loop_);
        thread_.join();
    }
    bool owned() {
        std::lock_guard lk(m_);
        return state_ == 1;
    }
    std::vector<std::string> uris() {
        std::lock_guard lk(m_);
        return uris_;
    }

private:
    void set_state(int s) {
        std::lock_guard lk(m_);
        state_ = s;
        cv_.notify_all();
    }
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
        auto* fm = static_cast<FakeFileManager*>(self);
        if (std::string(method) == "ShowItems") {
            GVariantIter* iter = nullptr;
            const gchar* startup = nullptr;
            // The iterator is allocated and has to be freed below, while the & forms lend pointers
            // into params. That is why the URIs are copied into strings.
            g_variant_get(params, "(as&s)", &iter, &startup);
            const gchar* uri = nullptr;
            std::lock_guard lk(fm->m_);
            while (g_variant_iter_next(iter, "&s", &uri)) fm->uris_.emplace_back(uri);
            g_variant_iter_free(iter);
        }
        // The empty reply releases the caller. It comes after the URIs are stored, so a test that
        // waited for the call finds them in uris().
        g_dbus_method_invocation_return_value(inv, nullptr);
    }
    static void on_acquired(GDBusConnection*, const gchar*, gpointer self) {
        static_cast<FakeFileManager*>(self)->set_state(1);
    }
    static void on_lost(GDBusConnection*, const gchar*, gpointer self) {
        // GDBus also reports a name that could not be obtained this way, not just one that was
        // lost later.
        static_cast<FakeFileManager*>(self)->set_state(2);
    }

    void run() {
        GMainContext* ctx = g_main_context_new();
        // GDBus delivers callbacks to the context that is the thread's default at registration.
        // Without this push they would go to the global context, which nobody runs here.
        g_main_context_push_thread_default(ctx);
        loop_ = g_main_loop_new(ctx, FALSE);
        GError* err = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
        // A private connection, because g_bus_get_sync returns one shared by the process. The fake
        // thus appears on the bus as a separate peer from the code being tested.
        GDBusConnection* conn =
            address ? g_dbus_connection_new_for_address_sync(
                          address,
                          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                          nullptr, nullptr, &err)
                    : nullptr;
        g_free(address);
        guint owner = 0, reg = 0;
        if (!conn) {
            g_clear_error(&err);
            set_state(2);
        } else {
            GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
            static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
            // The object is registered before the name is requested, so a call that arrives as
            // soon as the name is owned finds its method.
            reg = g_dbus_connection_register_object(conn, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable,
                                                    this, nullptr, nullptr);
            g_dbus_node_info_unref(info);
            owner = g_bus_own_name_on_connection(conn, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
                                                 on_acquired, on_lost, this, nullptr);
            g_main_loop_run(loop_);
            g_bus_unown_name(owner);
            g_dbus_connection_unregister_object(conn, reg);
            // Sends whatever is still queued, such as a last reply, before the connection is
            // released.
            g_dbus_connection_flush_sync(conn, nullptr, nullptr);
            g_object_unref(conn);
        }
        if (!conn) {
            // Nothing to serve; wait for the destructor.
            g_main_loop_run(loop_);
        }
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(ctx);
        g_main_context_unref(ctx);
    }

    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    std::mutex m_;
    std::condition_variable cv_;
    int state_ = 0;  // 1 owned, 2 failed
    std::vector<std::string> uris_;
};

// One test, not two: both parts use the one session bus of the run, and tests run in
// parallel, so a second test could reach the first one's fake file manager.
TEST(HostReveal, AFileManagerGetsTheFileUriAndWithoutOneXdgOpenGetsTheFolder) {
    if (!have_session_bus()) GTEST_SKIP() << "no session bus";
    {
        // The inner scope ends the fake and gives the name back, which the fallback part below
        // depends on.
        FakeFileManager fm;
        ASSERT_TRUE(fm.owned());
        const fs::path file = "/tmp/some folder/main.rs";
        // Nullopt means the call succeeded. The file need not exist, since its path is merely
        // turned into a URI.
        EXPECT_EQ(desktop_bus::show_items_sync(file), std::nullopt);
        EXPECT_EQ(fm.uris(), std::vector<std::string>{opener::file_uri(file)});
    }

    test::TempDir bin;
    const fs::path record = bin.path() / "argv";
    // The script writes its arguments, one to a line, to a .tmp file and then renames it. The
    // polling loop below therefore never sees a record that is half written.
    test::write_file(bin.path() / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + record.string() +
                                                  ".tmp\"\nmv \"" + record.string() + ".tmp\" \"" + record.string() +
                                                  "\"\n");
    ::chmod((bin.path() / "xdg-open").c_str(), 0755);
    // The directory goes in front so the script is found before a real xdg-open, and the old PATH
    // stays so the script can still find mv.
    test::EnvVar path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
    // Success here means a real file manager answered, and then the fallback cannot be tested.
    if (!desktop_bus::show_items_sync("/tmp/x/y.txt")) GTEST_SKIP() << "a file manager is running on this bus";
    desktop_bus::reveal_or_open_folder("/tmp/x/y.txt");
    // xdg-open may still be running when the call returns, so this waits up to 1000 times 20 ms,
    // or 20 seconds, for the record.
    for (int i = 0; i < 1000 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The folder is passed and not the file: /tmp/x/y.txt gives one argument, /tmp/x.
    EXPECT_EQ(test::read_file(record), "/tmp/x\n");
}

}  // namespace
}  // namespace vorn
