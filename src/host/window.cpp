// The desktop host. Every GTK and WebKit call happens on the main thread; other threads
// reach it through idle sources.
#include "app/dispatcher.hpp"
#include "host/window.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <deque>
#include <fstream>
#include <memory>
#include <optional>
#include <mutex>
#include <sstream>
#include <vector>

#include "agent/shell.hpp"
#include "app/background.hpp"
#include "worktree/write_watcher.hpp"
#include "app/core.hpp"
#include "app/ending.hpp"
#include "platform/ending_signals.hpp"
#include "commands/commands.hpp"
#include "base/fatal.hpp"
#include "base/folders.hpp"
#include "base/log.hpp"
#include "guard/crash_guard.hpp"
#include "host/bridge.hpp"
#include "host/clipboard.hpp"
#include "host/csp.hpp"
#include "host/desktop_bus.hpp"
#include "host/embedded_provider.hpp"
#include "host/instance.hpp"
#include "host/page_script.hpp"
#include "host/paint_probe.hpp"
#include "host/plugins.hpp"
#include "host/tray_icon.hpp"
#include "host/window_rules.hpp"
#include "base/json_text.hpp"
#include "platform/atomic_file.hpp"

namespace vorn {
namespace {

// Shows the application's page in a GTK window holding a WebKit view and connects both to the
// core. Messages from the page pass a foreign-page check and an ordered inbox, then go to the
// bridge, which calls the core's dispatcher or the plugin host. Replies and events travel back
// through a peer that joins them into single script runs and is replaced when a new document
// commits. Closing passes a gate that tracks whether the page can be asked first. run() creates
// the bridge, window and peer before it loads the page, and tears down in a fixed order once the
// main loop ends.
constexpr std::string_view kWindowLog = "vorn_lib::host::window";
constexpr const char* kPageUrl = "vorn://localhost/index.html";
constexpr int kWidth = 1200, kHeight = 800, kMinWidth = 600, kMinHeight = 400;
// Depth, in GTK window units, of the strip along each side where a primary press starts a resize.
// The window is undecorated, so on_button_press has to find the edges itself.
constexpr int kResizeBorder = 5;
// The same colour as the #0F1117 in build_window's style sheet. The view shows this one and the
// window behind it the other, so change both together.
constexpr GdkRGBA kBackground{0x0F / 255.0, 0x11 / 255.0, 0x17 / 255.0, 1.0};

// Messages from the page this large are parsed away from the main thread.
constexpr std::size_t kParseAsideBytes = 256u << 10;

// Runs `f` on the main thread, always later (never inside the caller's frame).
void on_main_thread(std::function<void()> f, gint priority = G_PRIORITY_DEFAULT) {
    // The source outlives this call, so the function moves to the heap. GLib runs the destroy
    // notify when the source is removed, which frees it whether or not it ever ran.
    auto* fn = new std::function<void()>(std::move(f));
    // Adding a source is allowed from any thread and lands in the default main context, the one
    // gtk_main runs. Lower numbers run first, so G_PRIORITY_DEFAULT already goes ahead of ordinary
    // idle work.
    g_idle_add_full(
        priority,
        [](gpointer d) -> gboolean {
            (*static_cast<std::function<void()>*>(d))();
            return G_SOURCE_REMOVE;
        },
        fn, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

// Takes ownership of the error: the message is copied before the free, so the caller must not
// touch `err` afterwards. A null error gives a fixed text.
std::string take_error(GError* err) {
    std::string text = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return text;
}

// The page in the web view. Messages from any thread gather in an outbound queue and are
// delivered as one frame in one script run on the main thread, in the order they were sent.
class WindowPeer final : public BridgePeer, public std::enable_shared_from_this<WindowPeer> {
public:
    // The view is borrowed. Its container owns it, so detach() has to clear this pointer when the
    // page or the window goes away.
    explicit WindowPeer(WebKitWebView* view) : view_(view) {}

    // A flush asked for sooner than one already pending (a background frame's wait cut short)
    // leaves that timer out; the queue's ticket makes it take nothing when it fires, or the
    // page would get a frame from each and more timers after every cut.
    void send(std::string text, Delivery delivery) override {
        // The queue decides whether this message needs a flush scheduled. When it returns nothing,
        // no timer is added here.
        const auto request = out_.push_for_flush(std::move(text), delivery);
        if (!request) return;
        // Rounded up, so a timer does not fire before the wait is over: 2.4 ms becomes 3 ms, and
        // 0.4 ms becomes 1 ms instead of falling into the immediate branch below.
        const auto delay = std::chrono::ceil<std::chrono::milliseconds>(request->delay);
        const std::uint64_t ticket = request->ticket;
        // A scheduled flush must not keep a replaced peer alive, so it holds a weak pointer.
        // weak_from_this() needs the peer to be owned by a shared_ptr, as new_page() arranges.
        std::weak_ptr<WindowPeer> weak = weak_from_this();
        if (delay.count() <= 0) {
            // A keystroke's echo goes ahead of the window's own events and timers waiting then.
            on_main_thread(
                [weak, ticket] {
                    if (auto self = weak.lock()) self->flush(ticket);
                },
                delivery == Delivery::Prompt ? G_PRIORITY_HIGH : G_PRIORITY_DEFAULT);
            return;
        }
        // A GLib callback gets one pointer, so the peer and the ticket travel together; the
        // destroy notify deletes them after the single run.
        struct Pending {
            std::weak_ptr<WindowPeer> peer;
            std::uint64_t ticket;
        };
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
            [](gpointer d) -> gboolean {
                auto* p = static_cast<Pending*>(d);
                if (auto self = p->peer.lock()) self->flush(p->ticket);
                return G_SOURCE_REMOVE;
            },
            new Pending{std::move(weak), ticket}, [](gpointer d) { delete static_cast<Pending*>(d); });
    }

    // Main thread: the page this peer stood for is gone.
    void detach() {
        // Flushes already scheduled may still lock this peer; with the view cleared they stop
        // before running any script.
        view_ = nullptr;
        out_.close();
    }

private:
    // Runs on the main thread, as it touches view_ and script_. A ticket that a sooner flush has
    // replaced takes no messages, so the count test ends the call without an empty script run.
    void flush(std::uint64_t ticket) {
        OutboundQueue::Messages taken = out_.take_messages(ticket);
        if (!view_ || taken.count == 0) return;
        // A page without a receiver yet (still loading) throws, which is dropped like before.
        write_page_receive_script(script_, taken.joined, taken.count);
        // The joined text is already written into script_, so its buffer can go back to the queue
        // for the next frame.
        out_.recycle(std::move(taken.joined));
        // WebKit copies the script before this returns, so the buffer is ours again.
        webkit_web_view_evaluate_javascript(view_, script_.c_str(), static_cast<gssize>(script_.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
        // Kept for the next frame of a busy page, by the queue's own rule.
        if (!OutboundQueue::worth_keeping(script_)) std::string().swap(script_);
    }

    WebKitWebView* view_;
    OutboundQueue out_;
    std::string script_;  // main thread only
};

// The latest press on the view, in root coordinates. start_dragging arrives later as a message
// from the page and needs the original button, position and time to begin a move. The entry stops
// being valid when the same button is released, or when start_dragging finds the button up.
struct LastPress {
    guint button = 0;
    gint x_root = 0, y_root = 0;
    guint32 time = 0;
    bool valid = false;
};

// Serves the core through HostServices and the page's plugin calls through DesktopServices. GTK
// handlers, idle functions and pool tasks hold a raw pointer to it, so it has to outlive the main
// loop and the work that posts back to it.
class WindowHost final : public HostServices, public DesktopServices {
public:
    explicit WindowHost(Core& core) : core_(core) {}

    // Blocks until the main loop ends and the teardown is done, then returns the exit code, or
    // returns 1 at once when no display can be opened.
    int run();

    // HostServices; any thread.
    void exit_app(int code) override {
        // Posted rather than called, so that the exit code and the quit flag change on the main
        // thread, after the caller's frame has returned.
        on_main_thread([this, code] { quit(code); });
    }
    void apply_tray_tooltip(std::string text) override {
        // tray_ is tested inside the posted function because setup() creates the tray late and
        // run() drops it at the end; a text that arrives outside that span is discarded.
        on_main_thread([this, text = std::move(text)] {
            if (tray_) tray_->set_tooltip(text);
        });
    }
    WindowCallResult set_badge_count(std::uint32_t count) override {
        if (!window_) return {WindowCall::NoWindow, {}};
        if (auto err = desktop_bus::set_launcher_count(count)) return {WindowCall::Failed, *err};
        return {WindowCall::Done, {}};
    }
    WindowCallResult request_user_attention() override {
        if (!window_) return {WindowCall::NoWindow, {}};
        if (!gtk_window_is_active(window_)) gtk_window_set_urgency_hint(window_, TRUE);
        return {WindowCall::Done, {}};
    }
    void reveal_in_file_manager(const std::filesystem::path& file) override {
        desktop_bus::reveal_or_open_folder(file);
    }

    // DesktopServices; main thread.
    std::optional<CommandResult> window_command(std::string_view command, const Json& args) override;
    void dialog(std::string_view command, const Json& args, Responder respond) override;
    void notify(const std::string& title, const std::string& body, Responder respond) override;
    void reveal_item(const std::filesystem::path& path, Responder respond) override;
    CommandResult open_uri(const std::string& uri) override {
        if (auto err = desktop_bus::open_default(uri)) return CommandResult(Err{*err});
        return Json(nullptr);
    }
    CommandResult restart() override;
    void clipboard(std::string_view command, const Json& args, Responder respond) override;

private:
    void take_terminal_input();
    void build_window();
    void setup();
    // The flag limits gtk_main_quit() to one call, although the destroy handler calls quit() again
    // when run() destroys the window after the loop. A later call still replaces the exit code,
    // which is why that handler passes the current code back.
    void quit(int code) {
        exit_code_ = code;
        if (!quitting_) {
            quitting_ = true;
            gtk_main_quit();
        }
    }
    // A close from the title bar, the window manager or the page. true: it closed.
    bool request_close();
    void new_page();
    std::filesystem::path write_icon();

    // Signal handlers.
    static void on_scheme(WebKitURISchemeRequest* req, gpointer self);
    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* res, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer);
    // Returning no view refuses the page a second window, since WebKit expects the new view from
    // this handler.
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent e, gpointer self);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_focus(GtkWidget*, GdkEventFocus* e, gpointer self);
    static gboolean on_button_press(GtkWidget*, GdkEventButton* e, gpointer self);
    static gboolean on_button_release(GtkWidget*, GdkEventButton* e, gpointer self);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* s, gpointer self);
    static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self);

