// The reference for the window benchmark: a bare WebKitGTK window of the program's size
// showing a small static page, with the same paint probe. Prints one line to standard
// error when the page has been painted and settled, then idles until killed.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/engine_settings.hpp"
#include "host/paint_probe.hpp"

namespace {

// Fits the window exactly (the header and footer with their borders take 62 px): a page that
// overflowed would show a scroll bar, which WebKit keeps redrawing while the page is idle.
constexpr const char* kPage = R"(<!doctype html>
<html lang="en"><head><meta charset="UTF-8"><title>Reference</title>
<style>
html, body { background: #0f1117; color: #e6e6e6; margin: 0; font: 13px sans-serif; }
header { height: 36px; border-bottom: 1px solid #2a2d36; padding: 0 12px; line-height: 36px; }
main { display: flex; height: calc(100vh - 62px); }
nav { width: 240px; border-right: 1px solid #2a2d36; padding: 8px; }
section { flex: 1; padding: 16px; }
footer { height: 24px; border-top: 1px solid #2a2d36; padding: 0 12px; line-height: 24px; }
</style></head>
<body><header>Reference</header>
<main><nav><p>Workspaces</p><ul><li>one</li><li>two</li></ul></nav>
<section><h1>A small static page</h1><p>Nothing here changes after it is shown.</p></section></main>
<footer>Ready</footer></body></html>)";

void on_probe(WebKitUserContentManager*, WebKitJavascriptResult* res, gpointer) {
    char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(res));
    std::fprintf(stderr, "first screen painted at %s ms since the epoch\n", text ? text : "?");
    std::fflush(stderr);
    g_free(text);
}

}  // namespace

int main(int argc, char** argv) {
    // The program's script engine settings, as it sets them: only the page differs.
    for (const auto& [name, value] : vorn::kScriptEngineDefaults) setenv(name, value, 0);
    gtk_init(&argc, &argv);
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(win), 1200, 800);
    g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    const std::string handler(vorn::kPaintProbeHandler);
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    g_signal_connect(ucm, ("script-message-received::" + handler).c_str(), G_CALLBACK(on_probe), nullptr);
    webkit_user_content_manager_register_script_message_handler(ucm, handler.c_str());
    WebKitUserScript* script =
        webkit_user_script_new(std::string(vorn::kPaintProbeScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);

    // The program's web view settings that a user cannot see, so that only the page differs:
    // its cache model and the colour drawn before the page.
    webkit_web_context_set_cache_model(webkit_web_context_get_default(), WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(ucm));
    g_object_unref(ucm);
    const GdkRGBA background{0x0F / 255.0, 0x11 / 255.0, 0x17 / 255.0, 1.0};
    webkit_web_view_set_background_color(view, &background);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    webkit_web_view_load_html(view, kPage, "about:blank");
    gtk_widget_show_all(win);
    gtk_main();
    return 0;
}
