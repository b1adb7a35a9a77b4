/*
 * Talks to a Gitea server's HTTP interface by running curl and turns the answers into the forge
 * types. An operation reads the token, lets target_for check token and remote and build the
 * repository root, then sends its requests through gitea_request. That function hands back curl's
 * exit code and the HTTP status as plain data, so it is the callers that turn a refusal or a
 * missing item into an error, before they parse the body. The remote kept by the class is the only
 * state shared between operations.
 */
#include "git_ops/forge/gitea.hpp"

#include <cstdlib>

#include "git_ops/forge/common.hpp"
#include "base/text.hpp"

namespace vorn {

using namespace forge_detail;

namespace {

constexpr const char* kNoToken = "GITEA_TOKEN environment variable is not set";
constexpr const char* kNoTokenHint =
    "GITEA_TOKEN environment variable is not set. Create a token at your Gitea instance under Settings → "
    "Applications.";

// None both when the variable is unset and when its bytes are not valid UTF-8: utf8_lossy alters
// such bytes, so the comparison fails and callers report the token as not set.
std::optional<std::string> read_token() {
    const char* v = std::getenv("GITEA_TOKEN");
    if (!v) return std::nullopt;
    std::string t(v);
    if (utf8_lossy(t) != t) return std::nullopt;
    return t;
}

bool is_loopback_host(std::string host) {
    // Strip a port (but not the colons of a bracketed IPv6 address).
    if (host.starts_with("[")) {
        auto close = host.find(']');
        if (close == std::string::npos) return false;
        // For "[::1]:3000" the closing bracket is at index 4, so three characters are taken from
        // index 1, giving "::1".
        return host.substr(1, close - 1) == "::1";
    }
    if (auto colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
    if (host == "localhost") return true;
    if (!host.starts_with("127.")) return false;
    // The prefix alone is not enough: "127.example.com" also starts with "127." but is a name that
    // can resolve anywhere, so only digits and dots pass.
    return host.find_first_not_of("0123456789.") == std::string::npos;
}

// The characters a URL may carry unescaped. Bytes from 0x80 up fail every range, so non-ASCII text
// is escaped byte by byte.
bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// The high four bits pick the first digit and the low four the second: a space, 0x20, becomes
// "%20". The unsigned parameter keeps the shift from giving a negative index for bytes above 0x7F.
std::string hex_escape(unsigned char c) {
    static const char* digits = "0123456789ABCDEF";
    return std::string{'%', digits[c >> 4], digits[c & 0xF]};
}

std::string status_text(int exit_code) { return "exit code: " + std::to_string(exit_code); }

bool is_2xx(std::uint16_t s) { return s >= 200 && s <= 299; }

// Prefers "login", then "username"; an entry with neither still gets the printable name "unknown",
// so a comment is not lost for want of an author.
std::string user_of(const Json& e) {
    if (const Json* u = member(e, "user")) {
        if (auto l = json_str(*u, "login")) return *l;
        if (auto n = json_str(*u, "username")) return *n;
    }
    return "unknown";
}

// What one operation needs to talk to the server: the checked token line and the root.
struct Target {
    std::string config;  // the header line for curl's configuration
    std::string root;    // {base}/api/v1/repos/{owner}/{repo}
    std::string proto;   // the value of curl's --proto
};

// Runs its checks before a request is made, so a token or address that fails them never reaches
// curl. The operations all build their URLs from the root returned here, which makes this the one
// place to change what may receive the token.
AppResult<Target> target_for(const GiteaRemote& r, const std::string& token) {
    Target t;
    auto config = gitea_auth_config(token);
    if (!config) return Err{err::ForgeNotAvailable("GITEA_TOKEN contains control characters")};
    t.config = std::move(*config);
    std::string host;
    if (r.base_url.starts_with("https://")) {
        host = r.base_url.substr(8);
        t.proto = "=https";
    } else if (r.base_url.starts_with("http://")) {
        host = r.base_url.substr(7);
        t.proto = "=http";
    } else {
        return Err{err::ForgeNotAvailable("Unsupported Gitea address: " + r.base_url)};
    }
    // This test comes before the ones below because their messages print the host, which here
    // would include the user name and password from the address.
    if (host.find('@') != std::string::npos)
        return Err{err::ForgeNotAvailable(
            "Refusing to send GITEA_TOKEN to a remote address that carries credentials; remove them from the "
            "remote URL")};
    // `host` is everything after the scheme, and '/', '?' and '#' are not in the list. A base
    // address with a path or a trailing slash is therefore refused, and the root built below has
    // exactly one slash after the host.
    if (host.empty() ||
        host.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-_:[]") !=
            std::string::npos)
        return Err{err::ForgeNotAvailable("Invalid Gitea host: " + host)};
    // Plain http would show the token to the network, so it is accepted only when the traffic
    // stays on this machine, as with "localhost:3000".
    if (t.proto == "=http" && !is_loopback_host(host))
        return Err{err::ForgeNotAvailable("Refusing to send GITEA_TOKEN over plain http to " + host +
                                          "; use an https remote")};
    // The encoder accepts several segments, so an owner such as "a/b" would pass it and shift the
    // rest of the API path; the separate slash test refuses that.
    auto owner = encode_path_segments(r.owner);
    auto repo = encode_path_segments(r.repo);
    if (!owner || !repo || r.owner.find('/') != std::string::npos)
        return Err{err::GitCommandFailed("Invalid Gitea repository path: " + r.owner + "/" + r.repo)};
    t.root = r.base_url + "/api/v1/repos/" + *owner + "/" + *repo;
    return t;
}

// One request to the server, with curl's protocol limits, and the HTTP status it answered.
AppResult<GiteaResponse> gitea_request(const Target& t, const std::string& url, const std::optional<Json>& post,
                                       const std::filesystem::path& cwd) {
    // Seconds: reads get 10 and writes 30. With the margin added below, the process limits are 15
    // and 35.
    const int max_time = post ? 30 : 10;
    // "--config -" makes curl read the token line from stdin, which keeps it out of the process
    // arguments. "--globoff" stops curl from taking the brackets of an IPv6 host as a pattern. The
    // "=" in the protocol value allows that protocol alone, also for redirects. The "-w" text puts
    // the HTTP status on a line of its own after the body.
    std::vector<std::string> args{
        "--config", "-",  "--globoff", "--proto",        t.proto,      "--proto-redir",
        t.proto,    "-s", "-w",        "\n%{http_code}", "--max-time", std::to_string(max_time)};
    if (post) {
        // curl reads a file when the "-d" value starts with '@'; a dumped JSON object starts with
        // '{', so user text cannot trigger that. The replace handler substitutes invalid UTF-8,
        // where the default one would throw.
        args.insert(args.end(), {"-X", "POST", "-H", "Content-Type: application/json", "-d",
                                 post->dump(-1, ' ', false, Json::error_handler_t::replace)});
    }
    args.push_back(url);
    // curl's own --max-time bounds the request; this only catches a curl that ignores it.
    const auto limit = std::chrono::seconds(max_time + 5);
    // Only a failure to run curl or a timeout becomes an error here. A nonzero exit is passed on
    // in the response, so each caller must look at the exit code or the status.
    auto r = run_program("curl", std::move(args), post ? cwd : std::filesystem::path{}, t.config, limit);
    if (!r.ok()) return Err{err::ForgeNotAvailable("Failed to run curl: " + r.error().message())};
    if (r->timed_out) return Err{err::GitCommandFailed("curl timed out after " + std::to_string(limit.count()) + "s")};
    GiteaResponse resp;
    resp.exit_code = r->exit_code;
    resp.err = r->err;
    resp.body = r->out;
    // The last newline is the one written by "-w", since the status after it has none; newlines
    // inside the body come earlier. Output "{}\n200" splits into body "{}" and status "200".
    auto nl = resp.body.rfind('\n');
    std::string status = "0";
    if (nl != std::string::npos) {
        status = std::string(trim_whitespace(std::string_view(resp.body).substr(nl + 1)));
        resp.body = std::string(trim_whitespace(std::string_view(resp.body).substr(0, nl)));
    } else {
        resp.body = std::string(trim_whitespace(resp.body));
    }
    auto n = parse_u32(status);
    // Anything that is not a number up to 65535 becomes 0. Zero is outside the 2xx range, so
    // callers that test only the status still treat a request without an answer as failed.
    resp.status = n && *n <= 0xFFFF ? static_cast<std::uint16_t>(*n) : 0;
    return resp;
}

// The HTTP status is not examined: an error object from the server comes back as an ordinary
// document. Use it only where the caller checks the shape or can do without the fields.
AppResult<Json> gitea_get_json(const Target& t, const std::string& url) {
    TRY(GiteaResponse resp, gitea_request(t, url, std::nullopt, {}));
    std::string why;
    auto doc = parse_json(resp.body, &why);
    if (!doc) return Err{err::GitCommandFailed("Failed to parse Gitea response: " + why)};
    return std::move(*doc);
}

// Comments are extra information for the callers, so a failed request or an answer that is no
// array gives an empty list. A comment without text is kept with an empty body.
std::vector<PrComment> comments_from(const Target& t, const std::string& url) {
    std::vector<PrComment> out;
    auto doc = gitea_get_json(t, url);
    if (!doc.ok() || !doc->is_array()) return out;
    for (const auto& c : *doc) out.push_back({user_of(c), json_str(c, "body").value_or("")});
    return out;
}

// What a failed request answered: the server's body, else curl's own words (a request
// that never reached the server has no body).
std::string body_or_err(const GiteaResponse& resp) {
    return resp.body.empty() ? std::string(trim_whitespace(resp.err)) : resp.body;
}

AppError auth_failed(std::uint16_t status) {
    return err::ForgeNotAvailable("Gitea auth failed (HTTP " + std::to_string(status) + "): check GITEA_TOKEN");
}

// The array a list request answers; `what` names the list in failures ("issue list"),
// `resource` the answer ("issues").
AppResult<Json> gitea_list(const Target& t, const std::string& url, const std::string& what,
                           const std::string& resource) {
    TRY(GiteaResponse resp, gitea_request(t, url, std::nullopt, {}));
    // The exit code is tested first: when curl itself failed there may be no status, and the
    // message should name curl rather than HTTP 0.
    if (resp.exit_code != 0) {
        std::string e(trim_whitespace(resp.err));
        return Err{err::GitCommandFailed("curl failed (" + status_text(resp.exit_code) +
                                         "): " + (e.empty() ? "no stderr output" : e))};
    }
    if (resp.status == 401 || resp.status == 403) return Err{auth_failed(resp.status)};
    if (!is_2xx(resp.status))
        return Err{err::GitCommandFailed("Gitea " + what + " failed (HTTP " + std::to_string(resp.status) +
                                         "): " + body_or_err(resp))};
    std::string why;
    auto doc = parse_json(resp.body, &why);
    if (!doc) return Err{err::GitCommandFailed("Failed to parse Gitea " + resource + " response: " + why)};
    if (!doc->is_array()) return Err{err::GitCommandFailed("Gitea " + resource + " response is not an array")};
    return std::move(*doc);
}

// Names from Gitea's JSON, read by read_pr_summary. {"head", "ref"} is the branch name inside the
// "head" object. The address is taken from "html_url", the page for people, not from the API's own
// "url".
const PrSummaryFields kGiteaPrFields = {.number = "number",
                                        .title = "title",
                                        .url = "html_url",
                                        .head = {"head", "ref"},
                                        .author = {"user", "login"},
                                        .created = "created_at",
                                        .updated = "updated_at",
                                        .labels = labels_from_json};
const IssueSummaryFields kGiteaIssueFields = {.number = "number",
                                              .title = "title",
                                              .state = "state",
                                              .url = "html_url",
                                              .author = {"user", "login"},
                                              .created = "created_at",
                                              .updated = "updated_at",
                                              .labels = labels_from_json,
                                              .assignees = logins_from_json};

}  // namespace

std::optional<std::string> gitea_auth_config(const std::string& token) {
    std::string escaped;
    for (unsigned char c : token) {
        // A line break in the token would end the quoted header and let the remainder be read as
        // further curl options, so the token is refused, not escaped.
        if (c < 0x20 || c == 0x7F) return std::nullopt;
        // Inside curl's double quotes a backslash starts an escape, so the token a"b is written as
        // a\"b.
        if (c == '\\' || c == '"') escaped.push_back('\\');
        escaped.push_back(static_cast<char>(c));
    }
    return "header = \"Authorization: token " + escaped + "\"\n";
}

// "a b/c" becomes "a%20b/c". An empty path, a leading or trailing slash and a double slash all
// produce an empty segment and are refused; "." and ".." are refused because URL handling would
// fold them into a different path.
std::optional<std::string> encode_path_segments(const std::string& path) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        auto slash = path.find('/', start);
        std::string seg = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
        for (unsigned char c : seg) out += unreserved(c) ? std::string(1, static_cast<char>(c)) : hex_escape(c);
        if (slash == std::string::npos) break;
        out.push_back('/');
        start = slash + 1;
    }
    return out;
}