    Core& core_;
    // Shared because the prefetch task on the blocking pool holds its own reference while it reads
    // the files.
    std::shared_ptr<const AssetProvider> assets_ = interface_assets();
    // The first page's files, read while the web process starts, so that its requests do
    // not wait for the decompression; dropped once that page has loaded.
    std::shared_ptr<PrefetchedAssets> prefetched_ = std::make_shared<PrefetchedAssets>();
    // Shared with the core's emitter, which run() attaches it to so that events reach the page,
    // and detaches again during teardown.
    std::shared_ptr<Bridge> bridge_;
    std::unique_ptr<PluginHost> plugins_;
    // Stands for one document. new_page() replaces it, so anything still holding the old peer
    // cannot write into the new page.
    std::shared_ptr<WindowPeer> peer_;
    std::unique_ptr<TrayIcon> tray_;
    // The tray picture on disk, or an empty path when write_icon() could not produce one.
    std::filesystem::path icon_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    // Holds whether the current page has reported itself ready. request_close() and the signal
    // path consult it before relying on the page for an answer.
    window_rules::CloseGate close_gate_;
    LastPress last_press_;
    // Messages from the page not yet handled, oldest first (main thread). A big one is parsed
    // on the blocking pool so the window keeps painting and showing output meanwhile; those
    // behind it wait for it, so calls keep their order.
    std::deque<std::shared_ptr<std::optional<InboundMessage>>> inbox_;
    void deliver(InboundMessage message);
    void drain_inbox();
    // Set in run() before build_window(), which needs it while creating the view: WebKit accepts
    // the automation flag only at construction.
    bool automation_ = false;
    bool quitting_ = false;
    int exit_code_ = 0;

    // Endings that come from outside: a signal, or the web process gone while closing.
    static gboolean on_end_signal(gint fd, GIOCondition condition, gpointer self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
    void end_from_signal(const std::string& name);
    void end_without_page();
    // Set by the first ending signal. Any later signal, or a web process that dies meanwhile, then
    // ends the program without the page.
    bool signalled_ = false;
    // Tells run() to stop the agents itself after the main loop, because the page did not get to
    // do it.
    bool end_agents_ = false;
};

// ------------------------------------------------------------------ the page and assets

void WindowHost::on_scheme(WebKitURISchemeRequest* req, gpointer data) {
    auto* self = static_cast<WindowHost*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(req);
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    const bool local = parsed && g_strcmp0(g_uri_get_host(parsed), "localhost") == 0;
    // Copied into a string because the parsed URI owns the path text and is released on the next
    // line.
    const std::string path = parsed ? g_uri_get_path(parsed) : "";
    if (parsed) g_uri_unref(parsed);
    auto fail = [&](const char* why) {
        GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why);
        webkit_uri_scheme_request_finish_error(req, err);
        g_error_free(err);
    };
    if (!local) return fail("Only vorn://localhost/ is served");
    // Files read ahead by the prefetch task come first. Anything it does not supply is resolved
    // here, on the main thread.
    auto found = self->prefetched_->take(path);
    if (!found) found = resolve_asset(*self->assets_, path);
    if (!found) return fail("Not found");

