#pragma once
// Which framework commands ("plugin:<plugin>|<command>") the interface may call, from
// which window, with which scopes. The program's own commands need no grant.
#include <span>
#include <string>
#include <string_view>

namespace vorn::grants {

inline constexpr std::string_view kMainWindow = "main";

bool is_plugin_command(std::string_view name);
// Granted to pages of the window with this label.
bool is_allowed(std::string_view name, std::string_view window_label);
std::string not_allowed_text(std::string_view name);
// The sorted list of granted names (131).
std::span<const std::string_view> allowed_commands();

// The opener's URL scope: mailto:*, tel:*, http://*, https://*.
bool opener_url_allowed(std::string_view url);

}  // namespace vorn::grants
