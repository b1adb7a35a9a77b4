/*
 * Holds what the forges share: JSON output for the result types, tolerant readers for JSON fields
 * and printed addresses, and the choice of forge for a repository. The readers return an empty
 * optional or a shorter list on bad input, leaving the caller to decide whether that matters.
 * detect_forge takes the default remote's address, reduces it to a host with remote_host, and
 * tries known hosts, then a Gitea token, then the installed programs. That order decides the
 * result when several would fit.
 */
#include "git_ops/forge/mod.hpp"

#include <algorithm>
#include <cstdlib>

#include "git_ops/forge/gitea.hpp"
#include "git_ops/forge/github.hpp"
#include "git_ops/forge/gitlab.hpp"
#include "git_ops/git.hpp"
#include "git_ops/git_values.hpp"
#include "git_ops/repo.hpp"
#include "platform/process.hpp"
#include "base/text.hpp"

namespace vorn {

namespace {

// Keeps the key in the output with a null value, so readers can tell "not known" from an empty
// string.
Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Length of the UTF-8 sequence starting at s[i].
std::size_t cp_len(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xC2 starts two bytes, 0xE2 three, 0xF0 four. A stray or
    // invalid byte counts as one, so a scan always moves forward.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off at the end of the text is shortened to what is left. The caller must keep
    // i below s.size().
    return std::min(n, s.size() - i);
}

// Trimming a single character leaves nothing exactly when it is white space. An empty view would
// also count, so callers pass at least one byte.
bool is_space_cp(std::string_view cp) { return trim_whitespace(cp).empty(); }

// The first word of a line, words separated by Unicode white space.
std::string_view first_word(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && is_space_cp(line.substr(i, cp_len(line, i)))) i += cp_len(line, i);
    std::size_t start = i;
    while (i < line.size() && !is_space_cp(line.substr(i, cp_len(line, i)))) i += cp_len(line, i);
    return line.substr(start, i - start);
}

}  // namespace

Json to_json(const ForgeLabel& l) {
    Json j = Json::object();
    j["name"] = l.name;
    // Unlike the optional fields of the other types, a missing color leaves the key out instead of
    // writing null.
    if (l.color) j["color"] = *l.color;
    return j;
}

Json to_json(const PrSummary& p) {
    Json j = Json::object();
    j["number"] = p.number;
    j["title"] = p.title;
    j["url"] = p.url;
    j["head_branch"] = p.head_branch;
    j["author"] = opt_json(p.author);
    j["created_at"] = opt_json(p.created_at);
    j["updated_at"] = opt_json(p.updated_at);
    j["labels"] = to_json(p.labels);
    return j;
}

Json to_json(const IssueSummary& i) {
    Json j = Json::object();
    j["number"] = i.number;
    j["title"] = i.title;
    j["state"] = i.state;
    j["state_reason"] = opt_json(i.state_reason);
    j["url"] = i.url;
    j["author"] = i.author;
    j["assignees"] = i.assignees;
    j["labels"] = to_json(i.labels);
    j["created_at"] = i.created_at;
    j["updated_at"] = i.updated_at;
    j["comment_count"] = i.comment_count;
    return j;
}

Json to_json(const PrComment& c) {
    Json j = Json::object();
    j["author"] = c.author;
    j["body"] = c.body;
    return j;
}

Json to_json(const IssueContext& c) {
    Json j = Json::object();
    j["title"] = opt_json(c.title);
    j["body"] = opt_json(c.body);
    j["labels"] = to_json(c.labels);
    j["assignees"] = c.assignees;
    j["comments"] = to_json(c.comments);
    return j;
}

Json to_json(const PrResult& r) {
    Json j = Json::object();
    j["success"] = r.success;
    j["url"] = opt_json(r.url);
    // Tests whether a number is present, not its value, so 0 is written as 0 and not as null.
    j["number"] = r.number ? Json(*r.number) : Json(nullptr);
    j["title"] = opt_json(r.title);
    j["error"] = opt_json(r.error);
    return j;
}

void refresh_path_from_registry() {}