    // The body moves into a heap string that the GBytes points into without another copy. The free
    // function deletes the string when the last reference goes, which may be long after this call
    // returns.
    auto* holder = new std::string(std::move(found->asset.bytes));
    GBytes* bytes = g_bytes_new_with_free_func(
        holder->data(), holder->size(), [](gpointer d) { delete static_cast<std::string*>(d); }, holder);
    // The size is read while our reference is still held. After the unref below, the stream's own
    // reference keeps the bytes alive.
    const gsize size = g_bytes_get_size(bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);

    WebKitURISchemeResponse* res = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(res, 200, "OK");
    webkit_uri_scheme_response_set_content_type(res, found->asset.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", found->asset.content_type.c_str());
    // Looked up by the path the file was found under, not the requested one, so that the hashes in
    // the policy belong to the document actually sent.
    const auto hashes = self->assets_->script_hashes(found->path);
    soup_message_headers_append(headers, "Content-Security-Policy", content_security_policy(hashes).c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    // The response takes ownership of the headers, so they are not freed here, while our
    // references to the response and the stream are dropped below.
    webkit_uri_scheme_response_set_http_headers(res, headers);
    webkit_uri_scheme_request_finish_with_response(req, res);
    g_object_unref(res);
    g_object_unref(stream);
}

// Entry point for the page's messages. A small one with nothing ahead of it is delivered at once;
// otherwise it takes a place in the inbox, so that calls reach the bridge in the order the page
// made them.
void WindowHost::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* res, gpointer data) {
    auto* self = static_cast<WindowHost*>(data);
    // The handler belongs to the view and not to a particular document, so the current address is
    // checked for each message. A view without an address is refused as well.
    const char* uri = self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr;
    if (!uri || !window_rules::is_own_page(uri)) {
        log::warn(kWindowLog, "dropped a bridge message from a foreign page");
        return;
    }
    JSCValue* value = webkit_javascript_result_get_js_value(res);
    if (!jsc_value_is_string(value)) return;
    // Returns a newly allocated string, so it is copied and then freed with g_free.
    char* raw = jsc_value_to_string(value);
    std::string text = raw ? raw : "";
    g_free(raw);
    // An empty optional marks a message whose parse has not finished; drain_inbox() waits at such
    // a slot.
    auto slot = std::make_shared<std::optional<InboundMessage>>();
    if (text.size() < kParseAsideBytes) {
        // Say a 300 KiB message is followed by a 1 KiB one. The first is over the 262144-byte
        // limit and holds an empty slot; the second is parsed here but queued behind it, and both
        // go out once the first has been parsed.
        if (self->inbox_.empty()) return self->deliver(Bridge::parse(text));
        *slot = Bridge::parse(text);
        self->inbox_.push_back(std::move(slot));
        return;
    }
    // The place is taken before the parse is posted. Two large messages may finish parsing in
    // either order and are still delivered in order of arrival.
    self->inbox_.push_back(slot);
    asio::post(self->core_.runtime.blocking(), [self, slot, text = std::move(text)] {
        // The result goes into an object of its own and is moved to the slot on the main thread,
        // where drain_inbox() reads it, so the slot needs no lock. It is shared because
        // on_main_thread() takes a std::function, whose target must be copyable.
        auto parsed = std::make_shared<InboundMessage>(Bridge::parse(text));
        on_main_thread([self, slot, parsed] {
            *slot = std::move(*parsed);
            self->drain_inbox();
        });
    });
}

// Delivers from the front and stops at the first slot still being parsed, even when later ones are
// filled. The parse that fills that slot calls this again.
void WindowHost::drain_inbox() {
    while (!inbox_.empty() && inbox_.front()->has_value()) {
        // Moved out and popped before delivery, so the inbox is already consistent while the
        // message is being handled.
        InboundMessage next = std::move(*inbox_.front()->operator->());
        inbox_.pop_front();
        deliver(std::move(next));
    }
}

// Watches for the page's "ready" message on its way to the bridge. From then on a close asks the
// page first. The test ends once the gate is open, and messages that failed to parse are not
// inspected.
void WindowHost::deliver(InboundMessage message) {
    if (!close_gate_.is_page_ready() && message.error.empty()) {
        const auto kind = message.msg.find("kind");
        if (kind != message.msg.end() && *kind == "ready") close_gate_.page_ready(true);
    }
    bridge_->handle(peer_, std::move(message));
}

gboolean WindowHost::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                      gpointer) {
    // FALSE leaves responses to WebKit's default handling. The cast below is valid only for the
    // navigation and new-window decisions that remain.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const std::string uri = webkit_uri_request_get_uri(req);
    const auto verdict = window_rules::classify_navigation(uri);
    // An allowed address proceeds only as a navigation of this view. The same address requested as
    // a new window falls through to the refusal below.
    if (verdict == window_rules::Navigation::Allow && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        webkit_policy_decision_use(d);
        return TRUE;
    }
    if (verdict == window_rules::Navigation::OpenOutside) {
        if (auto err = desktop_bus::open_default(uri)) log::warn(kWindowLog, "cannot open {}: {}", uri, *err);
    } else {
        log::warn(kWindowLog, "refused navigation to {}", uri);
    }
    // An undecided policy decision would hold up the load, so it is ignored explicitly, and TRUE
    // tells WebKit that it has been handled.
    webkit_policy_decision_ignore(d);
    return TRUE;
}

void WindowHost::on_load_changed(WebKitWebView*, WebKitLoadEvent e, gpointer data) {
    auto* self = static_cast<WindowHost*>(data);
    // Commit is the moment the old document is replaced, so the peer changes then and not when the
    // load starts. The files read ahead are kept until the load finishes, because the page's own
    // requests come after the commit.
    if (e == WEBKIT_LOAD_COMMITTED) self->new_page();
    if (e == WEBKIT_LOAD_FINISHED) self->prefetched_->close();
}

// A new document: the old page's pending results and events go nowhere.
void WindowHost::new_page() {
    // The bridge lets go of the old peer first, then the peer loses its view, which stops flushes
    // already scheduled. run() also calls this before the first load, and the first commit
    // replaces that peer again.
    if (peer_) {
        bridge_->disconnect(*peer_);
        peer_->detach();
    }
    peer_ = std::make_shared<WindowPeer>(view_);
    // Until deliver() sees "ready" from the new document there is nobody to confirm a close, so
    // the gate lets one through.
    close_gate_.page_ready(false);
}

// ------------------------------------------------------------------ window events

gboolean WindowHost::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<WindowHost*>(data);
    // GTK destroys the window on FALSE and keeps it on TRUE, the reverse of request_close()'s
    // result.
    return self->request_close() ? FALSE : TRUE;
}