AppResult<std::vector<IssueSummary>> GiteaForge::list_issues(const Path&) {
    auto token = read_token();
    if (!token) return Err{err::ForgeNotAvailable(kNoToken)};
    TRY(Target t, target_for(r_, *token));
    const std::string url = t.root + "/issues?state=open&type=issues&limit=100&sort=newest";
    TRY(Json doc, gitea_list(t, url, "issue list", "issues"));
    std::vector<IssueSummary> out;
    for (const auto& e : doc) {
        // Gitea keeps issues and pull requests in one numbered list. The query already asks for
        // issues only; this drops a pull request that is sent regardless, while a null member
        // marks a plain issue.
        if (const Json* pr = member(e, "pull_request"); pr && !pr->is_null()) continue;
        auto i = read_issue_summary(e, kGiteaIssueFields);
        // One incomplete entry is left out instead of failing the whole list.
        if (!i) continue;
        i->comment_count = json_u32(e, "comments").value_or(0);
        out.push_back(std::move(*i));
    }
    return out;
}

AppResult<std::vector<PrSummary>> GiteaForge::list_prs(const Path&) {
    auto token = read_token();
    if (!token) return Err{err::ForgeNotAvailable(kNoToken)};
    TRY(Target t, target_for(r_, *token));
    TRY(Json doc, gitea_list(t, t.root + "/pulls?state=open&limit=100", "PR list", "pulls"));
    std::vector<PrSummary> out;
    for (const auto& e : doc) {
        // The query's state filter is checked again on each entry: one without a state, not open,
        // or marked as merged is left out.
        auto state = json_str(e, "state");
        if (!state || *state != "open") continue;
        if (const Json* m = member(e, "merged"); m && m->is_boolean() && m->get<bool>()) continue;
        if (auto p = read_pr_summary(e, kGiteaPrFields)) out.push_back(std::move(*p));
    }
    return out;
}

