/*
 * Reads and writes JSON settings files in the application's data folder and supplies their
 * defaults. read_settings_file and write_settings_file share a lock per path; both accept a
 * missing file but preserve a damaged one, the first by moving it aside, the second by refusing to
 * save over it. read_preferences_value and the lookups built on it are more lenient: they read the
 * file anew on each call and answer with nothing or a fallback when something is wrong.
 */
#include "settings/preferences.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "agent/kind_traits.hpp"
#include "base/folders.hpp"
#include "platform/atomic_file.hpp"
#include "base/json_text.hpp"

namespace vorn {
namespace fs = std::filesystem;
using nlohmann::json;

json default_preferences() {
    json extra_args = json::object();
    // Each kind in agent_kinds() gets its key with null, so a new kind needs no change here.
    for (const KindTraits& k : agent_kinds()) extra_args[std::string(k.name)] = nullptr;
    // The JSON library turns a braced list into an object only while each entry is a pair starting
    // with a string; one entry of another shape would make the whole an array.
    return json{
        {"fontSize", 13},
        {"theme", "dark"},
        {"shortcuts", json::object()},
        {"agentDefaults", {{"workspace", ""}, {"model", "claude"}, {"agentType", "ClaudeCode"}}},
        {"defaultPreset", "default"},
        {"recentWorkspaces", json::array()},
        {"crashFeedEnabled", true},
        {"lastRunCommands", json::object()},
        {"lastRunUrls", json::object()},
        {"autoCheckUpdates", true},
        {"basePort", 5173},
        {"autoOpenRunUrl", true},
        {"shareDepLinks", false},
        {"shareAssetLinks", true},
        {"shareAssetLinksIncludeSecrets", true},
        {"assetHookTimeoutSecs", 120},
        {"disableAllHooks", false},
        {"workspaceFilters", json::object()},
        {"agentExtraArgs", std::move(extra_args)},
    };
}

json default_layouts() { return json{{"presets", json::object()}, {"activePreset", "default"}}; }

// Invalid UTF-8 in a string is written as U+FFFD, where the default handler would throw. Valid
// non-ASCII text stays unescaped.
std::string pretty_json(const json& value) { return value.dump(2, ' ', false, json::error_handler_t::replace); }

namespace {

enum class ReadOutcome { Ok, Missing, Unreadable };

// Appends to `out`, which may hold part of the file after a failure, and sets `why` only for
// Unreadable.
ReadOutcome read_text(const fs::path& p, std::string& out, std::string& why) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return ReadOutcome::Missing;
        why = std::error_code(errno, std::generic_category()).message();
        return ReadOutcome::Unreadable;
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The message is taken before close, which may change errno.
            why = std::error_code(errno, std::generic_category()).message();
            ::close(fd);
            return ReadOutcome::Unreadable;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ReadOutcome::Ok;
}

}  // namespace

Result<json, std::string> read_settings_file(std::string_view name, const json& fallback) {
    TRY(fs::path dir, app_data_dir());
    const fs::path p = dir / name;
    // Held until the return, so write_settings_file cannot come between a failed read and the move
    // aside.
    std::lock_guard lk(file_lock(p));
    std::string text, why;
    switch (read_text(p, text, why)) {
        case ReadOutcome::Missing: return fallback;
        case ReadOutcome::Unreadable: break;
        case ReadOutcome::Ok: {
            json v = parse_json_bounded<json>(text);
            if (!v.is_discarded()) return v;
            why = "it is not valid JSON";
            break;
        }
    }
    // A damaged file is moved aside rather than read as the defaults, so that the next save
    // cannot replace it; the answer says where it went.
    std::string msg = "Failed to read " + std::string(name) + ": " + why + ".";
    fs::path kept;
    if (auto ec = keep_aside(p, kept))
        return err_text(msg + " It could not be moved aside (" + ec.message() + ") and is left in place.");
    return err_text(msg + " The unreadable file was kept as " + kept.string() + ".");
}

Result<Unit, std::string> write_settings_file(std::string_view name, const json& value) {
    TRY(fs::path dir, app_data_dir());
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return err_text(ec.message());
    const fs::path p = dir / name;
    std::lock_guard lk(file_lock(p));
    // Never over a file that does not read: it may hold what the user has not got back yet.
    std::string text, why;
    // `why` ends up non-empty exactly when the stored file must not be replaced: Unreadable keeps
    // its reason, invalid JSON sets one, and a missing or valid file leaves none.
    const ReadOutcome before = read_text(p, text, why);
    if (before == ReadOutcome::Ok && parse_json_bounded<json>(text).is_discarded()) why = "it is not valid JSON";
    else if (before != ReadOutcome::Unreadable) why.clear();
    if (!why.empty())
        return err_text(std::string(name) + " was not saved: the stored file cannot be read (" + why + ")");
    ec = write_file_atomic(p, pretty_json(value), true);
    if (ec) return err_text(ec.message());
    return Unit{};
}

// A damaged file is neither reported nor moved here; that is left to read_settings_file.
std::optional<json> read_preferences_value() {
    auto dir = app_data_dir();
    if (!dir.ok()) return std::nullopt;
    std::string text, why;
    if (read_text(*dir / kPreferencesFile, text, why) != ReadOutcome::Ok) return std::nullopt;
    json v = parse_json_bounded<json>(text);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

// A value of another type counts as unset: 1 or the string "true" gives the fallback.
bool read_bool_pref(std::string_view key, bool fallback) {
    auto v = read_preferences_value();
    if (!v || !v->is_object()) return fallback;
    auto it = v->find(key);
    if (it == v->end() || !it->is_boolean()) return fallback;
    return it->get<bool>();
}

std::uint64_t asset_hook_timeout_secs() {
    // The same 120 as assetHookTimeoutSecs in default_preferences; the two must change together.
    constexpr std::uint64_t kDefault = 120;
    auto v = read_preferences_value();
    if (!v || !v->is_object()) return kDefault;
    auto it = v->find("assetHookTimeoutSecs");
    if (it == v->end()) return kDefault;
    // A stored 0 is returned as 0, while -5, 30.5 or a string gives the default.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return kDefault;
}

}  // namespace vorn
