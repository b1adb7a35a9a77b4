/*
 * Answers commands named like "plugin:os|arch": the grant check comes first, then the name is
 * split and the plugin part picks the branch. Plain facts are answered on the spot, while
 * window-bound work goes through DesktopServices and is refused when that pointer is null. Updater
 * work runs on the blocking pool and shares one Pending record: a check stores the release it
 * found, a download adds the verified file, and an install uses both. Event listeners live in a
 * map under a mutex of their own.
 */
#include "host/plugins.hpp"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <sstream>

#include "base/args.hpp"
#include "base/folders.hpp"
#include "base/log.hpp"
#include "host/grants.hpp"
#include "host/opener.hpp"
#include "host/updater.hpp"
#include "platform/process.hpp"
#include "base/json_text.hpp"

namespace vorn {
namespace {

constexpr std::string_view kPluginsLog = "vorn_lib::host::plugins";
constexpr auto kManifestTimeLimit = std::chrono::seconds(30);
constexpr auto kDownloadTimeLimit = std::chrono::minutes(15);

// "plugin:window|minimize" -> ("window", "minimize").
std::pair<std::string_view, std::string_view> split_name(std::string_view name) {
    // The prefix is dropped without being looked at, so the name must start with it. Both returned
    // halves are views into the caller's string and last no longer than it does.
    name.remove_prefix(std::string_view("plugin:").size());
    const auto bar = name.find('|');
    return {name.substr(0, bar), name.substr(bar + 1)};
}

std::string os_version() {
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("VERSION_ID=")) {
            std::string v = line.substr(11);
            // VERSION_ID="24.04" gives 24.04. The size test keeps a lone quote from counting as
            // both ends.
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            if (!v.empty()) return v;
        }
    }
    // Without a usable VERSION_ID, the kernel release stands in for the version.
    struct utsname u {};
    return uname(&u) == 0 ? std::string(u.release) : std::string("unknown");
}

// "en_US.UTF-8" -> "en-US"; nothing for the C locale.
Json os_locale() {
    // This is the precedence POSIX gives these variables. An empty one counts as unset.
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(var);
        if (!v || !*v) continue;
        std::string s = v;
        // Cuts off the encoding and the modifier: "de_DE@euro" becomes "de_DE", and "C.UTF-8"
        // becomes "C", which the next line turns into null. The first variable that is set
        // decides, even when a later one names a language.
        s = s.substr(0, s.find_first_of(".@"));
        if (s == "C" || s == "POSIX" || s.empty()) return nullptr;
        for (char& c : s) {
            if (c == '_') c = '-';
        }
        return s;
    }
    return nullptr;
}

// A missing key and a value that is not a string both read as empty text.
std::string read_json_text(const Json& args, const char* key) {
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The notification plugin carries its fields either at the top or under "options".
std::pair<std::string, std::string> notification_text(const Json& args) {
    const Json* o = &args;
    // An "options" object replaces the top level as a whole; fields from the two places are not
    // mixed.
    if (auto it = args.find("options"); it != args.end() && it->is_object()) o = &*it;
    std::string title = read_json_text(*o, "title");
    std::string body = read_json_text(*o, "body");
    if (title.empty()) title = std::string(kAppName);
    return {title, body};
}

// Runs curl and returns what it wrote to standard output. A start failure, a timeout and a failing
// exit each become an error text that can be shown to the page.
Result<std::string, std::string> fetch(const std::vector<std::string>& curl_args, std::chrono::milliseconds limit) {
    ProcessSpec spec;
    spec.program = "curl";
    // Only https, no redirects to other schemes, a failing status is a failure.
    spec.args = {"--fail",        "--silent",
                 "--show-error",  "--location",
                 "--proto",       "=https",
                 "--proto-redir", "=https",
                 "--max-time",    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count())};
    spec.args.insert(spec.args.end(), curl_args.begin(), curl_args.end());
    // Five seconds more than curl's own limit, so that curl normally gives up first and reports
    // why: for the manifest, curl stops at 30 s and the process limit is 35 s.
    spec.time_limit = limit + std::chrono::seconds(5);
    auto r = run_process(spec);
    if (!r.ok()) return err_text(fmt::format("Failed to run curl: {}", r.error().message()));
    if (r->timed_out) return err_text("The update server did not answer in time");
    if (!r->success()) {
        // The message goes into the middle of another text, so curl's trailing line ends are cut.
        std::string why = r->err;
        while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
        return err_text(fmt::format("Update request failed: {}", why.empty() ? "curl failed" : why));
    }
    return std::move(r->out);
}