bool WindowHost::request_close() {
    // The gate is given monotonic microseconds, so a change of the system clock does not disturb
    // its timing. When it declines, the page is asked through confirm-close and the window stays
    // open for now.
    if (close_gate_.request(g_get_monotonic_time())) return true;
    core_.emitter.emit("confirm-close", Json(nullptr));
    return false;
}

// Connected to both focus-in and focus-out; the event's `in` field tells them apart.
gboolean WindowHost::on_focus(GtkWidget*, GdkEventFocus* e, gpointer data) {
    auto* self = static_cast<WindowHost*>(data);
    const bool focused = e->in != 0;
    self->core_.activity->set_window_focused(focused);
    if (focused) {
        // Takes back the urgency hint that request_user_attention() may have set, now that the
        // user is here.
        gtk_window_set_urgency_hint(self->window_, FALSE);
        signal_pr_reconcile(self->core_.state);
    }
    return FALSE;
}

gboolean WindowHost::on_button_press(GtkWidget*, GdkEventButton* e, gpointer data) {
    auto* self = static_cast<WindowHost*>(data);
    // GDK reports a double click as an additional event of another type after the ordinary
    // presses, so skipping that type loses no press.
    if (e->type != GDK_BUTTON_PRESS) return FALSE;
    // Recorded before the resize tests, so presses of other buttons and presses on a maximized
    // window are remembered for start_dragging too.
    self->last_press_ = {e->button, static_cast<gint>(e->x_root), static_cast<gint>(e->y_root), e->time, true};
    if (e->button != GDK_BUTTON_PRIMARY || gtk_window_is_maximized(self->window_)) return FALSE;
    int w = 0, h = 0;
    gtk_window_get_size(self->window_, &w, &h);
    gint wx = 0, wy = 0;
    // The event has root coordinates while edge_at() works from the window's corner. With the
    // origin at x 100, a press at root x 103 lies 3 units in, inside the 5-unit border.
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(self->window_)), &wx, &wy);
    using namespace window_rules;
    const unsigned edge = edge_at(e->x_root - wx, e->y_root - wy, w, h, kResizeBorder);
    if (edge == 0) return FALSE;
    GdkWindowEdge g;
    // The corners come first: a top-left press has both bits set and would otherwise match the
    // plain Top test.
    if (edge == (Top | Left)) g = GDK_WINDOW_EDGE_NORTH_WEST;
    else if (edge == (Top | Right)) g = GDK_WINDOW_EDGE_NORTH_EAST;
    else if (edge == (Bottom | Left)) g = GDK_WINDOW_EDGE_SOUTH_WEST;
    else if (edge == (Bottom | Right)) g = GDK_WINDOW_EDGE_SOUTH_EAST;
    else if (edge & Top) g = GDK_WINDOW_EDGE_NORTH;
    else if (edge & Bottom) g = GDK_WINDOW_EDGE_SOUTH;
    else if (edge & Left) g = GDK_WINDOW_EDGE_WEST;
    else g = GDK_WINDOW_EDGE_EAST;
    gtk_window_begin_resize_drag(self->window_, g, static_cast<gint>(e->button), static_cast<gint>(e->x_root),
                                 static_cast<gint>(e->y_root), e->time);
    // TRUE keeps the press from the page, which would otherwise react to a click that started a
    // resize.
    return TRUE;
}

gboolean WindowHost::on_button_release(GtkWidget*, GdkEventButton* e, gpointer data) {
    auto* self = static_cast<WindowHost*>(data);
    // Only the button that was pressed last ends the press. Releasing the right button while the
    // left one, pressed later, is held leaves the entry valid.
    if (e->button == self->last_press_.button) self->last_press_.valid = false;
    return FALSE;
}

namespace {

// Asks the display, not our event queue: a release may still be queued behind the page's
// request to start a move.
bool button_still_down(GdkWindow* gdk, guint button) {
    // GDK has modifier bits for buttons 1 to 5 only; a higher number would shift onto unrelated
    // bits.
    if (!gdk || button < 1 || button > 5) return false;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return false;
    GdkModifierType mask{};
    gdk_window_get_device_position(gdk, pointer, nullptr, nullptr, &mask);
    // The button masks are consecutive bits, so button 1 tests GDK_BUTTON1_MASK itself and button
    // 3 the same bit shifted left by two.
    return (mask & (GDK_BUTTON1_MASK << (button - 1))) != 0;
}

}  // namespace

void WindowHost::on_automation_started(WebKitWebContext*, WebKitAutomationSession* s, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Vorn");
    webkit_application_info_set_version(info, 0, 2, 4);
    webkit_automation_session_set_application_info(s, info);
    webkit_application_info_unref(info);
    // The session asks for a view through this signal, so it must be connected before the
    // automation client requests one.
    g_signal_connect(s, "create-web-view", G_CALLBACK(on_automation_view), data);
}

WebKitWebView* WindowHost::on_automation_view(WebKitAutomationSession*, gpointer data) {
    // Hands over the view that already exists: automation drives the program's real page and opens
    // no second one.
    return static_cast<WindowHost*>(data)->view_;
}

// ------------------------------------------------------------------ window commands

Json monitor_json(GdkMonitor* m) {
    // No monitor is a valid answer and becomes JSON null.
    if (!m) return nullptr;
    GdkRectangle geo{}, work{};
    gdk_monitor_get_geometry(m, &geo);
    gdk_monitor_get_workarea(m, &work);
    // GDK measures in logical units, and the page is given physical pixels. A monitor 1920 units
    // wide at scale 2 is reported as 3840.
    const int s = gdk_monitor_get_scale_factor(m);
    const char* model = gdk_monitor_get_model(m);
    Json j = Json::object();
    j["name"] = model ? Json(model) : Json(nullptr);
    j["size"] = {{"width", geo.width * s}, {"height", geo.height * s}};
    j["position"] = {{"x", geo.x * s}, {"y", geo.y * s}};
    j["workArea"] = {{"position", {{"x", work.x * s}, {"y", work.y * s}}},
                     {"size", {{"width", work.width * s}, {"height", work.height * s}}}};
    j["scaleFactor"] = s;
    return j;
}

