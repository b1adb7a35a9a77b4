#include "base/args.hpp"
#include "settings/preferences.hpp"
#include "commands/commands.hpp"

namespace vorn::commands {
namespace {

// Settings values are kept with sorted keys; the bridge carries ordered JSON.
Json to_bridge(const nlohmann::json& v) { return Json::parse(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)); }
nlohmann::json from_bridge(const Json& v) { return nlohmann::json::parse(v.dump(-1, ' ', false, Json::error_handler_t::replace)); }

CommandResult read_file_command(std::string_view file, const nlohmann::json& fallback) {
    TRY(nlohmann::json v, read_settings_file(file, fallback));
    return to_bridge(v);
}

CommandResult save_file_command(std::string_view cmd, std::string_view key, std::string_view file, const Json& args) {
    TRY(Json value, (Args(cmd, args).get<Json>(key)));
    TRY(Unit done, write_settings_file(file, from_bridge(value)));
    (void)done;
    return Json(nullptr);
}

}  // namespace

Task<CommandResult> get_preferences(Context&, Json) { co_return read_file_command(kPreferencesFile, default_preferences()); }

Task<CommandResult> save_preferences(Context&, Json args) {
    co_return save_file_command("save_preferences", "preferences", kPreferencesFile, args);
}

Task<CommandResult> get_layouts(Context&, Json) { co_return read_file_command(kLayoutsFile, default_layouts()); }

Task<CommandResult> save_layouts(Context&, Json args) {
    co_return save_file_command("save_layouts", "layouts", kLayoutsFile, args);
}

}  // namespace vorn::commands