AppResult<PrView> GiteaForge::view_pr(const std::string& url) {
    auto token = read_token();
    if (!token) return Err{err::ForgeNotAvailable(kNoToken)};
    // Only the part after the last slash is used: ".../pulls/12" gives 12.
    auto slash = url.rfind('/');
    auto number = parse_u32(slash == std::string::npos ? url : url.substr(slash + 1));
    if (!number) return Err{err::GitCommandFailed("Cannot parse PR number from Gitea URL: " + url)};
    TRY(Target t, target_for(r_, *token));
    // The request goes to our own repository root, never to the address that was passed in.
    TRY(GiteaResponse resp, gitea_request(t, t.root + "/pulls/" + std::to_string(*number), std::nullopt, {}));
    if (resp.status == 404) return Err{err::BranchNotFound("PR not found: " + url)};
    if (resp.status == 401 || resp.status == 403) return Err{auth_failed(resp.status)};
    if (!is_2xx(resp.status))
        return Err{err::GitCommandFailed("Gitea PR view failed (HTTP " + std::to_string(resp.status) +
                                         "): " + body_or_err(resp))};
    std::string why;
    auto doc = parse_json(resp.body, &why);
    if (!doc) return Err{err::GitCommandFailed("Failed to parse Gitea response: " + why)};
    PrView v;
    const Json* merged = member(*doc, "merged");
    auto state = json_str(*doc, "state");
    // "merged" is tested before the state because Gitea reports a merged pull request as "closed",
    // which would otherwise hide the merge.
    if (merged && merged->is_boolean() && merged->get<bool>()) v.state = PrState::Merged;
    else if (state && *state == "open") v.state = PrState::Open;
    else if (state && *state == "closed") v.state = PrState::Closed;
    else v.state = PrState::Unknown;
    v.url = json_str(*doc, "html_url").value_or(url);
    v.number = json_u32(*doc, "number");
    v.title = json_str(*doc, "title");
    if (const Json* head = member(*doc, "head"); head && head->is_object()) v.head_branch = json_str(*head, "ref");
    const Json* head = member(*doc, "head");
    const Json* base = member(*doc, "base");
    auto head_repo = head ? json_u32(*head, "repo_id") : std::nullopt;
    auto base_repo = base ? json_u32(*base, "repo_id") : std::nullopt;
    // Set only when both repository ids are known; with one missing there is nothing to compare
    // and the field keeps its initial value.
    if (head_repo && base_repo) v.cross_repository = *head_repo != *base_repo;
    return v;
}

