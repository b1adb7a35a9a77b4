#pragma once
// GitHub through its command-line program gh; authentication and the project are gh's own.
#include "git_ops/forge/mod.hpp"

namespace vorn {

class GitHubForge final : public Forge {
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
    std::string name() const override { return "GitHub"; }
};

bool gh_available();

// gh has no limit of its own; this one only keeps a hung gh from holding a thread forever.
inline constexpr std::chrono::seconds kGhTimeLimit{300};

}  // namespace vorn
