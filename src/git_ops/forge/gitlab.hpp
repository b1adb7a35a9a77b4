#pragma once
// GitLab through its command-line program glab; every run is bounded by 15 seconds.
#include "git_ops/forge/mod.hpp"
#include "platform/process.hpp"

namespace vorn {

struct GlabOutput {
    int exit_code = 0;
    std::string out;  // decoded leniently
    std::string err;
};

inline constexpr std::chrono::seconds kGlabTimeLimit{15};

// Runs glab in its own process group with stdin /dev/null; at the limit the group is killed.
AppResult<GlabOutput> run_glab(std::vector<std::string> args, const std::filesystem::path& cwd);
bool glab_available();
std::vector<ForgeLabel> label_names_from_json(const Json* value);
std::vector<std::string> usernames_from_json(const Json& array);

class GitLabForge final : public Forge {
public:
    AppResult<PrResult> create_pr(const Path& repo, const std::string& head, const std::string& base,
                                  const std::string& title, const std::string& body) override;
    AppResult<PrView> view_pr(const std::string& url) override;
    AppResult<PrView> view_pr_by_number(const Path& repo, std::uint32_t number) override;
    PrContext pr_context(const Path& repo, std::uint32_t number) override;
    AppResult<std::vector<PrSummary>> list_prs(const Path& repo) override;
    AppResult<std::vector<IssueSummary>> list_issues(const Path& repo) override;
    AppResult<IssueContext> issue_context(const Path& repo, std::uint32_t number) override;
    AppResult<CreatedIssue> create_issue(const Path& repo, const std::string& title, const std::string& body) override;
    std::string name() const override { return "GitLab"; }
};

}  // namespace vorn