// Builds the page address so that view_pr can take the number back out of it. The address also
// serves as the fallback for the result's URL and appears in the not-found message.
AppResult<PrView> GiteaForge::view_pr_by_number(const Path&, std::uint32_t number) {
    return view_pr(r_.base_url + "/" + r_.owner + "/" + r_.repo + "/pulls/" + std::to_string(number));
}

// Has no way to report an error, so each failure leaves its part of the context empty. The two
// requests are independent: the comments are still fetched when the body could not be read. They
// come from the issues path because Gitea keeps a pull request's conversation under the issue of
// the same number.
PrContext GiteaForge::pr_context(const Path&, std::uint32_t number) {
    PrContext ctx;
    auto token = read_token();
    if (!token || token->empty()) return ctx;
    auto t = target_for(r_, *token);
    if (!t.ok()) return ctx;
    const std::string n = std::to_string(number);
    if (auto pr = gitea_get_json(*t, t->root + "/pulls/" + n); pr.ok()) ctx.body = json_nonempty(*pr, "body");
    ctx.comments = comments_from(*t, t->root + "/issues/" + n + "/comments");
    return ctx;
}

AppResult<IssueContext> GiteaForge::issue_context(const Path&, std::uint32_t number) {
    auto token = read_token();
    if (!token) return Err{err::ForgeNotAvailable(kNoToken)};
    TRY(Target t, target_for(r_, *token));
    const std::string n = std::to_string(number);
    // The status comes first: a refused token must not read as a missing issue.
    TRY(GiteaResponse resp, gitea_request(t, t.root + "/issues/" + n, std::nullopt, {}));
    if (resp.status == 401 || resp.status == 403) return Err{auth_failed(resp.status)};
    if (resp.status == 404) return Err{err::BranchNotFound("Issue #" + n + " not found")};
    if (!is_2xx(resp.status))
        return Err{err::GitCommandFailed("Gitea issue view failed (HTTP " + std::to_string(resp.status) +
                                         "): " + body_or_err(resp))};
    std::string why;
    auto parsed = parse_json(resp.body, &why);
    if (!parsed) return Err{err::GitCommandFailed("Failed to parse Gitea response: " + why)};
    const Json issue = std::move(*parsed);
    // A successful answer without a number is not an issue, so it is reported like a 404.
    if (!json_u32(issue, "number")) return Err{err::BranchNotFound("Issue #" + n + " not found")};
    IssueContext c;
    c.title = json_nonempty(issue, "title");
    c.body = json_nonempty(issue, "body");
    c.labels = labels_from_json(member(issue, "labels"));
    if (const Json* a = member(issue, "assignees"); a && a->is_array()) c.assignees = logins_from_json(*a);
    // By now the issue itself has been read; if this second request fails, the context is returned
    // without comments.
    c.comments = comments_from(t, t.root + "/issues/" + n + "/comments");
    return c;
}