// Answers the page's window calls by name. Sizes and positions leave multiplied by the scale
// factor, and monitor_from_point divides its input by it. An empty result means the name is not
// handled here, which differs from a command that ran and failed.
std::optional<CommandResult> WindowHost::window_command(std::string_view cmd, const Json& args) {
    (void)args;
    GtkWindow* w = window_;
    GtkWidget* widget = GTK_WIDGET(w);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    // A widget that has not been realized has no GDK window. The state is then zero, and the
    // minimized, fullscreen and above questions answer false.
    const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    const int scale = gtk_widget_get_scale_factor(widget);
    auto size = [&] {
        int width = 0, height = 0;
        gtk_window_get_size(w, &width, &height);
        return Json{{"width", width * scale}, {"height", height * scale}};
    };
    auto position = [&] {
        int x = 0, y = 0;
        gtk_window_get_position(w, &x, &y);
        return Json{{"x", x * scale}, {"y", y * scale}};
    };

    if (cmd == "start_dragging") {
        // The page asks after its mousedown reached it; by then a quick click may be over, and
        // a move begun without the button held would follow the pointer until the next click.
        if (!last_press_.valid || !button_still_down(gdk, last_press_.button)) {
            // Forgets the press, so that asking again is refused until a new press arrives.
            last_press_.valid = false;
            return CommandResult(Err{std::string("No mouse button is pressed")});
        }
        // Uses the recorded press and not the pointer's present position, so the window keeps its
        // offset from the point where it was grabbed.
        gtk_window_begin_move_drag(w, static_cast<gint>(last_press_.button), last_press_.x_root, last_press_.y_root,
                                   last_press_.time);
        return Json(nullptr);
    }
    if (cmd == "minimize") return gtk_window_iconify(w), Json(nullptr);
    if (cmd == "toggle_maximize" || cmd == "internal_toggle_maximize") {
        if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
        else gtk_window_maximize(w);
        return Json(nullptr);
    }
    if (cmd == "close") {
        // Destroying does not emit delete-event, so the gate is not asked twice. The destroy
        // handler then ends the main loop.
        if (request_close()) gtk_widget_destroy(widget);
        return Json(nullptr);
    }
    if (cmd == "is_maximized") return Json(static_cast<bool>(gtk_window_is_maximized(w)));
    if (cmd == "is_focused") return Json(static_cast<bool>(gtk_window_is_active(w)));
    if (cmd == "is_minimized") return Json((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
    if (cmd == "is_fullscreen") return Json((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
    if (cmd == "is_visible") return Json(static_cast<bool>(gtk_widget_is_visible(widget)));
    if (cmd == "is_decorated") return Json(static_cast<bool>(gtk_window_get_decorated(w)));
    if (cmd == "is_resizable") return Json(static_cast<bool>(gtk_window_get_resizable(w)));
    if (cmd == "is_maximizable" || cmd == "is_minimizable" || cmd == "is_closable" || cmd == "is_enabled")
        return Json(true);
    if (cmd == "is_always_on_top") return Json((state & GDK_WINDOW_STATE_ABOVE) != 0);
    if (cmd == "title") return Json(gtk_window_get_title(w) ? gtk_window_get_title(w) : "");
    // The window is undecorated, so one measurement serves as both inner and outer size; the same
    // holds for the position below.
    if (cmd == "inner_size" || cmd == "outer_size") return size();
    if (cmd == "inner_position" || cmd == "outer_position") return position();
    if (cmd == "scale_factor") return Json(static_cast<double>(scale));
    if (cmd == "get_all_windows") return Json::array({"main"});
    // Dark when either the application preference is set or the lower-cased theme name contains
    // "dark", as with "Adwaita-dark". g_object_get returns a copy of the name, which has to be
    // freed.
    if (cmd == "theme") {
        gboolean prefer_dark = FALSE;
        gchar* name = nullptr;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                     &name, nullptr);
        std::string theme = name ? name : "";
        g_free(name);
        for (char& c : theme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return Json(prefer_dark || theme.find("dark") != std::string::npos ? "dark" : "light");
    }
    GdkDisplay* display = gtk_widget_get_display(widget);
    if (cmd == "current_monitor") return monitor_json(gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr);
    if (cmd == "primary_monitor") return monitor_json(gdk_display_get_primary_monitor(display));
    if (cmd == "available_monitors") {
        Json list = Json::array();
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
            list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
        return list;
    }
    if (cmd == "monitor_from_point") {
        // The page's numbers: anything else is refused, and any size of number stays an int.
        auto coordinate = [&](const char* key) -> std::optional<int> {
            // A missing coordinate counts as 0, while one that is present but not a number gives
            // an empty optional and so the error below.
            const auto it = args.find(key);
            if (it == args.end()) return 0;
            if (!it->is_number()) return std::nullopt;
            // At scale 2, 3000 becomes 1500. The clamp comes before the cast because converting a
            // double outside int's range is undefined; 1e12 ends up as 1000000000.
            return static_cast<int>(std::clamp(it->get<double>() / scale, -1e9, 1e9));
        };
        const auto x = coordinate("x"), y = coordinate("y");
        if (!x || !y) return CommandResult(Err{std::string("monitor_from_point takes numbers x and y")});
        return monitor_json(gdk_display_get_monitor_at_point(display, *x, *y));
    }
    if (cmd == "cursor_position") {
        GdkSeat* seat = gdk_display_get_default_seat(display);
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        int x = 0, y = 0;
        if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
        return Json{{"x", x * scale}, {"y", y * scale}};
    }
    return std::nullopt;
}

// ------------------------------------------------------------------ dialogs and desktop

struct DialogCall {
    // Lives on the heap from the moment a dialog is shown until its response handler, which
    // answers once and deletes it. The signal carries a single pointer, so the responder travels
    // inside this.
    Responder respond;
    // For file dialogs, "single" or "multiple", which decides whether the page gets one path or a
    // list. The message dialogs' handler does not read it.
    std::string kind;
};

// Options may be nested under "options" or given at the top level. The result refers into `args`,
// so it is valid only as long as `args` is.
const Json& dialog_options(const Json& args) {
    if (auto it = args.find("options"); it != args.end() && it->is_object()) return *it;
    return args;
}

// A value of the wrong type is treated like a missing one and gives an empty string, so callers
// have one case to handle.
std::string text_of(const Json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag_of(const Json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_boolean() && it->get<bool>();
}

// Shows the dialog and returns without waiting; the answer comes from the response handler on the
// main loop. What is needed from `args` is therefore read before returning, and the handler gets
// only its DialogCall.
void WindowHost::dialog(std::string_view command, const Json& args, Responder respond) {
    const Json& o = dialog_options(args);
    const std::string title = text_of(o, "title");
    if (command == "open" || command == "save") {
        const bool save = command == "save";
        const bool directory = flag_of(o, "directory");
        const bool multiple = flag_of(o, "multiple");
        // Save takes precedence, so "directory" has an effect only when opening.
        const GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                            : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                        : GTK_FILE_CHOOSER_ACTION_OPEN;
        GtkFileChooserNative* chooser =
            gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), window_, action, nullptr, nullptr);
        GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
        // GTK does not support several selections in a save dialog, so "multiple" is ignored
        // there.
        gtk_file_chooser_set_select_multiple(fc, multiple && !save);
        gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
        if (const std::string def = text_of(o, "defaultPath"); !def.empty()) {
            std::error_code ec;
            // An existing folder is simply opened. When saving, "/tmp/out/report.txt" opens
            // /tmp/out and suggests report.txt, which need not exist yet; when opening, the file
            // itself is selected. The error_code overload keeps an unreadable path from throwing.
            if (std::filesystem::is_directory(def, ec)) {
                gtk_file_chooser_set_current_folder(fc, def.c_str());
            } else if (save) {
                const std::filesystem::path p(def);
                if (p.has_parent_path()) gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
                gtk_file_chooser_set_current_name(fc, p.filename().c_str());
            } else {
                gtk_file_chooser_set_filename(fc, def.c_str());
            }
        }
        if (auto fl = o.find("filters"); fl != o.end() && fl->is_array()) {
            for (const auto& f : *fl) {
                GtkFileFilter* filter = gtk_file_filter_new();
                gtk_file_filter_set_name(filter, text_of(f, "name").c_str());
                if (auto ex = f.find("extensions"); ex != f.end() && ex->is_array()) {
                    for (const auto& e : *ex) {
                        // Extensions come without a dot: "png" becomes the pattern "*.png".
                        // Entries that are not strings are skipped.
                        if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
                    }
                }
                gtk_file_chooser_add_filter(fc, filter);
            }
        }
        auto* call = new DialogCall{std::move(respond), std::string(command)};
        // Replaces the command name stored above with the form of answer the handler should give.
        call->kind = multiple && !save ? "multiple" : "single";
        // The plus sign turns the lambda into a plain function pointer, which G_CALLBACK can cast.
        // Any response other than accept leaves the result null, so a cancelled dialog is an
        // answer and not an error.
        g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                             auto* c = static_cast<DialogCall*>(data);
                             Json result = nullptr;
                             if (response == GTK_RESPONSE_ACCEPT) {
                                 // The caller owns both the list and its strings: each string is
                                 // freed once copied into the JSON list, and the nodes afterwards.
                                 GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                                 Json list = Json::array();
                                 for (GSList* f = files; f; f = f->next) {
                                     list.push_back(static_cast<const char*>(f->data));
                                     g_free(f->data);
                                 }
                                 g_slist_free(files);
                                 if (c->kind == "multiple") result = list;
                                 else if (!list.empty()) result = list.front();
                             }
                             c->respond(result);
                             delete c;
                             // A native chooser is not a widget owned by a parent window. The
                             // reference from its creation is ours and is kept until the answer
                             // has been given.
                             g_object_unref(d);
                         }),
                         call);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
        return;
    }
    if (command == "message" || command == "ask" || command == "confirm") {
        const std::string message = text_of(o, "message");
        const std::string kind = text_of(o, "kind");
        const GtkMessageType type = kind == "error"        ? GTK_MESSAGE_ERROR
                                    : kind == "warning"    ? GTK_MESSAGE_WARNING
                                    : command == "message" ? GTK_MESSAGE_INFO
                                                           : GTK_MESSAGE_QUESTION;
        const GtkButtonsType buttons = command == "message" ? GTK_BUTTONS_OK
                                       : command == "ask"   ? GTK_BUTTONS_YES_NO
                                                            : GTK_BUTTONS_OK_CANCEL;
        // The text goes through "%s", so a percent sign in the message is shown as typed and is
        // not read as a format.
        GtkWidget* dlg =
            gtk_message_dialog_new(window_, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                   buttons, "%s", message.c_str());
        if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dlg), title.c_str());
        auto* call = new DialogCall{std::move(respond), std::string(command)};
        g_signal_connect(dlg, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                             auto* c = static_cast<DialogCall*>(data);
                             // Closing the dialog by other means gives a different response code
                             // and so counts as no. A plain message is answered the same way, with
                             // true for its OK button.
                             const bool yes = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
                             c->respond(Json(yes));
                             delete c;
                             gtk_widget_destroy(GTK_WIDGET(d));
                         }),
                         call);
        gtk_widget_show(dlg);
        return;
    }
    respond(CommandResult(Err{not_supported_text(fmt::format("plugin:dialog|{}", command))}));
}

