/*
 * Finds the project slug and branch for a workspace and reads the JSON-lines records stored under
 * them in the home folder. A slug comes from the first source that yields one: the slug cache, a
 * git remote's address, the workspace's folder name, then "unknown". Slugs and branches pass
 * through the same character filter on the way out and when records are looked up, so the names
 * agree. The readers share one routine that answers an empty list for absent records and an error
 * for unreadable ones.
 */
#include "commands/gstack.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/args.hpp"
#include "base/folders.hpp"
#include "git_ops/git_values.hpp"
#include "git_ops/git.hpp"
#include "platform/process.hpp"
#include "base/text.hpp"
#include "base/json_text.hpp"

namespace vorn::commands {
namespace fs = std::filesystem;

namespace {

// The pieces are views into `text`, which must outlive them. Blank lines are kept, but a final
// newline adds none: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view l = nl == std::string_view::npos ? text.substr(pos) : text.substr(pos, nl - pos);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        out.push_back(l);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return out;
}

// Output of a git run in the workspace; empty when git is missing or fails to start.
Task<std::string> git_output(Context& ctx, const std::string& workspace, std::vector<std::string> args) {
    // Only a failed run gives the empty text here; the exit code is not looked at, so callers
    // judge by the output alone.
    auto r = co_await run_git_raw(ctx.runtime, workspace, std::move(args));
    if (!r.ok()) co_return std::string();
    co_return utf8_lossy(r.value().out);
}

// Missing is kept apart from Error because absent records are a normal, empty answer, while
// unreadable ones are reported.
enum class ReadFailure { None, Missing, Error };

// Reads a whole UTF-8 file; `error` receives the system's text.
ReadFailure read_text(const fs::path& p, std::string& out, std::string& error) {
    struct stat st {};
    // Whatever makes stat fail counts as Missing, not just an absent file.
    if (::stat(p.c_str(), &st) != 0) return ReadFailure::Missing;
    // Opening a folder as a stream can succeed, so folders are turned away before that.
    if (S_ISDIR(st.st_mode)) {
        error = std::error_code(EISDIR, std::generic_category()).message();
        return ReadFailure::Error;
    }
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        error = std::error_code(errno ? errno : EIO, std::generic_category()).message();
        return ReadFailure::Error;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    // `out` is already filled at this point, so callers must go by the returned value and not by
    // whether text arrived.
    if (!utf8_valid(out)) {
        error = "stream did not contain valid UTF-8";
        return ReadFailure::Error;
    }
    return ReadFailure::None;
}

// Keeps a slug from naming anything but a direct child of the projects folder. An empty slug
// passes, so the caller tests for that itself.
bool single_folder_name(std::string_view slug) {
    return slug.find_first_of("/\\:") == std::string_view::npos && slug != "." && slug != "..";
}

// The JSON values of the non-blank lines that parse; `keep` filters them.
template <class Keep>
Json json_lines(std::string_view text, Keep keep) {
    Json out = Json::array();
    for (auto line : split_lines(text)) {
        if (trim_whitespace(line).empty()) continue;
        Json v = parse_json_bounded<Json>(line);
        // A line that does not parse, such as one half written, is dropped without losing the
        // others.
        if (v.is_discarded()) continue;
        if (keep(v)) out.push_back(std::move(v));
    }
    return out;
}

// `member` names the array in the answer, and it is put in before the early returns, so an empty
// result has the same shape as a full one. `timeline` turns on filtering by branch.
CommandResult read_records(std::string_view slug, std::string_view branch, std::string_view file_name,
                           std::string_view error_prefix, std::string_view member, bool timeline) {
    const auto home = home_dir();
    if (!home) return err_text("Cannot determine home directory");
    Json result = Json::object();
    result[std::string(member)] = Json::array();
    if (slug.empty() || branch.empty() || !single_folder_name(slug)) return result;
    const fs::path p = *home / ".gstack" / "projects" / std::string(slug) / std::string(file_name);
    std::string text, error;
    switch (read_text(p, text, error)) {
        case ReadFailure::Missing: return result;
        case ReadFailure::Error: return err_text(fmt::format("{}: {}", error_prefix, error));
        case ReadFailure::None: break;
    }
    const std::string wanted = sanitize_gstack_component(branch);
    result[std::string(member)] = json_lines(text, [&](const Json& v) {
        // The reviews file carries the branch in its name and needs no filter; the timeline is one
        // file for the whole project.
        if (!timeline) return true;
        if (!v.is_object()) return false;
        auto it = v.find("branch");
        // Both sides are filtered before comparing, so an entry for "feature/x" matches a request
        // for "feature/x" or for "featurex".
        return it != v.end() && it->is_string() && sanitize_gstack_component(it->get<std::string>()) == wanted;
    });
    return result;
}

}  // namespace

// Other bytes are dropped, not replaced, so "feature/x" becomes "featurex" and different inputs
// can end up equal. The result may be empty, and callers handle that.
std::string sanitize_gstack_component(std::string_view text) {
    std::string out;
    for (char c : text) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_';
        if (keep) out.push_back(c);
    }
    return out;
}