// True means that the program could be started and waited for; its exit code is not looked at. The
// call blocks, for up to the time limit below, so asynchronous code must move it to a blocking
// thread as detect_forge does.
bool cli_available(const std::string& program) {
    refresh_path_from_registry();
    ProcessSpec spec;
    spec.program = program;
    spec.args = {"--version"};
    // A probe that hangs still proves the program starts; do not let it hold the thread.
    spec.time_limit = std::chrono::seconds(30);
    return run_process(spec).ok();
}

// Accepts decimal digits with one optional leading plus: "+12" gives 12, while "-1", "12a" and an
// empty text give nothing.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // The largest 32-bit value, 4294967295, has ten digits. Refusing longer text keeps the 64-bit
    // sum from overflowing, and the range check after the loop rejects ten-digit values such as
    // 4294967296.
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

// Never throws on a wrong shape: a missing key, a string such as "5", a fraction, a negative or a
// too large number all give nothing.
std::optional<std::uint32_t> json_u32(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(std::string(key));
    if (it == obj.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v > 0xFFFFFFFFull) return std::nullopt;
        return static_cast<std::uint32_t>(v);
    }
    // The JSON library keeps signed and unsigned integers apart, so a signed value needs its own
    // check against both ends of the range.
    if (it->is_number_integer()) {
        const auto v = it->get<std::int64_t>();
        if (v < 0 || v > 0xFFFFFFFFll) return std::nullopt;
        return static_cast<std::uint32_t>(v);
    }
    return std::nullopt;
}

std::optional<std::string> json_str(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(std::string(key));
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// For fields where an empty string means the same as no value.
std::optional<std::string> json_nonempty(const Json& obj, std::string_view key) {
    auto s = json_str(obj, key);
    if (s && s->empty()) return std::nullopt;
    return s;
}

// Finds the address of an item in a program's printed output. The address must be the first word
// of its line and contain the marker followed by a number; it is returned whole, with anything
// after the number.
std::optional<std::pair<std::string, std::uint32_t>> find_url_number(std::string_view output, std::string_view marker) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= output.size()) {
        auto nl = output.find('\n', start);
        auto end = nl == std::string_view::npos ? output.size() : nl;
        auto line = output.substr(start, end - start);
        // Output with Windows line ends would otherwise keep the carriage return at the end of the
        // line.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    // Searches from the last line upwards, so an address printed earlier, in a hint or a progress
    // message, loses to a later one.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        auto word = first_word(*it);
        if (word.empty()) continue;
        if (!word.starts_with("http://") && !word.starts_with("https://")) continue;
        auto pos = word.find(marker);
        if (pos == std::string_view::npos) continue;
        auto rest = word.substr(pos + marker.size());
        // With the marker "/-/issues/", the rest "42#note_1" is cut at "#" and gives 42. Without a
        // stop character the whole rest must be a number.
        auto stop = rest.find_first_of("/#?");
        auto num = parse_u32(rest.substr(0, stop));
        if (!num) continue;
        return std::make_pair(std::string(word), *num);
    }
    return std::nullopt;
}

// For labels given as objects. One without a name is dropped, and an empty color counts as none.
std::vector<ForgeLabel> labels_from_json(const Json* value) {
    std::vector<ForgeLabel> out;
    if (!value || !value->is_array()) return out;
    for (const auto& e : *value) {
        auto name = json_str(e, "name");
        if (!name) continue;
        out.push_back({*name, json_nonempty(e, "color")});
    }
    return out;
}

std::vector<std::string> logins_from_json(const Json& array) {
    std::vector<std::string> out;
    if (!array.is_array()) return out;
    for (const auto& e : array)
        if (auto l = json_str(e, "login")) out.push_back(*l);
    return out;
}

std::optional<GiteaRemote> parse_gitea_remote(std::string_view remote_url) {
    std::string url(trim_whitespace(remote_url));
    std::string base, path;
    if (url.starts_with("http://") || url.starts_with("https://")) {
        auto sep = url.find("://");
        std::string scheme = url.substr(0, sep);
        std::string rest = url.substr(sep + 3);
        auto slash = rest.find('/');
        if (slash == std::string::npos) return std::nullopt;
        base = scheme + "://" + rest.substr(0, slash);
        path = rest.substr(slash + 1);
    } else {
        // The form "git@host:team/app.git" carries no web scheme, so https is assumed for the
        // server. The colon must come after the "@", or the text is refused.
        auto at = url.find('@');
        auto colon = url.find(':');
        if (at == std::string::npos || colon == std::string::npos || colon < at) return std::nullopt;
        base = "https://" + url.substr(at + 1, colon - at - 1);
        path = url.substr(colon + 1);
    }
    while (path.ends_with(".git")) path.resize(path.size() - 4);
    auto slash = path.find('/');
    if (slash == std::string::npos) return std::nullopt;
    std::string owner = path.substr(0, slash);
    std::string repo = path.substr(slash + 1);
    if (owner.empty() || repo.empty()) return std::nullopt;
    return GiteaRemote{base, owner, repo};
}