// Where this program could replace itself: a self-contained image the user can write.
std::optional<std::filesystem::path> replaceable_self() {
    // The AppImage runtime sets this variable to the path of the image file.
    const char* image = std::getenv("APPIMAGE");
    if (!image || !*image) return std::nullopt;
    std::filesystem::path p(image);
    // The folder must be writable as well as the file, because the install creates a sibling file
    // and renames it over the image.
    if (!p.is_absolute() || ::access(p.c_str(), W_OK) != 0 || ::access(p.parent_path().c_str(), W_OK) != 0)
        return std::nullopt;
    return p;
}

}  // namespace

// What the updater tasks share between a check and a later download or install. Tasks hold it by
// shared pointer, so one still running on the pool does not depend on the PluginHost being alive.
// The mutex guards every other field.
struct PluginHost::Pending {
    std::mutex m;
    std::uint64_t next_rid = 1;
    // Stays 0 until a check finds an update; the ids handed out start at 1.
    std::uint64_t rid = 0;
    std::optional<updater::Release> release;
    std::optional<std::filesystem::path> downloaded;  // verified bytes of `release`
};

Json os_fact(std::string_view command) {
    if (command == "platform") return "linux";
    if (command == "family") return "unix";
    if (command == "os_type") return "linux";
    if (command == "exe_extension") return "";
    if (command == "version") return os_version();
    if (command == "locale") return os_locale();
    if (command == "arch") {
        struct utsname u {};
        if (uname(&u) != 0) return "unknown";
        // Machine names are folded into families where 32-bit variants differ: "i686" becomes
        // "x86" and "armv7l" becomes "arm". Others, such as "x86_64" and "aarch64", pass
        // unchanged.
        const std::string m = u.machine;
        if (m == "i686" || m == "i586" || m == "i386") return "x86";
        if (m == "armv7l" || m == "armv6l") return "arm";
        return m;
    }
    // An unknown command yields null, not an error.
    return nullptr;
}

std::string not_supported_text(std::string_view name) { return fmt::format("{} is not supported on Linux", name); }

std::string needs_window_text(std::string_view name) {
    return fmt::format("{} needs the desktop window; this instance runs headless", name);
}

PluginHost::PluginHost(Context& ctx, DesktopServices* desktop)
    : ctx_(ctx), desktop_(desktop), pending_(std::make_shared<Pending>()) {}

std::size_t PluginHost::listener_count() const {
    std::lock_guard lk(m_);
    return listeners_.size();
}