AppResult<CreatedIssue> GiteaForge::create_issue(const Path& repo, const std::string& title, const std::string& body) {
    auto token = read_token();
    if (!token) return Err{err::ForgeNotAvailable(kNoTokenHint)};
    TRY(Target t, target_for(r_, *token));
    Json payload = Json::object();
    payload["body"] = body;
    payload["title"] = title;
    TRY(GiteaResponse resp, gitea_request(t, t.root + "/issues", payload, repo));
    if (resp.status == 401 || resp.status == 403) return Err{auth_failed(resp.status)};
    if (!is_2xx(resp.status))
        return Err{err::GitCommandFailed("Gitea issue create failed (HTTP " + std::to_string(resp.status) +
                                         "): " + body_or_err(resp))};
    std::string why;
    auto doc = parse_json(resp.body, &why);
    if (!doc) return Err{err::GitCommandFailed("Failed to parse Gitea issue create response: " + why)};
    // Number and address are both required: the issue exists on the server by now, but a
    // CreatedIssue cannot be filled without them.
    auto number = json_u32(*doc, "number");
    if (!number) return Err{err::GitCommandFailed("Gitea issue create response missing `number` field")};
    auto url = json_str(*doc, "html_url");
    if (!url) return Err{err::GitCommandFailed("Gitea issue create response missing `html_url` field")};
    return CreatedIssue{*url, *number};
}

