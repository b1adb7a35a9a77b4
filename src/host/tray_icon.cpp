/*
 * Puts an icon with a small menu in the notification area through GTK and the appindicator
 * library. create builds the menu first, then the indicator that shows it, and a click travels
 * from the GTK signal through the item's id to the matching callback in the handler. The handler,
 * menu, indicator and last tooltip live in one heap block that the menu items point into, so that
 * block has to outlive the menu.
 */
#include "host/tray_icon.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "base/log.hpp"
#include "host/desktop_bus.hpp"
#include "commands/tray.hpp"

namespace vorn {
namespace {

constexpr std::string_view kTrayIconLog = "vorn_lib::tray";

// One is allocated per menu item and owned by its signal connection. The handler is borrowed from
// the Impl, whose address stays the same when the TrayIcon pointer is moved.
struct MenuItemData {
    const TrayMenuHandler* handler;
    std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
    auto* d = static_cast<MenuItemData*>(data);
    on_tray_menu_event(*d->handler, d->id);
}

void free_item_data(gpointer data, GClosure*) { delete static_cast<MenuItemData*>(data); }

}  // namespace

void on_tray_menu_event(const TrayMenuHandler& handler, std::string_view id) {
    if (id == "show") {
        if (handler.show) handler.show();
    } else if (id == "quit") {
        if (handler.quit) handler.quit();
    }
}

struct TrayIcon::Impl {
    TrayMenuHandler handler;
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    std::string tooltip;
};

Result<std::unique_ptr<TrayIcon>, std::string> TrayIcon::create(TrayMenuHandler handler,
                                                                const std::filesystem::path& icon) {
    std::unique_ptr<TrayIcon> tray(new TrayIcon());
    tray->impl_ = std::make_unique<Impl>();
    Impl& impl = *tray->impl_;
    impl.handler = std::move(handler);

    impl.menu = gtk_menu_new();
    if (!impl.menu) return err_text("Failed to create the tray menu");
    // A new widget has a floating reference. Sinking it makes this object an owner, which the
    // g_object_unref in the destructor balances.
    g_object_ref_sink(impl.menu);
    struct Item {
        const char* id;
        const char* text;
    };
    for (const Item item : {Item{"show", "Show Vorn"}, Item{"quit", "Quit"}}) {
        GtkWidget* w = gtk_menu_item_new_with_label(item.text);
        if (!w) return err_text(std::string("Failed to create the tray menu item ") + item.id);
        gtk_widget_set_name(w, item.id);
        // GTK calls free_item_data when the connection goes away, so the data lives as long as a
        // click can reach it.
        g_signal_connect_data(w, "activate", G_CALLBACK(on_item_activate), new MenuItemData{&impl.handler, item.id},
                              free_item_data, GConnectFlags(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(impl.menu), w);
    }
    gtk_widget_show_all(impl.menu);

    // A picture by its absolute path: with an icon theme path, the library's fallback icon
    // reads past the end of the theme's search path list.
    const std::string icon_name = icon.empty() ? "utilities-terminal" : icon.string();
    impl.indicator = app_indicator_new("vorn", icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!impl.indicator) return err_text("Failed to create the tray icon");
    app_indicator_set_menu(impl.indicator, GTK_MENU(impl.menu));
    app_indicator_set_status(impl.indicator, APP_INDICATOR_STATUS_ACTIVE);
    tray->set_tooltip(tray_tooltip_text(0, 0));

    if (!desktop_bus::tray_host_present()) {
        log::warn(kTrayIconLog, "no notification-area host on the session bus; the tray icon is not shown");
    }
    return tray;
}

// Also runs when create returns early with an error, so either pointer may still be null. The menu
// is destroyed here, before impl_ and the handler its items point to are freed.
TrayIcon::~TrayIcon() {
    if (!impl_) return;
    if (impl_->indicator) g_object_unref(impl_->indicator);
    if (impl_->menu) {
        gtk_widget_destroy(impl_->menu);
        g_object_unref(impl_->menu);
    }
}

void TrayIcon::set_tooltip(const std::string& text) {
    impl_->tooltip = text;
    // Indicators have no tooltip of their own; hosts show the title instead.
    app_indicator_set_title(impl_->indicator, text.c_str());
}

std::string TrayIcon::tooltip() const { return impl_->tooltip; }

}  // namespace vorn
