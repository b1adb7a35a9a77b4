/*
 * Answers clipboard read and write calls through GTK and reports local files dropped on a web
 * view. A write is answered at once, while a read runs through a chain of GTK callbacks that try
 * files, then an image if asked for, then text. One heap object travels down that chain, and the
 * last callback frees it after answering. Drops combine two signals that may come in either order,
 * with their shared state owned by the view. Both paths sort URIs with the same helper.
 */
#include "host/clipboard.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>

#include "host/plugins.hpp"

namespace vorn {
namespace {

// Lives on the heap because GTK calls back after the command has returned. It passes as a raw
// pointer from request to request; the callback that answers takes ownership, so each path must
// end in exactly one of those.
struct ReadCall {
    Responder respond;
    SaveImage save;
    bool image = false;
};

// All four keys are present in every successful read, so a reader tests for null or an empty array
// rather than for a missing key.
Json empty_content() {
    return Json{{"files", Json::array()}, {"unreadable", Json::array()}, {"image", nullptr}, {"text", nullptr}};
}

// Another application may offer malformed text. Bad bytes become replacement characters, which
// keeps the answer valid as JSON text.
std::string valid_utf8(const char* text) {
    gchar* valid = g_utf8_make_valid(text, -1);
    std::string out = valid;
    g_free(valid);
    return out;
}

// Takes over `pending`: the caller must not touch it afterwards.
void answer_text(GtkClipboard* clipboard, ReadCall* pending) {
    gtk_clipboard_request_text(
        clipboard,
        [](GtkClipboard*, const gchar* text, gpointer data) {
            std::unique_ptr<ReadCall> call(static_cast<ReadCall*>(data));
            Json content = empty_content();
            // With no text on offer the answer is still a success, with `text` left null.
            if (text) content["text"] = valid_utf8(text);
            call->respond(std::move(content));
        },
        pending);
}

void answer_image(GtkClipboard* clipboard, ReadCall* pending) {
    gtk_clipboard_request_image(
        clipboard,
        [](GtkClipboard*, GdkPixbuf* pixbuf, gpointer data) {
            std::unique_ptr<ReadCall> call(static_cast<ReadCall*>(data));
            // An image that can't be delivered gives empty content, not an error; only a failed
            // encoding or save is reported as one.
            if (!pixbuf) return call->respond(empty_content());
            gchar* buffer = nullptr;
            gsize size = 0;
            GError* err = nullptr;
            // Whatever format the source offered, `save` receives PNG bytes.
            if (!gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &err, nullptr)) {
                std::string why = err ? err->message : "unknown error";
                if (err) g_error_free(err);
                return call->respond(CommandResult(Err{"Failed to read the clipboard's image: " + why}));
            }
            std::vector<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(buffer),
                                            reinterpret_cast<std::uint8_t*>(buffer) + size);
            g_free(buffer);
            CommandResult saved = call->save(std::move(bytes));
            if (!saved.ok()) return call->respond(std::move(saved));
            Json content = empty_content();
            // The value `save` returned stands for the image in the answer; the bytes themselves
            // are not sent.
            content["image"] = std::move(saved).value();
            call->respond(std::move(content));
        },
        pending);
}

}  // namespace

void paths_of_uris(const std::vector<std::string>& uris, std::vector<std::string>& paths,
                   std::vector<std::string>& unreadable) {
    for (const auto& uri : uris) {
        gchar* host = nullptr;
        gchar* path = g_filename_from_uri(uri.c_str(), &host, nullptr);
        const bool local = path && (!host || g_strcmp0(host, "localhost") == 0);
        if (local) {
            // A file name may be any bytes, but JSON needs UTF-8. Such a name is listed in a
            // display form, fit for showing but not for opening the file.
            if (g_utf8_validate(path, -1, nullptr)) {
                paths.emplace_back(path);
            } else {
                gchar* shown = g_filename_display_name(path);
                unreadable.emplace_back(shown);
                g_free(shown);
            }
        }
        g_free(host);
        g_free(path);
    }
}