// HEAD is refused separately because in git it stands for whatever is checked out, not for one
// particular branch.
bool is_safe_branch_name(std::string_view name) { return name != "HEAD" && is_git_value(GitValue::Branch, name); }

std::string remote_host(std::string_view url) {
    std::string_view u = trim_whitespace(url);
    std::string_view host;
    if (auto scheme = u.find("://"); scheme != std::string_view::npos) {
        host = u.substr(scheme + 3);
        host = host.substr(0, host.find_first_of("/?#"));
        // The last "@" ends the user part, so it must go before the port is looked for: a colon
        // between user and password would otherwise cut the host short.
        if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
        if (host.starts_with("[")) {
            // An IPv6 host has colons of its own, so it is cut after the bracket: "[::1]:3000"
            // gives "[::1]". With no closing bracket the sum wraps to 0 and the host is empty.
            host = host.substr(0, host.find(']') + 1);
        } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
            host = host.substr(0, colon);
        }
    } else {
        // The scp-like form [user@]host:path; a local path has no ":" before its first "/".
        const auto colon = u.find(':');
        const auto slash = u.find('/');
        if (colon == std::string_view::npos || (slash != std::string_view::npos && slash < colon)) return {};
        host = u.substr(0, colon);
        if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    }
    std::string lower(host);
    // Host names ignore case, but the comparisons in detect_forge do not. Only ASCII letters are
    // changed, whatever the locale.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return lower;
}

// A null result means that no forge was found, also when the repository has no usable remote. The
// path is taken by value so that it lives on in the coroutine across its suspensions; rt must
// outlive the task.
Task<std::unique_ptr<Forge>> detect_forge(Runtime& rt, std::filesystem::path repo) {
    auto remote = co_await default_remote(rt, repo);
    if (!remote.ok()) co_return nullptr;
    // The "--" keeps a remote name that starts with a dash from being read as an option.
    GitArgs args{"remote", "get-url", "--", *remote};
    auto url = co_await run_git(rt, repo, args);
    if (!url.ok()) co_return nullptr;
    // The remote's host decides, never a word elsewhere in the address (a Gitea project
    // named "github.com-mirror" stays on Gitea).
    const std::string host = remote_host(*url);
    // The leading dot in the suffix matters: it admits subdomains but not an unrelated host such
    // as "notgithub.com".
    if (host == "github.com" || host.ends_with(".github.com")) co_return std::make_unique<GitHubForge>();
    if (host.find("gitlab.") != std::string::npos) co_return std::make_unique<GitLabForge>();
    // A Gitea token names the forge of every other host: an installed gh or glab does not
    // make a remote theirs.
    const char* token = std::getenv("GITEA_TOKEN");
    // A token that is not valid UTF-8 is treated as if it were not set. If the address does not
    // split into owner and repository, the search goes on with the installed programs.
    if (token != nullptr && utf8_lossy(token) == token) {
        if (auto g = parse_gitea_remote(*url)) co_return std::make_unique<GiteaForge>(std::move(*g));
    }
    // Without one, a server the host rules do not name (a company's own GitLab or GitHub
    // server) goes to the program that is installed. The probes block; keep them off the
    // runtime's workers.
    if (co_await run_blocking(rt.blocking(), [] { return cli_available("glab"); }))
        co_return std::make_unique<GitLabForge>();
    // Tried only after glab, so with both programs installed an unrecognized host goes to GitLab.
    if (co_await run_blocking(rt.blocking(), [] { return cli_available("gh"); }))
        co_return std::make_unique<GitHubForge>();
    co_return nullptr;
}

}  // namespace vorn