void WindowHost::notify(const std::string& title, const std::string& body, Responder respond) {
    // Showing waits on the notification service; a missing one must not freeze the window.
    asio::post(core_.runtime.blocking(), [title, body, respond = std::move(respond)] {
        // Runs on a pool thread with its own copies of the texts, because notify() returns before
        // this starts. The responder is called from that thread too. An empty body is passed as
        // null.
        NotifyNotification* n = notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(), nullptr);
        GError* err = nullptr;
        const bool ok = notify_notification_show(n, &err);
        g_object_unref(n);
        if (!ok)
            return respond(CommandResult(Err{fmt::format("Failed to show the notification: {}", take_error(err))}));
        respond(Json(nullptr));
    });
}

void WindowHost::reveal_item(const std::filesystem::path& path, Responder respond) {
    desktop_bus::reveal_item(path, [respond = std::move(respond)](std::optional<std::string> err) {
        if (err) return respond(CommandResult(Err{*err}));
        respond(Json(nullptr));
    });
}

CommandResult WindowHost::restart() {
    // The kernel separates the arguments with NUL bytes, which the binary stream and std::string
    // carry unchanged.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string all = ss.str();
    std::vector<std::string> words;
    // "vorn", NUL, "a", NUL is 7 bytes: the words start at 0 and 5, and the loop ends when start
    // reaches 7. Empty arguments are kept, and a last word without its NUL is taken up to the end.
    for (std::size_t start = 0; start < all.size();) {
        const auto end = all.find('\0', start);
        words.push_back(all.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (words.empty()) return CommandResult(Err{std::string("Cannot read this program's command line")});
    // Deferred, so that this call returns its result first. The lambda holds its own copy of the
    // words because argv points into them until execv has read them.
    on_main_thread([words] {
        std::vector<char*> argv;
        for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
        argv.push_back(nullptr);
        // A successful execv does not return, so none of run()'s teardown happens. The clean-exit
        // mark and the window name have to be dealt with before it.
        crash_guard_clean_exit();
        release_window_name();
        ::execv("/proc/self/exe", argv.data());
        log::error(kWindowLog, "restart failed: {}", std::strerror(errno));
    });
    return Json(nullptr);
}

// ------------------------------------------------------------------ endings from outside

gboolean WindowHost::on_end_signal(gint fd, GIOCondition, gpointer data) {
    // Each byte on the descriptor is one signal number. They are read in blocks of up to 16 until
    // nothing is left, and each is handled in order. An interrupted read is tried again.
    auto* self = static_cast<WindowHost*>(data);
    unsigned char caught[16];
    for (;;) {
        const ssize_t n = ::read(fd, caught, sizeof caught);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) self->end_from_signal(platform::signal_name(caught[i]));
    }
    // The watch stays, because a second signal is what cuts short a page that does not finish.
    return G_SOURCE_CONTINUE;
}

// A signal ends the program as Quit does: the page saves the session, stops the agents and
// exits. Without a page to ask, after a second signal, or when the page does not finish in
// time, the agents are ended here and the program exits.
void WindowHost::end_from_signal(const std::string& name) {
    // Once the main loop has been told to quit, teardown is on its way and a further signal
    // changes nothing.
    if (quitting_) return;
    if (signalled_ || !close_gate_.is_page_ready()) {
        log::info(kWindowLog, "{}: ending without the page", name);
        end_without_page();
        return;
    }
    // Set before the page is asked, so another signal or the loss of the web process takes the
    // short way from here on.
    signalled_ = true;
    log::info(kWindowLog, "{}: the page saves and exits", name);
    core_.emitter.emit("confirm-close", Json{{"signal", name}});
    // The timer is not cancelled. When the page finishes first, the main loop that would run it
    // has ended.
    g_timeout_add_seconds(
        static_cast<guint>(kSignalGrace.count()),
        +[](gpointer data) -> gboolean {
            static_cast<WindowHost*>(data)->end_without_page();
            return G_SOURCE_REMOVE;
        },
        this);
}

void WindowHost::end_without_page() {
    // Marks the agents for run(), which stops them once the loop has returned; they are not waited
    // for inside this callback.
    end_agents_ = true;
    quit(0);
}

// The web process is gone (killed for memory, crashed): the window would stay blank and
// dead. Load the page again; it restores the session as after a start. While the program is
// ending anyway, end it.
void WindowHost::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<WindowHost*>(data);
    log::warn(kWindowLog, "the web process ended ({}); loading the page again",
              reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
              : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "over its memory limit"
                                                                   : "ended by us");
    // Nobody answers a close now: it closes at once until the new page says it is ready.
    self->close_gate_.page_ready(false);
    // The peer object stays in place although it is detached. The reload's commit runs new_page(),
    // which repeats both steps on it and then puts a fresh peer in its place.
    if (self->peer_) {
        self->bridge_->disconnect(*self->peer_);
        self->peer_->detach();
    }
    // While quitting, a reload would only start another web process. After a signal, the page that
    // was asked to save is gone, so there is nothing left to wait for.
    if (self->quitting_) return;
    if (self->signalled_) {
        self->end_without_page();
        return;
    }
    // view_ is null once the window has been destroyed, and then there is nothing to load into.
    if (self->view_) webkit_web_view_load_uri(self->view_, kPageUrl);
}

