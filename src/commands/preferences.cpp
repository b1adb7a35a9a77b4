/*
 * Reads and saves the preferences and layouts files for the bridge through one shared reader and
 * one shared writer, converting between the two JSON types by way of text.
 */
#include "base/args.hpp"
#include "settings/preferences.hpp"
#include "commands/commands.hpp"

namespace vorn::commands {
namespace {

// Settings values are kept with sorted keys; the bridge carries ordered JSON.
Json to_bridge(const nlohmann::json& v) {
    // Invalid UTF-8 is replaced, because dump throws on it by default.
    return Json::parse(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}
nlohmann::json from_bridge(const Json& v) {
    return nlohmann::json::parse(v.dump(-1, ' ', false, Json::error_handler_t::replace));
}

CommandResult read_file_command(std::string_view file, const nlohmann::json& fallback) {
    TRY(nlohmann::json v, read_settings_file(file, fallback));
    return to_bridge(v);
}

CommandResult save_file_command(const Args& a, std::string_view key, std::string_view file) {
    // A missing argument returns its error before the file is written.
    TRY(Json value, (a.get<Json>(key)));
    // A failed write returns its error; null is the answer to a successful save.
    TRY(Unit done, write_settings_file(file, from_bridge(value)));
    (void)done;
    return Json(nullptr);
}

}  // namespace

Task<CommandResult> get_preferences(Context&, Args) {
    co_return read_file_command(kPreferencesFile, default_preferences());
}

Task<CommandResult> save_preferences(Context&, Args a) {
    co_return save_file_command(a, "preferences", kPreferencesFile);
}

Task<CommandResult> get_layouts(Context&, Args) { co_return read_file_command(kLayoutsFile, default_layouts()); }

Task<CommandResult> save_layouts(Context&, Args a) { co_return save_file_command(a, "layouts", kLayoutsFile); }

}  // namespace vorn::commands