// Returns false only when the grant check refuses the name, and then nothing has been sent to
// `respond`. Otherwise it returns true, even when the answer is an error, because the command was
// dealt with here.
bool PluginHost::invoke(const std::string& name, const Json& args, const Responder& respond,
                        std::string_view window_label) {
    if (!grants::is_allowed(name, window_label)) return false;
    const auto [plugin, cmd] = split_name(name);
    auto fail = [&](std::string text) { respond(CommandResult(Err{std::move(text)})); };

    // The comma form answers first and then returns true; the same shape is used throughout this
    // function.
    if (plugin == "os") return respond(os_fact(cmd)), true;
    if (plugin == "app") {
        if (cmd == "name") return respond(Json(kAppName)), true;
        if (cmd == "version") return respond(Json(VORN_VERSION)), true;
        if (cmd == "identifier") return respond(Json(kAppIdentifier)), true;
        if (cmd == "framework_version") return respond(Json(VORN_VERSION)), true;
        // Not installed from a package that the program could name.
        if (cmd == "bundle_type") return respond(Json(nullptr)), true;
        // Accepted without doing anything, so a page that registers gets a success.
        if (cmd == "register_listener" || cmd == "remove_listener") return respond(Json(nullptr)), true;
    }
    if (plugin == "event") return event(cmd, args, respond), true;
    if (plugin == "opener") return opener(cmd, args, respond), true;
    if (plugin == "updater") return updater(cmd, args, respond), true;
    if (plugin == "process") {
        if (cmd == "exit") {
            const Args a(name, args);
            // A missing code exits with 0, while one that cannot be read as a 32-bit integer is an
            // error and nothing exits.
            auto code = a.opt<std::int32_t>("code");
            if (!code.ok()) return fail(code.error()), true;
            if (!ctx_.host) return fail("No host to exit"), true;
            // Answered before the exit is requested; the other way round, the host might be gone
            // before the reply is sent.
            respond(Json(nullptr));
            ctx_.host->exit_app(code->value_or(0));
            return true;
        }
        if (cmd == "restart") {
            if (!desktop_) return fail(needs_window_text(name)), true;
            return respond(desktop_->restart()), true;
        }
    }
    if (plugin == "window") {
        if (!desktop_) return fail(needs_window_text(name)), true;
        auto r = desktop_->window_command(cmd, args);
        // An empty result means the window has no such command, which is kept apart from a command
        // that ran and failed.
        if (!r) return fail(not_supported_text(name)), true;
        return respond(std::move(*r)), true;
    }
    if (plugin == "clipboard") {
        if (!desktop_) return fail(needs_window_text(name)), true;
        desktop_->clipboard(cmd, args, respond);
        return true;
    }
    if (plugin == "dialog") {
        if (!desktop_) return fail(needs_window_text(name)), true;
        // The responder itself is passed on, so the answer need not be ready when invoke returns.
        // The clipboard and notifications work the same way.
        desktop_->dialog(cmd, args, respond);
        return true;
    }
    if (plugin == "notification") {
        // No permission is asked for here: the page is told at once that it has it.
        if (cmd == "is_permission_granted") return respond(Json(true)), true;
        if (cmd == "request_permission" || cmd == "permission_state") return respond(Json("granted")), true;
        if (cmd == "notify" || cmd == "show") {
            if (!desktop_) return fail(needs_window_text(name)), true;
            const auto [title, body] = notification_text(args);
            desktop_->notify(title, body, respond);
            return true;
        }
    }
    // Reached by an unknown plugin and by an unknown command of the app, process or notification
    // plugins.
    fail(not_supported_text(name));
    return true;
}

void PluginHost::event(std::string_view cmd, const Json& args, const Responder& respond) {
    // The full name is put together again so that error texts show the command as the page sent
    // it.
    const std::string name = fmt::format("plugin:event|{}", cmd);
    const Args a(name, args);
    if (cmd == "listen") {
        auto ev = a.get<std::string>("event");
        if (!ev.ok()) return respond(CommandResult(Err{ev.error()}));
        // The id is taken and the entry stored under one lock, so two concurrent calls cannot get
        // the same id.
        std::lock_guard lk(m_);
        const std::uint64_t id = next_listener_++;
        listeners_.emplace(id, *ev);
        return respond(Json(id));
    }
    if (cmd == "unlisten") {
        auto id = a.get<std::uint64_t>("eventId");
        if (!id.ok()) return respond(CommandResult(Err{id.error()}));
        std::lock_guard lk(m_);
        // Erasing an id that is not in the map does nothing and still counts as success.
        listeners_.erase(*id);
        return respond(Json(nullptr));
    }
    if (cmd == "emit" || cmd == "emit_to") {
        auto ev = a.get<std::string>("event");
        if (!ev.ok()) return respond(CommandResult(Err{ev.error()}));
        auto it = args.find("payload");
        // An event without a payload is sent with null.
        const Json payload = it != args.end() ? *it : Json(nullptr);
        // One window: every target is the same page.
        ctx_.emitter.emit(*ev, payload);
        return respond(Json(nullptr));
    }
    respond(CommandResult(Err{not_supported_text(name)}));
}