// The order matters: backslashes first, then the drive, then all slashes to underscores.
// "C:\work\app" turns into "C:/work/app", "/c/work/app" and at last "_c_work_app".
std::string gstack_slug_cache_key(std::string_view workspace) {
    std::string s(workspace);
    std::replace(s.begin(), s.end(), '\\', '/');
    if (s.size() >= 2 && s[1] == ':' && std::isalpha(static_cast<unsigned char>(s[0])) &&
        static_cast<unsigned char>(s[0]) < 0x80) {
        s = "/" + std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])))) + s.substr(2);
    }
    std::replace(s.begin(), s.end(), '/', '_');
    return s;
}

// Builds owner-name from the last two path pieces. "host:acme/tool.git" loses ".git", splits into
// "host:acme" and "tool", drops "host:" from the owner and ends as "acme-tool".
std::string gstack_slug_from_remote(std::string_view address) {
    std::string base(address);
    while (base.size() >= 4 && base.compare(base.size() - 4, 4, ".git") == 0) base.resize(base.size() - 4);
    std::vector<std::string> pieces;
    std::size_t pos = 0;
    while (pos <= base.size()) {
        std::size_t slash = base.find('/', pos);
        if (slash == std::string::npos) slash = base.size();
        // Doubled or trailing slashes give no empty piece.
        if (slash > pos) pieces.push_back(base.substr(pos, slash - pos));
        pos = slash + 1;
    }
    std::string name;
    if (pieces.size() >= 2) {
        std::string owner = pieces[pieces.size() - 2];
        if (auto colon = owner.rfind(':'); colon != std::string::npos) owner = owner.substr(colon + 1);
        name = owner + "/" + pieces.back();
    } else {
        // With a single piece there is no owner to split off, so "host:tool" is filtered as a
        // whole to "hosttool".
        name = base;
    }
    std::replace(name.begin(), name.end(), '/', '-');
    return sanitize_gstack_component(name);
}

Task<CommandResult> resolve_gstack_slug(Context& ctx, Args a) {
    CO_TRY(std::string workspace, a.get<std::string>("workspace"));
    std::string slug;
    if (const auto home = home_dir()) {
        const fs::path cache = *home / ".gstack" / "slug-cache" / gstack_slug_cache_key(workspace);
        std::string text, error;
        // A usable cached slug wins, and git is then not asked for remotes. Filtering also guards
        // against cache text that could not be a folder name.
        if (read_text(cache, text, error) == ReadFailure::None) slug = sanitize_gstack_component(trim_whitespace(text));
    }
    if (slug.empty()) {
        std::vector<std::string> remote_args{"remote"};
        const std::string remotes = co_await git_output(ctx, workspace, std::move(remote_args));
        const auto lines = split_lines(remotes);
        std::string remote = "origin";
        bool has_origin = false;
        for (auto l : lines) has_origin = has_origin || l == "origin";
        // Without an "origin", the first remote git lists stands in for it.
        if (!has_origin && !lines.empty()) remote = std::string(lines.front());
        std::vector<std::string> url_args{"remote", "get-url", "--", remote};
        std::string url_out;
        // The name came from git's output, so it is checked before it goes back as an argument; a
        // refused name leaves the address empty and the folder name is used.
        if (is_git_value(GitValue::Remote, remote)) url_out = co_await git_output(ctx, workspace, std::move(url_args));
        const std::string address(trim_whitespace(url_out));
        if (!address.empty()) slug = gstack_slug_from_remote(address);
    }
    if (slug.empty()) {
        slug = sanitize_gstack_component(fs::path(workspace).filename().string());
        if (slug.empty()) {
            // "/ws/" has an empty file name; take the last named component.
            for (const auto& part : fs::path(workspace)) {
                // Each named part overwrites the one before, so the last one stays.
                if (!part.empty() && part != "/") slug = sanitize_gstack_component(part.string());
            }
        }
        if (slug.empty()) slug = "unknown";
    }
    std::vector<std::string> branch_args{"rev-parse", "--abbrev-ref", "HEAD"};
    // On a detached HEAD git prints "HEAD", which then serves as the branch.
    const std::string branch_out = co_await git_output(ctx, workspace, std::move(branch_args));
    std::string branch = sanitize_gstack_component(trim_whitespace(branch_out));
    if (branch.empty()) branch = "unknown";
    Json out = Json::object();
    out["slug"] = slug;
    out["branch"] = branch;
    co_return out;
}

Task<CommandResult> read_gstack_reviews(Context&, Args a) {
    CO_TRY(std::string slug, a.get<std::string>("slug"));
    CO_TRY(std::string branch, a.get<std::string>("branch"));
    // The branch is filtered as in resolve_gstack_slug, so "feature/x" reads
    // "featurex-reviews.jsonl".
    const std::string file = fmt::format("{}-reviews.jsonl", sanitize_gstack_component(branch));
    co_return read_records(slug, branch, file, "read reviews", "reviews", false);
}

Task<CommandResult> read_gstack_timeline(Context&, Args a) {
    CO_TRY(std::string slug, a.get<std::string>("slug"));
    CO_TRY(std::string branch, a.get<std::string>("branch"));
    co_return read_records(slug, branch, "timeline.jsonl", "read timeline", "entries", true);
}

Task<CommandResult> check_gstack_installed(Context&, Args) {
    const auto home = home_dir();
    if (!home) co_return Json(false);
    std::error_code ec;
    // With the error code passed in, a folder that cannot be examined answers false instead of
    // throwing.
    co_return Json(fs::is_directory(*home / ".claude" / "skills" / "gstack", ec));
}

}  // namespace vorn::commands