// ------------------------------------------------------------------ clipboard and drops

// The page's terminals paste from here: the engine gives the page no image and no file path.
void WindowHost::clipboard(std::string_view command, const Json& args, Responder respond) {
    // An image from the clipboard is handed back as bytes and stored by running the core's
    // save_clipboard_image command.
    clipboard_command(
        command, args,
        [this](std::vector<std::uint8_t> bytes) {
            return commands::save_clipboard_image(
                core_.ctx, command_args("save_clipboard_image", Json{{"data", std::move(bytes)}}));
        },
        std::move(respond));
}

void WindowHost::take_terminal_input() {
    // File drops on the view reach the page as an ordinary files-dropped event through the
    // emitter.
    take_file_drops(view_, [this](Json drop) { core_.emitter.emit("files-dropped", drop); });
}

// ------------------------------------------------------------------ start-up

std::filesystem::path WindowHost::write_icon() {
    // A PNG: without a tray host the icon is drawn in this process, and an SVG would load
    // an SVG renderer for it.
    auto png = assets_->lookup("/icon.png");
    auto dirs = project_dirs();
    // Without the picture or a cache folder the tray gets an empty path, which is no reason to
    // stop the start.
    if (!png || !dirs) return {};
    const auto dir = dirs->cache / "icons";
    std::error_code ec;
    // The error is not checked here: a folder that could not be made shows up as a failed write
    // below, which gives the empty path.
    std::filesystem::create_directories(dir, ec);
    const auto file = dir / "vorn-tray.png";
    // Whole or not at all: the tray host may read it while a second start writes it.
    if (write_file_atomic(file, png->bytes)) return {};
    return file;
}

// From the page's PNG: the SVG logo would load an SVG renderer into the process for
// this one picture, which costs start-up time and several MiB for as long as we run.
GdkPixbuf* window_icon(const AssetProvider& assets) {
    constexpr int kIconSize = 128;
    auto png = assets.lookup("/icon.png");
    if (!png) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return nullptr;
    // The size has to be set before the first write, because the loader settles it while reading
    // the image header.
    gdk_pixbuf_loader_set_size(loader, kIconSize, kIconSize);
    const bool written =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->bytes.data()), png->bytes.size(), nullptr);
    // Closed either way: a loader dropped open complains.
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    // The close also finishes decoding and reports a truncated picture, so both results must be
    // good before the pixbuf is used.
    GdkPixbuf* icon = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    // The loader owns the pixbuf, so a reference is taken before the loader goes. The caller has
    // to release it, as run() does after setting the icon.
    if (icon) g_object_ref(icon);
    g_object_unref(loader);
    return icon;
}

