#pragma once
// One interface for the repository's forge (GitHub through gh, GitLab through glab, Gitea
// over HTTP through curl), the records that cross it, and the choice of client for a
// repository. Every operation but name() blocks while its program runs: callers run them
// on the blocking pool.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/emitter.hpp"
#include "base/runtime.hpp"
#include "error/app_error.hpp"

namespace vorn {

struct ForgeLabel {
    std::string name;
    std::optional<std::string> color;
    bool operator==(const ForgeLabel&) const = default;
};

struct PrSummary {
    std::uint32_t number = 0;
    std::string title;
    std::string url;
    std::string head_branch;
    std::optional<std::string> author;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
    std::vector<ForgeLabel> labels;
};

struct IssueSummary {
    std::uint32_t number = 0;
    std::string title;
    std::string state;
    std::optional<std::string> state_reason;
    std::string url;
    std::string author;
    std::vector<std::string> assignees;
    std::vector<ForgeLabel> labels;
    std::string created_at;
    std::string updated_at;
    std::uint32_t comment_count = 0;
};

struct PrComment {
    std::string author;
    std::string body;
    bool operator==(const PrComment&) const = default;
};

struct IssueContext {
    std::optional<std::string> title;
    std::optional<std::string> body;
    std::vector<ForgeLabel> labels;
    std::vector<std::string> assignees;
    std::vector<PrComment> comments;
};

struct PrResult {
    bool success = true;
    std::optional<std::string> url;
    std::optional<std::uint32_t> number;
    std::optional<std::string> title;
    std::optional<std::string> error;
};

enum class PrState { Open, Merged, Closed, Unknown };

struct PrView {
    std::string url;
    std::optional<std::string> title;
    std::optional<std::string> head_branch;
    std::optional<std::uint32_t> number;
    PrState state = PrState::Unknown;
    // True when the head branch lives in another repository (a fork); none when the forge
    // did not say.
    std::optional<bool> cross_repository;
};

struct PrReview {
    std::string author;
    std::string state;
    std::string body;
    bool operator==(const PrReview&) const = default;
};

struct PrContext {
    std::optional<std::string> body;
    std::vector<PrComment> comments;
    std::vector<PrReview> reviews;
};

struct CreatedIssue {
    std::string url;
    std::uint32_t number = 0;
};

Json to_json(const ForgeLabel& l);
Json to_json(const PrSummary& p);
Json to_json(const IssueSummary& i);
Json to_json(const PrComment& c);
Json to_json(const IssueContext& c);
Json to_json(const PrResult& r);
template <class T>
Json to_json(const std::vector<T>& items) {
    Json a = Json::array();
    for (const auto& i : items) a.push_back(to_json(i));
    return a;
}

class Forge {
public:
    virtual ~Forge() = default;
    using Path = std::filesystem::path;

    virtual AppResult<PrResult> create_pr(const Path& repo, const std::string& head, const std::string& base,
                                          const std::string& title, const std::string& body) = 0;
    // BranchNotFound when the forge reports the pull request missing.
    virtual AppResult<PrView> view_pr(const std::string& url) = 0;
    virtual AppResult<PrView> view_pr_by_number(const Path& repo, std::uint32_t number) = 0;
    // Never fails: a failure gives an empty or partial context.
    virtual PrContext pr_context(const Path& repo, std::uint32_t number) = 0;
    virtual AppResult<std::vector<PrSummary>> list_prs(const Path& repo) = 0;
    virtual AppResult<std::vector<IssueSummary>> list_issues(const Path& repo) = 0;
    virtual AppResult<IssueContext> issue_context(const Path& repo, std::uint32_t number) = 0;
    virtual AppResult<CreatedIssue> create_issue(const Path& repo, const std::string& title,
                                                 const std::string& body) = 0;
    virtual std::string name() const = 0;
};

// Chooses the client for a repository; none when no forge can be determined.
// The remote's host decides: GitHub's own host, a host with "gitlab." in its name, then any
// other host as Gitea when GITEA_TOKEN is set, and only then the installed gh or glab.
Task<std::unique_ptr<Forge>> detect_forge(Runtime& rt, std::filesystem::path repo);

// True when the program starts with "--version", whatever it answers.
bool cli_available(const std::string& program);
// The search path comes from the process environment on this platform: nothing to rebuild.
void refresh_path_from_registry();

// The last line of program output whose first word is an http(s) address with `marker`
// followed by a number.
std::optional<std::pair<std::string, std::uint32_t>> find_url_number(std::string_view output, std::string_view marker);
std::vector<ForgeLabel> labels_from_json(const Json* value);
std::vector<std::string> logins_from_json(const Json& array);

struct GiteaRemote {
    std::string base_url;
    std::string owner;
    std::string repo;
    bool operator==(const GiteaRemote&) const = default;
};
std::optional<GiteaRemote> parse_gitea_remote(std::string_view remote_url);
// The lower-cased host of a remote address (a URL or user@host:path), "" for a local path.
std::string remote_host(std::string_view url);

// Decimal unsigned 32-bit text with an optional leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view text);
// A JSON member that is a non-negative integer fitting 32 bits.
std::optional<std::uint32_t> json_u32(const Json& obj, std::string_view key);
// The member when it is a string.
std::optional<std::string> json_str(const Json& obj, std::string_view key);
// The member when it is a non-empty string.
std::optional<std::string> json_nonempty(const Json& obj, std::string_view key);

// A branch name safe to hand to git and to the forge programs: no leading "-", no
// control characters, and otherwise a valid ref name component list (the rules of
// git check-ref-format --branch that matter for a plain name).
bool is_safe_branch_name(std::string_view name);

}  // namespace vorn
