/*
 * Decides which framework commands a window may call and which URLs the opener accepts. is_allowed
 * first matches the window label and then searches a fixed table of full command names, so a name
 * that is not listed is refused. The table's order is checked at compile time, because the binary
 * search depends on it. glob_match serves both the window label and the opener's URL patterns.
 * Nothing here changes at run time, so the functions can be called from any thread.
 */
#include "host/grants.hpp"

#include <algorithm>
#include <array>

namespace vorn::grants {
namespace {

// Sorted by key.
constexpr std::array<std::string_view, 131> kAllowed = {
    "plugin:app|bundle_type",
    "plugin:app|framework_version",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|version",
    // The page's terminals: a desktop terminal's clipboard, which the web engine keeps from it.
    "plugin:clipboard|read",
    "plugin:clipboard|write",
    "plugin:dialog|ask",
    "plugin:dialog|confirm",
    "plugin:dialog|message",
    "plugin:dialog|open",
    "plugin:dialog|save",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:notification|batch",
    "plugin:notification|cancel",
    "plugin:notification|check_permissions",
    "plugin:notification|create_channel",
    "plugin:notification|delete_channel",
    "plugin:notification|get_active",
    "plugin:notification|get_pending",
    "plugin:notification|is_permission_granted",
    "plugin:notification|list_channels",
    "plugin:notification|notify",
    "plugin:notification|permission_state",
    "plugin:notification|register_action_types",
    "plugin:notification|register_listener",
    "plugin:notification|remove_active",
    "plugin:notification|request_permission",
    "plugin:notification|show",
    "plugin:opener|open_path",
    "plugin:opener|open_url",
    "plugin:opener|reveal_item_in_dir",
    "plugin:os|arch",
    "plugin:os|exe_extension",
    "plugin:os|family",
    "plugin:os|locale",
    "plugin:os|os_type",
    "plugin:os|platform",
    "plugin:os|version",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:process|exit",
    "plugin:process|restart",
    "plugin:resources|close",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|download_and_install",
    "plugin:updater|install",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|available_monitors",
    "plugin:window|close",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|minimize",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|start_dragging",
    "plugin:window|theme",
    "plugin:window|title",
    "plugin:window|toggle_maximize",
};

// The comparison is strict, so a duplicate fails as well as a misplaced name. It also catches an
// array size larger than the list: the spare slots would be empty strings, which sort before the
// last name.
constexpr bool sorted() {
    for (std::size_t i = 1; i < kAllowed.size(); ++i) {
        if (!(kAllowed[i - 1] < kAllowed[i])) return false;
    }
    return true;
}
static_assert(sorted(), "the grant table is kept sorted for lookup");

// A glob whose only wildcard is '*'.
bool glob_match(std::string_view pattern, std::string_view text) {
    // `star` is the place of the last '*' seen and `mark` the text position where its match
    // currently ends. With "a*b" against "acb", 'a' matches and the star first takes nothing; 'c'
    // is not 'b', so the star takes 'c', and then 'b' matches.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            // The star is tested before a literal match, so a '*' in the text cannot use up the
            // pattern's wildcard as a plain character.
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // On a mismatch the last star takes one more character and the rest of the pattern
            // starts again. Going back to the last star is enough; earlier ones need no retry.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The text is used up, so the pattern must be too, apart from trailing stars: "tel:*" accepts
    // "tel:", but "main" does not accept "mai".
    return p == pattern.size();
}

}  // namespace

// substr shortens its result for names under seven characters, so short and empty names simply
// compare unequal.
bool is_plugin_command(std::string_view name) { return name.substr(0, 7) == "plugin:"; }

// Names without the "plugin:" prefix get false here too, as the table holds none.
bool is_allowed(std::string_view name, std::string_view window_label) {
    // kMainWindow has no '*', so only the exact label "main" passes.
    if (!glob_match(kMainWindow, window_label)) return false;
    return std::binary_search(kAllowed.begin(), kAllowed.end(), name);
}

std::string not_allowed_text(std::string_view name) { return "Command " + std::string(name) + " not allowed by ACL"; }

// The span points at the static table and stays valid for the life of the program.
std::span<const std::string_view> allowed_commands() { return kAllowed; }

bool opener_url_allowed(std::string_view url) {
    for (std::string_view pattern : {"mailto:*", "tel:*", "http://*", "https://*"}) {
        if (glob_match(pattern, url)) return true;
    }
    return false;
}

}  // namespace vorn::grants