void add_paint_probe(WebKitUserContentManager* ucm) {
    const std::string handler(kPaintProbeHandler);
    // The signal's detail is the handler's name. It is connected before the handler is registered,
    // so that no message arrives without a listener.
    g_signal_connect(ucm, ("script-message-received::" + handler).c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* res, gpointer) {
                         char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(res));
                         log::info(kWindowLog, "first screen painted at {} ms since the epoch", text ? text : "?");
                         g_free(text);
                     }),
                     nullptr);
    webkit_user_content_manager_register_script_message_handler(ucm, handler.c_str());
    // Injected at document start, and only into the top frame, so the probe is in place before the
    // page's own scripts run.
    WebKitUserScript* script =
        webkit_user_script_new(std::string(kPaintProbeScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
}

// Creates the window and the view and connects their signals, but neither shows the window nor
// loads the page; run() does both after the peer and the emitter are in place.
void WindowHost::build_window() {
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    window_ = GTK_WINDOW(win);
    gtk_window_set_title(window_, "Vorn");
    gtk_window_set_default_size(window_, kWidth, kHeight);
    GdkGeometry hints{};
    hints.min_width = kMinWidth;
    hints.min_height = kMinHeight;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    // The page draws the title bar.
    gtk_window_set_decorated(window_, FALSE);
    gtk_widget_set_name(win, "main");

    // Added to this window's own style context, so it affects no other widget. The colour fills
    // the window until the view has something to paint.
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "#main { background-color: #0F1117; }", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    WebKitWebContext* context = webkit_web_context_get_default();
    // One page from memory, never navigated back to. Not the document viewer's model: it
    // keeps no resource alive for reuse, so the font the page preloads was fetched again
    // when first drawn, and the first screen waited for it.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
    // The scheme has to be known before run() loads kPageUrl. The handler receives `this` without
    // ownership.
    webkit_web_context_register_uri_scheme(context, "vorn", on_scheme, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "vorn");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "vorn");
    if (automation_) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
    }

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    g_signal_connect(ucm, "script-message-received::vorn", G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler(ucm, "vorn");
    // Benchmarks only: log when the first screen has been painted and settled.
    if (const char* probe = std::getenv("VORN_BENCH_PAINT_PROBE"); probe && *probe == '1') add_paint_probe(ucm);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    const char* devtools = std::getenv("VORN_DEVTOOLS");
    webkit_settings_set_enable_developer_extras(settings, devtools && *devtools == '1');

    // Built with g_object_new because the web context and the automation flag can be set only
    // during construction.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm,
                                         "settings", settings, "is-controlled-by-automation",
                                         automation_ ? TRUE : FALSE, nullptr));
    // The view holds its own references to the content manager and the settings.
    g_object_unref(ucm);
    g_object_unref(settings);
    webkit_web_view_set_background_color(view_, &kBackground);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
    g_signal_connect(view_, "button-release-event", G_CALLBACK(on_button_release), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    take_terminal_input();
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view_));

    // Clearing the pointers lets code that runs later see that there is no window, and detaching
    // the peer stops scheduled flushes from reaching a destroyed view. quit() is given the current
    // code, so an exit code chosen earlier survives.
    g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* self = static_cast<WindowHost*>(data);
                         self->window_ = nullptr;
                         self->view_ = nullptr;
                         if (self->peer_) self->peer_->detach();
                         self->quit(self->exit_code_);
                     }),
                     this);
}

// Runs once the window exists and its page has started loading: the web process starts
// meanwhile, and the page's first requests wait for the main loop, which runs after this.
void WindowHost::setup() {
    run_crash_guard(core_.runtime);
    // The chain trigger already runs: the core starts it, for either host.
    TrayMenuHandler handler;
    handler.show = [this] {
        // The tray outlives the window for a while during teardown, so the window may already be
        // gone when this is called.
        if (!window_) return;
        gtk_widget_show(GTK_WIDGET(window_));
        gtk_window_present(window_);
    };
    handler.quit = [] {
        // At once, without asking anyone: the agents' guards end them when we are gone.
        crash_guard_clean_exit();
        std::_Exit(0);
    };
    icon_ = write_icon();
    auto tray = TrayIcon::create(std::move(handler), icon_);
    // Failing to create the tray ends the program; a missing icon file alone does not stop here,
    // as it is passed on as an empty path.
    if (!tray.ok()) fatal(fmt::format("Failed to setup app: {}", tray.error()));
    tray_ = std::move(tray).value();

    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus), this);
    start_background_tasks(core_);
}

int WindowHost::run() {
    // gtk_init_check reports a missing display, while gtk_init would end the process itself and
    // leave no chance to mention --headless.
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "vorn: cannot open a display; start it with --headless\n");
        return 1;
    }
    g_set_prgname("vorn");
    g_set_application_name("Vorn");
    notify_init("Vorn");
    const char* automation = std::getenv("VORN_AUTOMATION");
    automation_ = automation && *automation == '1';

    // Created before the bridge, whose second callback uses it for plugin calls; the first
    // callback sends the remaining requests to the core's dispatcher.
    plugins_ = std::make_unique<PluginHost>(core_.ctx, this);
    bridge_ = std::make_shared<Bridge>([this](Request req) { return core_.dispatcher.invoke(std::move(req)); },
                                       [this](const std::string& name, const Json& args, Responder respond) {
                                           return plugins_->invoke(name, args, respond);
                                       });
    // The order matters: build_window() sets the view that new_page() gives to the peer, and the
    // host pointer and the emitter are set before the load, so the page's first calls find all of
    // them.
    build_window();
    new_page();
    core_.ctx.host = this;
    core_.emitter.attach(bridge_);
    webkit_web_view_load_uri(view_, kPageUrl);
    // The task holds shared references of its own, so both objects stay valid even when the host
    // drops its own first.
    asio::post(core_.runtime.blocking(), [assets = assets_, into = prefetched_] { prefetch_page(*assets, *into); });
    // Decoded while the web process starts, not before it is asked for; still before the
    // window is shown.
    if (GdkPixbuf* icon = window_icon(*assets_)) {
        gtk_window_set_icon(window_, icon);
        g_object_unref(icon);
    }
    gtk_widget_show_all(GTK_WIDGET(window_));
    setup();
    // WebKit reads the page's messages with a script engine of this process, which costs
    // about 20 ms to start the first time. Started here, while the web process starts,
    // rather than when the page's first questions arrive and wait for it.
    g_idle_add_once([](gpointer) { g_object_unref(jsc_context_new()); }, nullptr);
    log::info(kWindowLog, "window open");
    // The callback captures `this`, hence the reset to null right after the main loop, before the
    // window is destroyed.
    on_window_handed_over([this] {
        if (!window_) return;
        gtk_widget_show(GTK_WIDGET(window_));
        gtk_window_present(window_);
    });
    // A negative descriptor means the signals are not being caught; the program then runs without
    // this watch.
    if (const int fd = platform::catch_ending_signals(); fd >= 0) g_unix_fd_add(fd, G_IO_IN, on_end_signal, this);
    gtk_main();

    on_window_handed_over(nullptr);
    // Still present when the loop ended through quit() and not through a closed window. Its
    // destroy handler calls quit() once more, which leaves the code unchanged and does not stop a
    // loop that has already ended.
    if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
    // Waits up to 15 seconds for the agents, and does so while the emitter is still attached.
    // Skipped when the page ended the program, as stopping the agents was then its part.
    if (end_agents_) stop_agents_blocking(core_, std::chrono::seconds(15));
    core_.emitter.attach(nullptr);
    // Shells end with their process trees however the main loop ended.
    end_all_shells_blocking(core_.ctx.runtime, core_.ctx.state.shells);
    stop_all_write_watchers();
    end_background_work(core_);
    crash_guard_clean_exit();
    tray_.reset();
    // Cleared after the background work has ended, since that work may call the host, and before
    // returning, since the host lives in run_window()'s frame.
    core_.ctx.host = nullptr;
    notify_uninit();
    return exit_code_;
}

}  // namespace

int run_window(Core& core) {
    // Lives on this stack frame for the whole run, so the raw pointers given to GTK, the core and
    // the pool stay valid until run() has withdrawn them.
    WindowHost host(core);
    return host.run();
}

}  // namespace vorn