void PluginHost::opener(std::string_view cmd, const Json& args, const Responder& respond) {
    const std::string name = fmt::format("plugin:opener|{}", cmd);
    const Args a(name, args);
    auto fail = [&](std::string text) { respond(CommandResult(Err{std::move(text)})); };
    if (cmd == "open_url") {
        auto url = a.get<std::string>("url");
        if (!url.ok()) return fail(url.error());
        // The target is judged before the window is looked for, so a headless run gives the same
        // refusal for a bad URL or path as a desktop run.
        if (auto why = opener::open_url_refusal(*url)) return fail(*why);
        if (!desktop_) return fail(needs_window_text(name));
        return respond(desktop_->open_uri(*url));
    }
    if (cmd == "open_path") {
        auto path = a.get<std::string>("path");
        if (!path.ok()) return fail(path.error());
        if (auto why = opener::open_path_refusal(*path)) {
            log::warn(kPluginsLog, "{}", *why);
            return fail(*why);
        }
        if (!desktop_) return fail(needs_window_text(name));
        // The desktop call takes a URI, so the path is percent-encoded first; a "#" or "%" in a
        // file name would otherwise change its meaning.
        return respond(desktop_->open_uri(opener::file_uri(*path)));
    }
    if (cmd == "reveal_item_in_dir") {
        // One path, or the first of a list.
        std::string path = read_json_text(args, "path");
        // The list is consulted only when "path" is missing, empty or not a string.
        if (auto it = args.find("paths");
            path.empty() && it != args.end() && it->is_array() && !it->empty() && it->front().is_string()) {
            path = it->front().get<std::string>();
        }
        if (path.empty()) return fail(fmt::format("invalid args `path` for command `{}`: missing", cmd));
        std::filesystem::path p(path);
        std::error_code ec;
        // The error code form of exists does not throw; a path that cannot be examined is reported
        // as not found.
        if (!p.is_absolute() || !std::filesystem::exists(p, ec)) return fail(fmt::format("Path not found: {}", path));
        if (!desktop_) return fail(needs_window_text(name));
        desktop_->reveal_item(p, respond);
        return;
    }
    fail(not_supported_text(name));
}