void clipboard_command(std::string_view command, const Json& args, const SaveImage& save, Responder respond) {
    auto text_arg = [&](const char* key) -> std::optional<std::string> {
        const auto it = args.find(key);
        if (it == args.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    // A missing or non-string selection means the ordinary clipboard; any other string is refused.
    const std::string selection = text_arg("selection").value_or("clipboard");
    if (selection != "clipboard" && selection != "primary")
        return respond(CommandResult(Err{"The selection is \"clipboard\" or \"primary\""}));
    GtkClipboard* board = gtk_clipboard_get(selection == "primary" ? GDK_SELECTION_PRIMARY : GDK_SELECTION_CLIPBOARD);

    if (command == "write") {
        const auto text = text_arg("text");
        if (!text) return respond(CommandResult(Err{std::string("plugin:clipboard|write takes a text")}));
        gtk_clipboard_set_text(board, text->data(), static_cast<gint>(text->size()));
        return respond(Json(nullptr));
    }
    if (command != "read")
        return respond(CommandResult(Err{not_supported_text("plugin:clipboard|" + std::string(command))}));

    const auto image = args.find("image");
    // `respond` is moved away here, so nothing below may use it. `save` is held by value because
    // the read outlives this call.
    auto* pending =
        new ReadCall{std::move(respond), save, image != args.end() && image->is_boolean() && image->get<bool>()};
    // Files copied in a file manager first, then an image, then text: what a terminal pastes.
    gtk_clipboard_request_targets(
        board,
        [](GtkClipboard* clipboard, GdkAtom* atoms, gint count, gpointer data) {
            auto* call = static_cast<ReadCall*>(data);
            if (atoms && gtk_targets_include_uri(atoms, count)) {
                gtk_clipboard_request_uris(
                    clipboard,
                    [](GtkClipboard* uri_board, gchar** uris, gpointer uri_data) {
                        auto* uri_call = static_cast<ReadCall*>(uri_data);
                        // If the URIs could not be fetched, the list stays empty and the read
                        // falls back to text.
                        std::vector<std::string> list;
                        for (gchar** u = uris; u && *u; ++u) list.emplace_back(*u);
                        std::vector<std::string> paths, unreadable;
                        paths_of_uris(list, paths, unreadable);
                        // Links rather than files: their text is what was meant.
                        if (paths.empty() && unreadable.empty()) return answer_text(uri_board, uri_call);
                        // Ownership is taken only after the text fallback, which hands the same
                        // pointer on; taking it earlier would free it twice.
                        std::unique_ptr<ReadCall> owned(uri_call);
                        Json content = empty_content();
                        content["files"] = paths;
                        content["unreadable"] = unreadable;
                        owned->respond(std::move(content));
                    },
                    call);
                return;
            }
            if (call->image && atoms && gtk_targets_include_image(atoms, count, FALSE))
                return answer_image(clipboard, call);
            answer_text(clipboard, call);
        },
        pending);
}

// ------------------------------------------------------------------ dropped files

namespace {

// One drag at a time. The engine asks for the drag's data while it moves over the page,
// so the paths are usually here before the drop; when they come after it, they are
// announced as they arrive.
struct DropState {
    std::function<void(Json)> emit;
    // The drag that `uris` came from. Both context pointers are only compared, never dereferenced.
    GdkDragContext* context = nullptr;
    std::vector<std::string> uris;
    // Set from the drop until its files are announced, so data arriving late is recognised.
    GdkDragContext* dropped = nullptr;
    gint x = 0, y = 0;

    // Resets the state before emitting, so further data for the same drag is not announced again.
    // The position stays from the drop, and a drop without local files emits nothing.
    void announce() {
        std::vector<std::string> paths, unreadable;
        paths_of_uris(uris, paths, unreadable);
        dropped = nullptr;
        context = nullptr;
        uris.clear();
        if (paths.empty() && unreadable.empty()) return;
        emit(Json{{"paths", paths}, {"unreadable", unreadable}, {"x", x}, {"y", y}});
    }
};

}  // namespace

void take_file_drops(WebKitWebView* view, std::function<void(Json)> emit) {
    auto* drop = new DropState{std::move(emit)};
    // The view owns the state and deletes it when it goes away, so the handlers can hold a plain
    // pointer.
    g_object_set_data_full(G_OBJECT(view), "vorn-drop-state", drop,
                           [](gpointer d) { delete static_cast<DropState*>(d); });
    g_signal_connect(view, "drag-data-received",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                                    guint, gpointer d) {
                         auto* state = static_cast<DropState*>(d);
                         gchar** uris = data ? gtk_selection_data_get_uris(data) : nullptr;
                         if (!uris) return;
                         state->context = context;
                         // Data can arrive several times during one drag; each delivery replaces
                         // the last, or files would be listed twice.
                         state->uris.clear();
                         for (gchar** u = uris; *u; ++u) state->uris.emplace_back(*u);
                         g_strfreev(uris);
                         // True only when the drop came first; otherwise the URIs wait for the
                         // drop handler.
                         if (state->dropped == context) state->announce();
                     }),
                     drop);
    g_signal_connect(
        view, "drag-drop",
        G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gint x, gint y, guint, gpointer d) -> gboolean {
            auto* state = static_cast<DropState*>(d);
            state->dropped = context;
            state->x = x;
            state->y = y;
            // With no data yet for this drag, `dropped` stays set and the data handler announces
            // instead.
            if (state->context == context && !state->uris.empty()) state->announce();
            // The engine still handles the drop for the page.
            return FALSE;
        }),
        drop);
}

}  // namespace vorn
