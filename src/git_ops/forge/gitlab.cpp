/*
 * Runs glab for merge requests and issues and turns its output into the result types shared by the
 * forges. A GitLabForge call first probes that glab starts, then goes through run_glab, and a
 * non-zero exit is sorted by the wording of stderr into an error kind. Views and lists are read
 * from JSON, while the create calls look for the new item's URL in stdout. pr_context alone
 * swallows failures and returns what it has. Nothing is kept between calls, and each one blocks
 * its thread while glab runs.
 */
#include "git_ops/forge/gitlab.hpp"

#include "git_ops/forge/common.hpp"
#include "base/text.hpp"

namespace vorn {

using namespace forge_detail;

namespace {

constexpr const char* kNotInstalled = "glab CLI is not installed. Install it from https://gitlab.com/gitlab-org/cli";

// A missing or null author, or one without a string username, gives "unknown", so a comment is
// never dropped for lack of a name.
std::string username_of(const Json& e) {
    if (const Json* a = member(e, "author"))
        if (auto u = json_str(*a, "username")) return *u;
    return "unknown";
}

// A locked merge request counts as closed. A state that is absent or not listed here becomes
// Unknown instead of an error, so a new GitLab state does not break viewing.
PrState glab_state(const Json& doc) {
    auto s = json_str(doc, "state");
    if (!s) return PrState::Unknown;
    if (*s == "opened") return PrState::Open;
    if (*s == "merged") return PrState::Merged;
    if (*s == "closed" || *s == "locked") return PrState::Closed;
    return PrState::Unknown;
}

// An address ending in "merge_requests/17" gives 17. One with a trailing slash, or ending in
// "17/diffs", gives nothing because its last segment is not a plain number.
std::optional<std::uint32_t> last_segment_number(const std::string& url) {
    auto slash = url.rfind('/');
    return parse_u32(slash == std::string::npos ? url : url.substr(slash + 1));
}

// Only malformed JSON is an error; missing fields simply stay unset in the view. fallback_url
// stands in for a missing web_url, and from_url says whether it is a real address that may also
// supply the number.
AppResult<PrView> read_view(const GlabOutput& run, const std::string& fallback_url, bool from_url) {
    std::string why;
    auto doc = parse_json(run.out, &why);
    if (!doc) return Err{err::GitCommandFailed("Failed to parse glab output: " + why)};
    PrView v;
    v.url = json_str(*doc, "web_url").value_or(fallback_url);
    // iid is the number within the project, the one shown in GitLab addresses; GitLab's plain id
    // is a different, instance-wide number.
    v.number = json_u32(*doc, "iid");
    if (!v.number && from_url) v.number = last_segment_number(fallback_url);
    v.title = json_str(*doc, "title");
    v.head_branch = json_str(*doc, "source_branch");
    v.state = glab_state(*doc);
    auto source = json_u32(*doc, "source_project_id");
    auto target = json_u32(*doc, "target_project_id");
    // Source project 7 and target project 3 mean the request comes from a fork. With either id
    // missing the field keeps its default, as nothing can be concluded.
    if (source && target) v.cross_repository = *source != *target;
    return v;
}

// Common path of both view methods. The caller supplies the not-found message because only it
// knows whether the request was named by address or by number.
AppResult<PrView> view(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                       const std::string& not_found, const std::string& fallback_url, bool from_url) {
    if (!glab_available()) return Err{err::ForgeNotAvailable(kNotInstalled)};
    TRY(GlabOutput run, run_glab(args, cwd));
    if (run.exit_code != 0) {
        // Exit codes do not tell the causes apart here, so the text of stderr decides. The order
        // matters: a message that mentions both 404 and a login problem is reported as not found.
        if (contains(run.err, "not found") || contains(run.err, "404")) return Err{err::BranchNotFound(not_found)};
        if (says_unauthenticated(run.err)) return Err{err::ForgeNotAvailable("glab not authenticated: " + run.err)};
        return Err{err::GitCommandFailed("glab mr view failed: " + run.err)};
    }
    return read_view(run, fallback_url, from_url);
}

}  // namespace

// A non-zero exit is not an error at this level; callers must check exit_code before reading out.
// Err means that glab could not be started or polled, or ran past kGlabTimeLimit.
AppResult<GlabOutput> run_glab(std::vector<std::string> args, const std::filesystem::path& cwd) {
    auto r = run_program("glab", std::move(args), cwd, std::nullopt, kGlabTimeLimit);
    if (!r.ok()) {
        if (r.error().failure == ProcessFailure::Io)
            return Err{err::ForgeNotAvailable("Failed to poll glab: " + r.error().message())};
        return Err{err::ForgeNotAvailable("Failed to spawn glab: " + r.error().message())};
    }
    // Turned into an error here so that no caller parses the partial output of a killed run.
    if (r->timed_out)
        return Err{err::GitCommandFailed("glab timed out after " + std::to_string(kGlabTimeLimit.count()) +
                                         "s — subprocess killed")};
    return GlabOutput{r->exit_code, std::move(r->out), std::move(r->err)};
}

// Starts a process every time, so a forge method normally runs glab twice: once for this probe and
// once for the real command. The probe has its own limit in cli_available, apart from
// kGlabTimeLimit.
bool glab_available() {
    refresh_path_from_registry();
    return cli_available("glab");
}

// The labels are read as plain strings, so the color stays unset. Null is accepted so that the
// result of member() can be passed straight in; entries that are not strings are dropped.
std::vector<ForgeLabel> label_names_from_json(const Json* value) {
    std::vector<ForgeLabel> out;
    if (!value || !value->is_array()) return out;
    for (const auto& e : *value)
        if (e.is_string()) out.push_back({e.get<std::string>(), std::nullopt});
    return out;
}

// Entries without a string username are skipped, so the result can be shorter than the array.
std::vector<std::string> usernames_from_json(const Json& array) {
    std::vector<std::string> out;
    if (!array.is_array()) return out;
    for (const auto& e : array)
        if (auto u = json_str(e, "username")) out.push_back(*u);
    return out;
}

namespace {

// Tells the shared reader which JSON keys hold each field. The author is a path of keys: it leads
// to username inside the author object, the same place username_of reads.
const PrSummaryFields kGitlabPrFields = {.number = "iid",
                                         .title = "title",
                                         .url = "web_url",
                                         .head = {"source_branch"},
                                         .author = {"author", "username"},
                                         .created = "created_at",
                                         .updated = "updated_at",
                                         .labels = label_names_from_json};
// The state is taken over as GitLab spells it; list_issues changes the spelling afterwards.
const IssueSummaryFields kGitlabIssueFields = {.number = "iid",
                                               .title = "title",
                                               .state = "state",
                                               .url = "web_url",
                                               .author = {"author", "username"},
                                               .created = "created_at",
                                               .updated = "updated_at",
                                               .labels = label_names_from_json,
                                               .assignees = usernames_from_json};

}  // namespace

// One run asks for one page of up to 100 issues. Entries that the shared reader cannot use are
// skipped without failing the list.
AppResult<std::vector<IssueSummary>> GitLabForge::list_issues(const Path& repo) {
    if (!glab_available()) return Err{err::ForgeNotAvailable(kNotInstalled)};
    TRY(GlabOutput run, run_glab({"issue", "list", "--per-page", "100", "-O", "json"}, repo));
    if (run.exit_code != 0) {
        if (says_unauthenticated(run.err)) return Err{err::ForgeNotAvailable("glab not authenticated: " + run.err)};
        return Err{err::GitCommandFailed("glab issue list failed: " + run.err)};
    }
    TRY(Json doc, parse_json_list(run.out, "glab issue list"));
    std::vector<IssueSummary> out;
    for (const auto& e : doc) {
        auto i = read_issue_summary(e, kGitlabIssueFields);
        if (!i) continue;
        // GitLab says "opened" where callers of this method get "open"; other states pass through
        // unchanged.
        if (i->state == "opened") i->state = "open";
        i->comment_count = json_u32(e, "user_notes_count").value_or(0);
        out.push_back(std::move(*i));
    }
    return out;
}

// Title and body are joined to their flags with "=", so a title that starts with a dash is still
// taken as the flag's value. The last two flags keep glab from opening an editor or asking for
// confirmation, which nobody could answer.
AppResult<CreatedIssue> GitLabForge::create_issue(const Path& repo, const std::string& title, const std::string& body) {
    if (!glab_available()) return Err{err::ForgeNotAvailable(kNotInstalled)};
    TRY(GlabOutput run,
        run_glab({"issue", "create", "--title=" + title, "--description=" + body, "--no-editor", "--yes"}, repo));
    if (run.exit_code != 0) {
        if (says_unauthenticated(run.err)) return Err{err::ForgeNotAvailable("glab not authenticated: " + run.err)};
        return Err{err::GitCommandFailed("glab issue create failed: " + std::string(trim_whitespace(run.err)))};
    }
    // The issue is known only by the address glab prints. If none is found the call fails, even
    // though glab exited with 0.
    auto found = find_url_number(run.out, "/-/issues/");
    if (!found) return Err{err::GitCommandFailed("could not parse issue URL from glab output: " + run.out)};
    return CreatedIssue{found->first, found->second};
}

// The address itself names the project, so no repository folder is passed. Text that is not a web
// address is refused before it can reach glab as an argument, but a missing glab is still reported
// first.
AppResult<PrView> GitLabForge::view_pr(const std::string& url) {
    if (!is_web_address(url)) {
        if (!glab_available()) return Err{err::ForgeNotAvailable(kNotInstalled)};
        return Err{err::GitCommandFailed("Not a merge request address: " + url)};
    }
    return view({"mr", "view", url, "-F", "json"}, {}, "MR not found: " + url, url, true);
}

// There is no address to fall back on: if the JSON lacks web_url the url is empty, and if it lacks
// iid the number stays unset.
AppResult<PrView> GitLabForge::view_pr_by_number(const Path& repo, std::uint32_t number) {
    return view({"mr", "view", std::to_string(number), "-F", "json"}, repo,
                "MR !" + std::to_string(number) + " not found", "", false);
}

// Extra detail only, with no way to report an error: a missing glab, a failed run or unreadable
// JSON all give an empty context.
PrContext GitLabForge::pr_context(const Path& repo, std::uint32_t number) {
    PrContext ctx;
    if (!glab_available()) return ctx;
    auto run = run_glab({"mr", "view", std::to_string(number), "-F", "json"}, repo);
    if (!run.ok() || run->exit_code != 0) return ctx;
    auto doc = parse_json(run->out);
    if (!doc || !doc->is_object()) return ctx;
    ctx.body = json_nonempty(*doc, "description");
    if (const Json* notes = member(*doc, "notes"); notes && notes->is_array()) {
        for (const auto& n : *notes) {
            const Json* system = member(n, "system");
            // System notes are the ones GitLab writes itself, such as a change of label. A note is
            // skipped only when the flag is truly true; the type check comes first because
            // get<bool>() throws on other types.
            if (system && system->is_boolean() && system->get<bool>()) continue;
            ctx.comments.push_back({username_of(n), json_str(n, "body").value_or("")});
        }
    }
    return ctx;
}

// Like list_issues, this reads a single page of up to 100 entries.
AppResult<std::vector<PrSummary>> GitLabForge::list_prs(const Path& repo) {
    if (!glab_available()) return Err{err::ForgeNotAvailable(kNotInstalled)};
    TRY(GlabOutput run, run_glab({"mr", "list", "--per-page", "100", "-F", "json"}, repo));
    if (run.exit_code != 0) {
        if (says_unauthenticated(run.err)) return Err{err::ForgeNotAvailable("glab not authenticated: " + run.err)};
        return Err{err::GitCommandFailed("glab mr list failed: " + run.err)};
    }
    TRY(Json doc, parse_json_list(run.out, "glab mr list"));
    std::vector<PrSummary> out;
    for (const auto& e : doc) {
        auto state = json_str(e, "state");
        // An entry without a state is left out too, so the result holds only requests known to be
        // open.
        if (!state || *state != "opened") continue;
        if (auto p = read_pr_summary(e, kGitlabPrFields)) out.push_back(std::move(*p));
    }
    return out;
}

// Unlike pr_context this reports failures, with "not found" tested before the login check as in
// view. Empty titles and descriptions come back as unset.
AppResult<IssueContext> GitLabForge::issue_context(const Path& repo, std::uint32_t number) {
    if (!glab_available()) return Err{err::ForgeNotAvailable(kNotInstalled)};
    TRY(GlabOutput run, run_glab({"issue", "view", std::to_string(number), "-F", "json"}, repo));
    if (run.exit_code != 0) {
        if (contains(run.err, "not found") || contains(run.err, "404"))
            return Err{err::BranchNotFound("Issue #" + std::to_string(number) + " not found")};
        if (says_unauthenticated(run.err)) return Err{err::ForgeNotAvailable("glab not authenticated: " + run.err)};
        return Err{err::GitCommandFailed("glab issue view failed: " + run.err)};
    }
    std::string why;
    auto doc = parse_json(run.out, &why);
    if (!doc) return Err{err::GitCommandFailed("Failed to parse glab issue view output: " + why)};
    IssueContext c;
    c.title = json_nonempty(*doc, "title");
    c.body = json_nonempty(*doc, "description");
    c.labels = label_names_from_json(member(*doc, "labels"));
    if (const Json* a = member(*doc, "assignees")) c.assignees = usernames_from_json(*a);
    return c;
}

// Returns the new request or, if glab says that one already exists for the branch, the existing
// one as a success. Repeating a call is therefore harmless to the caller.
AppResult<PrResult> GitLabForge::create_pr(const Path& repo, const std::string& head, const std::string& base,
                                           const std::string& title, const std::string& body) {
    if (!glab_available()) return Err{err::ForgeNotAvailable(kNotInstalled)};
    TRY(GlabOutput run, run_glab({"mr", "create", "--target-branch", base, "--source-branch", head, "--title", title,
                                  "--description", body, "--yes"},
                                 repo));
    if (run.exit_code != 0) {
        // The head branch becomes a bare argument of the lookup, so it must pass the name check
        // first. If any step of the lookup fails, control falls through and the error of the
        // original create run is reported.
        if ((contains(run.err, "already exists") || contains(run.err, "already a merge request")) &&
            is_safe_branch_name(head)) {
            // Name the head branch: without it glab answers for the folder's checked-out branch.
            auto existing = run_glab({"mr", "view", head, "-F", "json"}, repo);
            if (existing.ok() && existing->exit_code == 0) {
                auto doc = parse_json(existing->out);
                if (doc && doc->is_object()) {
                    if (auto web = json_str(*doc, "web_url")) {
                        PrResult r;
                        r.url = *web;
                        r.number = json_u32(*doc, "iid");
                        // The number comes from iid, else from the address, else it is 0.
                        if (!r.number) {
                            auto found = find_url_number(*web, "/-/merge_requests/");
                            r.number = found ? found->second : 0;
                        }
                        // The existing request keeps its own title, which may differ from the one
                        // asked for.
                        r.title = json_str(*doc, "title").value_or(title);
                        return r;
                    }
                }
            }
        }
        // Tested before the general failure so that the user is told to upgrade instead of seeing
        // a bare flag error.
        if (contains(run.err, "unknown flag") && contains(run.err, "--yes"))
            return Err{err::GitCommandFailed(
                "glab is too old: this version does not support --yes. Upgrade to glab v1.22.0 or later: "
                "https://gitlab.com/gitlab-org/cli/-/releases")};
        if (says_unauthenticated(run.err)) return Err{err::ForgeNotAvailable("glab not authenticated: " + run.err)};
        return Err{err::GitCommandFailed("glab mr create failed: " + std::string(trim_whitespace(run.err)))};
    }
    auto found = find_url_number(run.out, "/-/merge_requests/");
    // Exit code 0 is not enough: without an address there is nothing to return, so both output
    // streams go into the message for diagnosis.
    if (!found)
        return Err{err::GitCommandFailed(
            "glab mr create exited 0 but returned no merge request URL. The branch was pushed, but no MR exists on "
            "GitLab. This usually means glab is outdated or prompted for confirmation. stdout: " +
            std::string(trim_whitespace(run.out)) + "\nstderr: " + std::string(trim_whitespace(run.err)))};
    PrResult r;
    r.url = found->first;
    r.number = found->second;
    r.title = title;
    return r;
}

}  // namespace vorn