void PluginHost::updater(std::string_view cmd, const Json& args, const Responder& respond) {
    const std::string name = fmt::format("plugin:updater|{}", cmd);
    // A local copy for the tasks to capture, so that they need not capture `this`.
    auto pending = pending_;
    auto rid_of = [&]() -> std::optional<std::uint64_t> {
        auto it = args.find("rid");
        // A missing id, or one that is not an unsigned integer, reads as no id, and the release is
        // then used without comparing ids.
        if (it == args.end() || !it->is_number_unsigned()) return std::nullopt;
        return it->get<std::uint64_t>();
    };

    if (cmd == "check") {
        // Posted because curl blocks until it ends. The captures are copies, since `args` and
        // `respond` are references that may not outlive this call.
        asio::post(ctx_.runtime.blocking(), [pending, respond] {
            const auto settings = updater::configured_settings();
            // Without a key no download could be verified, so the check stops before using the
            // network.
            if (settings.pubkey.empty())
                return respond(CommandResult(Err{std::string("The updater has no signing key configured")}));
            auto body = fetch({settings.endpoint}, kManifestTimeLimit);
            if (!body.ok()) return respond(CommandResult(Err{body.error()}));
            Json manifest = parse_json_bounded<Json>(*body);
            // Text that does not parse comes back as a discarded value, which is tested here.
            if (manifest.is_discarded())
                return respond(CommandResult(Err{std::string("Invalid update manifest: not JSON")}));
            auto release = updater::parse_manifest(manifest, updater::platform_key());
            if (!release.ok()) return respond(CommandResult(Err{release.error()}));
            auto newer = updater::compare_versions(release->version, VORN_VERSION);
            if (!newer.ok()) return respond(CommandResult(Err{newer.error()}));
            // Null tells the page there is nothing to install; an equal version counts as nothing
            // newer.
            if (*newer <= 0) return respond(Json(nullptr));
            Json out = Json::object();
            {
                std::lock_guard lk(pending->m);
                // Each update found gets a fresh id and forgets the earlier download, which
                // belonged to the previous release. After a second find with id 2, a download that
                // still names id 1 is refused.
                pending->rid = pending->next_rid++;
                pending->release = *release;
                pending->downloaded.reset();
                out["rid"] = pending->rid;
            }
            out["available"] = true;
            out["currentVersion"] = VORN_VERSION;
            out["version"] = release->version;
            out["date"] = release->pub_date.empty() ? Json(nullptr) : Json(release->pub_date);
            out["body"] = release->notes.empty() ? Json(nullptr) : Json(release->notes);
            respond(out);
        });
        return;
    }

    // "download_and_install" sets both flags, so a single task runs the two blocks below in order.
    const bool download = cmd == "download" || cmd == "download_and_install";
    const bool install = cmd == "install" || cmd == "download_and_install";
    if (!download && !install) return respond(CommandResult(Err{not_supported_text(name)}));
    const auto rid = rid_of();
    asio::post(ctx_.runtime.blocking(), [pending, respond, rid, download, install] {
        auto fail = [&](std::string t) { respond(CommandResult(Err{std::move(t)})); };
        std::optional<updater::Release> release;
        std::optional<std::filesystem::path> file;
        {
            std::lock_guard lk(pending->m);
            if (!pending->release || (rid && *rid != pending->rid)) return fail("No update was found by a check");
            // Copied under the lock, so the long download runs without holding it and a check can
            // proceed meanwhile.
            release = pending->release;
            file = pending->downloaded;
        }
        // An install on its own relies on the file left by an earlier download of this release.
        if (install && !download && !file) return fail("The update was not downloaded");
        // Refused before the download, not after it.
        const auto self = replaceable_self();
        if (install && !self) {
            return fail(fmt::format(
                "This installation cannot replace itself; install version {} with the system's package manager",
                release->version));
        }
        if (download) {
            const auto settings = updater::configured_settings();
            // Parsed before the transfer, so an unusable key does not cost a download.
            auto key = updater::parse_public_key(settings.pubkey);
            if (!key.ok()) return fail(key.error());
            auto dirs = project_dirs();
            if (!dirs) return fail("No cache folder for the update");
            std::error_code ec;
            std::filesystem::create_directories(dirs->cache, ec);
            const auto target = dirs->cache / fmt::format("update-{}.bin", release->version);
            // With --output the bytes go to the file, and only the success or failure of the
            // result matters here.
            auto got = fetch({"--output", target.string(), release->url}, kDownloadTimeLimit);
            if (!got.ok()) return fail(got.error());
            std::ifstream in(target, std::ios::binary);
            std::stringstream bytes;
            bytes << in.rdbuf();
            // The signature is checked over the bytes read back from disk. When it fails, the file
            // is removed and its path is not recorded, so a later install does not find it.
            if (auto ok = updater::verify_signature(*key, release->signature, bytes.str()); !ok.ok()) {
                std::filesystem::remove(target, ec);
                return fail(ok.error());
            }
            file = target;
            std::lock_guard lk(pending->m);
            pending->downloaded = target;
        }
        if (install) {
            // Staged beside the image, so that the rename stays within one folder and swaps the
            // file in one step; a copy straight onto the image could leave it half written. Each
            // step runs only if the one before succeeded, and the first error is reported.
            const auto staged = self->string() + ".new";
            std::error_code ec;
            std::filesystem::copy_file(*file, staged, std::filesystem::copy_options::overwrite_existing, ec);
            // The downloaded file is plain data, and the image must be executable to start again.
            if (!ec) std::filesystem::permissions(staged, std::filesystem::perms(0755), ec);
            if (!ec) std::filesystem::rename(staged, *self, ec);
            if (ec) return fail(fmt::format("Failed to install the update: {}", ec.message()));
            log::info(kPluginsLog, "installed version {} over {}", release->version, self->string());
        }
        respond(Json(nullptr));
    });
}

}  // namespace vorn
