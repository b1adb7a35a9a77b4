#pragma once
// preferences.json and layouts.json in the data folder. The interface owns their content;
// the native side reads a few keys afresh on every use, each with a fixed default.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vorn {

inline constexpr std::string_view kPreferencesFile = "preferences.json";
inline constexpr std::string_view kLayoutsFile = "layouts.json";

nlohmann::json default_preferences();
nlohmann::json default_layouts();

// The stored value, or the default when the file is missing. A file that cannot be read or is
// not JSON is moved aside (keep_aside) and answers an error saying why and where it went.
Result<nlohmann::json, std::string> read_settings_file(std::string_view name, const nlohmann::json& fallback);
// Pretty-printed, sorted keys, no trailing newline; written atomically under the file's lock.
// Refused while the stored file cannot be read or is not JSON.
Result<Unit, std::string> write_settings_file(std::string_view name, const nlohmann::json& value);

// Typed readers: the stored value of a top-level key when it has the right kind, else the default.
bool read_bool_pref(std::string_view key, bool fallback);
std::uint64_t asset_hook_timeout_secs();
// The whole preferences value, or nothing when missing, unreadable or not JSON.
std::optional<nlohmann::json> read_preferences_value();

std::string pretty_json(const nlohmann::json& value);

}  // namespace vorn