AppResult<PrResult> GiteaForge::create_pr(const Path& repo, const std::string& head, const std::string& base,
                                          const std::string& title, const std::string& body) {
    auto token = read_token();
    if (!token) return Err{err::ForgeNotAvailable(kNoTokenHint)};
    TRY(Target t, target_for(r_, *token));
    Json payload = Json::object();
    payload["base"] = base;
    payload["body"] = body;
    payload["head"] = head;
    payload["title"] = title;
    TRY(GiteaResponse resp, gitea_request(t, t.root + "/pulls", payload, repo));
    // The status decides before the body: only a refusal says the pull request exists.
    const bool exists = resp.status == 409 || (!is_2xx(resp.status) && resp.status != 401 && resp.status != 403 &&
                                               contains(resp.body, "pull request already exists"));
    // A conflict leads either to the existing pull request or to the error at the end of this
    // block, never on to the general status checks below.
    if (exists) {
        std::string encoded;
        // Escapes the branch for a query value, where a slash may stay: "fix/a&b" becomes
        // "fix/a%26b". Unescaped, the '&' would start another parameter.
        for (unsigned char c : head) {
            bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '/' || c == '_';
            encoded += keep ? std::string(1, static_cast<char>(c)) : hex_escape(c);
        }
        auto look = gitea_request(t, t.root + "/pulls?state=open&head=" + encoded, std::nullopt, {});
        if (look.ok() && look->exit_code == 0 && is_2xx(look->status)) {
            auto doc = parse_json(look->body);
            if (doc && doc->is_array()) {
                // The server's head filter is not trusted: take only a pull request from this branch.
                for (const auto& e : *doc) {
                    const Json* h = member(e, "head");
                    auto ref = h ? json_str(*h, "ref") : std::nullopt;
                    // Branch names are compared exactly, case included, and the first match is
                    // returned.
                    if (!ref || *ref != head) continue;
                    PrResult r;
                    r.url = json_str(e, "html_url");
                    r.number = json_u32(e, "number");
                    r.title = title;
                    return r;
                }
            }
        }
        return Err{err::GitCommandFailed("A pull request already exists for this branch but could not be retrieved.")};
    }
    // A refused sign-in is said as such, as for every other request.
    if (resp.status == 401 || resp.status == 403) return Err{auth_failed(resp.status)};
    if (!is_2xx(resp.status))
        return Err{err::GitCommandFailed("Gitea PR creation failed (HTTP " + std::to_string(resp.status) +
                                         "): " + (resp.body.empty() ? resp.err : resp.body))};
    std::string why;
    auto doc = parse_json(resp.body, &why);
    if (!doc) return Err{err::GitCommandFailed("Failed to parse Gitea API response: " + why)};
    PrResult r;
    r.url = json_str(*doc, "html_url");
    r.number = json_u32(*doc, "number");
    r.title = title;
    return r;
}

}  // namespace vorn
