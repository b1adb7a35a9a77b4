/*
 * Serves the forge operations by running the gh command line tool and reading what it prints. An
 * operation first checks that gh can be found, runs it through the gh helper, and looks at the
 * exit code before it trusts the output to be JSON or an address. Failures are sorted by matching
 * phrases in gh's error text, so the order of those tests decides which error a caller sees. The
 * context of a pull request is the exception: it reports no error and comes back empty instead.
 */
#include "git_ops/forge/github.hpp"

#include <algorithm>

#include "git_ops/forge/common.hpp"
#include "base/text.hpp"

namespace vorn {

using namespace forge_detail;

namespace {

constexpr const char* kNotInstalledShort = "gh CLI is not installed";
constexpr const char* kNotInstalledLong = "gh CLI is not installed. Install it from https://cli.github.com";

const PrSummaryFields kGithubPrFields = {.number = "number",
                                         .title = "title",
                                         .url = "url",
                                         .head = {"headRefName"},
                                         .author = {"author", "login"},
                                         .created = "createdAt",
                                         .updated = "updatedAt",
                                         .labels = labels_from_json};
const IssueSummaryFields kGithubIssueFields = {.number = "number",
                                               .title = "title",
                                               .state = "state",
                                               .url = "url",
                                               .author = {"author", "login"},
                                               .created = "createdAt",
                                               .updated = "updatedAt",
                                               .labels = labels_from_json,
                                               .assignees = logins_from_json};

// Turns a failed start or a timeout into an AppError, but returns a nonzero exit as a normal Run,
// because what it means depends on the command. `start_word` only changes the wording of the start
// failure.
AppResult<Run> gh(std::vector<std::string> args, const std::filesystem::path& cwd,
                  std::optional<std::string> input = std::nullopt, const char* start_word = "run") {
    auto r = run_program("gh", std::move(args), cwd, std::move(input), kGhTimeLimit);
    if (!r.ok()) {
        // `input` was moved from above, but a moved-from optional still holds a value, so this
        // test still tells whether text was to be sent. With input, an Io failure is reported as a
        // failed command, not as gh being unavailable.
        if (r.error().failure == ProcessFailure::Io && input)
            return Err{err::GitCommandFailed("gh wait failed: " + r.error().message())};
        return Err{err::ForgeNotAvailable(std::string("Failed to ") + start_word + " gh: " + r.error().message())};
    }
    if (r->timed_out)
        return Err{err::GitCommandFailed("gh timed out after " + std::to_string(kGhTimeLimit.count()) +
                                         "s — subprocess killed")};
    return std::move(r).value();
}

std::string author_login(const Json& e) {
    if (e.is_object()) {
        auto it = e.find("author");
        if (it != e.end()) {
            if (auto l = json_str(*it, "login")) return *l;
        }
    }
    return "unknown";
}

// Both callers make sure that `doc` is an object first. A comment whose author has no login is
// kept under "unknown", and one without text gets an empty body.
std::vector<PrComment> comments_of(const Json& doc) {
    std::vector<PrComment> out;
    auto it = doc.find("comments");
    if (it == doc.end() || !it->is_array()) return out;
    for (const auto& c : *it) out.push_back({author_login(c), json_str(c, "body").value_or("")});
    return out;
}

// gh writes the state in capitals and has a separate word for merged, so no second field is
// needed. The match is exact; a missing or new word becomes Unknown.
PrState gh_state(const Json& doc) {
    auto s = json_str(doc, "state");
    if (!s) return PrState::Unknown;
    if (*s == "OPEN") return PrState::Open;
    if (*s == "MERGED") return PrState::Merged;
    if (*s == "CLOSED") return PrState::Closed;
    return PrState::Unknown;
}

// Shared by the two view operations, which must have checked the exit code. Only output that is
// not JSON is an error; the fallback address is used when the document has no "url".
AppResult<PrView> read_view(const Run& run, std::string fallback_url) {
    std::string why;
    auto doc = parse_json(run.out, &why);
    if (!doc) return Err{err::GitCommandFailed("Failed to parse gh output: " + why)};
    PrView v;
    v.url = json_str(*doc, "url").value_or(std::move(fallback_url));
    v.number = json_u32(*doc, "number");
    v.title = json_str(*doc, "title");
    v.head_branch = json_str(*doc, "headRefName");
    v.state = gh_state(*doc);
    if (const Json* cross = member(*doc, "isCrossRepository"); cross && cross->is_boolean())
        v.cross_repository = cross->get<bool>();
    return v;
}

}  // namespace

// The refresh has to come before the lookup, so that the lookup works with the refreshed search
// path. It runs again for every operation, so the answer is not cached.
bool gh_available() {
    refresh_path_from_registry();
    return cli_available("gh");
}

AppResult<std::vector<IssueSummary>> GitHubForge::list_issues(const Path& repo) {
    if (!gh_available()) return Err{err::ForgeNotAvailable(kNotInstalledShort)};
    TRY(Run run, gh({"issue", "list", "--state", "open", "--limit", "100", "--json",
                     "number,title,state,stateReason,url,author,assignees,labels,createdAt,updatedAt"},
                    repo));
    if (run.exit_code != 0) {
        if (says_unauthenticated(run.err)) return Err{err::ForgeNotAvailable("gh not authenticated: " + run.err)};
        return Err{err::GitCommandFailed("gh issue list failed: " + run.err)};
    }
    TRY(Json doc, parse_json_list(run.out, "gh issue list"));
    std::vector<IssueSummary> out;
    for (const auto& e : doc) {
        auto i = read_issue_summary(e, kGithubIssueFields);
        if (!i) continue;
        // Turns gh's "OPEN" into "open", the spelling Gitea's list gives, so both clients return
        // the same word. read_issue_summary leaves the state as the forge wrote it.
        std::transform(i->state.begin(), i->state.end(), i->state.begin(),
                       [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
        i->state_reason = json_nonempty(e, "stateReason");
        out.push_back(std::move(*i));
    }
    return out;
}

AppResult<CreatedIssue> GitHubForge::create_issue(const Path& repo, const std::string& title, const std::string& body) {
    if (!gh_available()) return Err{err::ForgeNotAvailable(kNotInstalledLong)};
    // The title is joined to its option with '=', so one that starts with a dash is not read as
    // another option. The body goes through stdin ("--body-file -"), which avoids the length limit
    // on command line arguments.
    TRY(Run run, gh({"issue", "create", "--title=" + title, "--body-file", "-"}, repo, body, "spawn"));
    if (run.exit_code != 0) {
        if (contains(run.err, "not authenticated") || contains(run.err, "401"))
            return Err{err::ForgeNotAvailable("gh CLI is not authenticated. Run `gh auth login` in a terminal.")};
        return Err{err::GitCommandFailed("gh issue create failed: " + std::string(trim_whitespace(run.err)))};
    }
    // gh prints the address of the new issue as text, not JSON; the pair holds the address and the
    // number found in it.
    auto found = find_url_number(run.out, "/issues/");
    if (!found) return Err{err::GitCommandFailed("could not parse issue URL from gh output: " + run.out)};
    return CreatedIssue{found->first, found->second};
}

AppResult<PrView> GitHubForge::view_pr(const std::string& url) {
    if (!gh_available()) return Err{err::ForgeNotAvailable(kNotInstalledLong)};
    if (!is_web_address(url)) return Err{err::GitCommandFailed("Not a pull request address: " + url)};
    // No working directory is needed, because a full address already tells gh which repository is
    // meant.
    TRY(Run run, gh({"pr", "view", url, "--json", "state,title,number,url,headRefName,isCrossRepository"}, {}));
    if (run.exit_code != 0) {
        // A missing pull request is tested before the login phrases and gets its own error kind,
        // so a caller can tell it from a gh that cannot be used.
        if (contains(run.err, "no pull requests found") || contains(run.err, "could not resolve to a"))
            return Err{err::BranchNotFound("PR not found: " + url)};
        if (says_unauthenticated(run.err)) return Err{err::ForgeNotAvailable("gh not authenticated: " + run.err)};
        return Err{err::GitCommandFailed("gh pr view failed: " + run.err)};
    }
    return read_view(run, url);
}

AppResult<PrView> GitHubForge::view_pr_by_number(const Path& repo, std::uint32_t number) {
    if (!gh_available()) return Err{err::ForgeNotAvailable(kNotInstalledLong)};
    // A bare number means nothing without a repository; gh works that out from the folder it runs
    // in, so `repo` must be the checkout.
    TRY(Run run,
        gh({"pr", "view", std::to_string(number), "--json", "state,title,number,url,headRefName,isCrossRepository"},
           repo));
    if (run.exit_code != 0) {
        if (contains(run.err, "no pull requests found") || contains(run.err, "could not resolve to a"))
            return Err{err::BranchNotFound("PR #" + std::to_string(number) + " not found")};
        if (says_unauthenticated(run.err)) return Err{err::ForgeNotAvailable("gh not authenticated: " + run.err)};
        return Err{err::GitCommandFailed("gh pr view failed: " + run.err)};
    }
    // There is no address to fall back on here, so the URL is empty if gh leaves it out.
    return read_view(run, "");
}

// One gh run brings body, comments and reviews together, so they are all present or all absent: a
// failed run or output that is not a JSON object returns the empty context.
PrContext GitHubForge::pr_context(const Path& repo, std::uint32_t number) {
    PrContext ctx;
    if (!gh_available()) return ctx;
    auto run = gh({"pr", "view", std::to_string(number), "--json", "body,comments,reviews"}, repo);
    if (!run.ok() || run->exit_code != 0) return ctx;
    auto doc = parse_json(run->out);
    if (!doc || !doc->is_object()) return ctx;
    ctx.body = json_nonempty(*doc, "body");
    ctx.comments = comments_of(*doc);
    if (const Json* reviews = member(*doc, "reviews"); reviews && reviews->is_array()) {
        for (const auto& r : *reviews) {
            auto state = json_str(r, "state");
            // Reviews that only comment carry no verdict and are dropped. One without a state is
            // not taken for such a review; it is kept as "UNKNOWN".
            if (state && *state == "COMMENTED") continue;
            ctx.reviews.push_back({author_login(r), state.value_or("UNKNOWN"), json_str(r, "body").value_or("")});
        }
    }
    return ctx;
}

AppResult<std::vector<PrSummary>> GitHubForge::list_prs(const Path& repo) {
    if (!gh_available()) return Err{err::ForgeNotAvailable(kNotInstalledShort)};
    TRY(Run run, gh({"pr", "list", "--state", "open", "--limit", "100", "--json",
                     "number,title,url,headRefName,author,createdAt,updatedAt,labels"},
                    repo));
    if (run.exit_code != 0) return Err{err::GitCommandFailed("gh pr list failed: " + run.err)};
    TRY(Json doc, parse_json_list(run.out, "gh pr list"));
    std::vector<PrSummary> out;
    for (const auto& e : doc) {
        if (auto p = read_pr_summary(e, kGithubPrFields)) out.push_back(std::move(*p));
    }
    return out;
}

AppResult<IssueContext> GitHubForge::issue_context(const Path& repo, std::uint32_t number) {
    if (!gh_available()) return Err{err::ForgeNotAvailable(kNotInstalledShort)};
    TRY(Run run, gh({"issue", "view", std::to_string(number), "--json", "title,body,labels,assignees,comments"}, repo));
    if (run.exit_code != 0) {
        // gh has no distinct exit code to go by here, so the error text decides; the comparison
        // ignores case and also catches "Could not resolve to an Issue".
        if (contains(run.err, "not found") || contains(run.err, "could not resolve to a"))
            return Err{err::BranchNotFound("Issue #" + std::to_string(number) + " not found")};
        if (says_unauthenticated(run.err)) return Err{err::ForgeNotAvailable("gh not authenticated: " + run.err)};
        return Err{err::GitCommandFailed("gh issue view failed: " + run.err)};
    }
    std::string why;
    auto doc = parse_json(run.out, &why);
    if (!doc) return Err{err::GitCommandFailed("Failed to parse gh issue view output: " + why)};
    IssueContext c;
    c.title = json_nonempty(*doc, "title");
    c.body = json_nonempty(*doc, "body");
    c.labels = labels_from_json(member(*doc, "labels"));
    if (const Json* a = member(*doc, "assignees")) c.assignees = logins_from_json(*a);
    // comments_of needs an object, and unlike pr_context this method has not yet ruled out other
    // JSON.
    if (doc->is_object()) c.comments = comments_of(*doc);
    return c;
}

AppResult<PrResult> GitHubForge::create_pr(const Path& repo, const std::string& head, const std::string& base,
                                           const std::string& title, const std::string& body) {
    if (!gh_available()) return Err{err::ForgeNotAvailable(kNotInstalledLong)};
    TRY(Run run, gh({"pr", "create", "--base", base, "--head", head, "--title", title, "--body", body}, repo));
    if (run.exit_code != 0) {
        // The branch becomes a bare argument of the lookup below, where a name starting with a
        // dash would be read as an option. A name that fails the check skips the lookup and gets
        // the ordinary error.
        if (contains(run.err, "already exists") && is_safe_branch_name(head)) {
            // Name the head branch: without it gh answers for whatever branch the folder has checked out.
            auto existing = gh({"pr", "view", head, "--json", "url,number", "-q", ".url"}, repo);
            // The "-q .url" filter prints the bare address, so trimming the line break is all the
            // parsing needed. If the lookup fails, control falls through and the error of the
            // original create command is reported.
            if (existing.ok() && existing->exit_code == 0) {
                PrResult r;
                r.url = std::string(trim_whitespace(existing->out));
                r.title = title;
                return r;
            }
        }
        if (says_unauthenticated(run.err)) return Err{err::ForgeNotAvailable("gh not authenticated: " + run.err)};
        return Err{err::GitCommandFailed("gh pr create failed: " + run.err)};
    }
    // Exit code 0 is not taken as proof: without an address containing "/pull/" and a number the
    // result is an error, so a caller never records a pull request that it cannot point to.
    auto found = find_url_number(run.out, "/pull/");
    if (!found)
        return Err{err::GitCommandFailed(
            "gh pr create exited 0 but returned no pull request URL. The branch was pushed, but no PR exists on "
            "GitHub. stdout: " +
            std::string(trim_whitespace(run.out)))};
    PrResult r;
    r.url = found->first;
    r.number = found->second;
    r.title = title;
    return r;
}

}  // namespace vorn
