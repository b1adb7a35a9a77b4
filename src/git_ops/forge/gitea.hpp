#pragma once
// A Gitea server over its HTTP interface, one curl run per request. The token comes from
// GITEA_TOKEN at every operation and reaches curl only inside its configuration on stdin.
#include <cstdint>

#include "git_ops/forge/mod.hpp"

namespace vorn {

struct GiteaResponse {
    std::string body;          // trimmed
    std::uint16_t status = 0;  // 0 when curl wrote none
    int exit_code = 0;         // curl's own
    std::string err;           // curl's stderr, untrimmed
};

class GiteaForge final : public Forge {
public:
    explicit GiteaForge(GiteaRemote remote) : r_(std::move(remote)) {}

    AppResult<PrResult> create_pr(const Path& repo, const std::string& head, const std::string& base,
                                  const std::string& title, const std::string& body) override;
    AppResult<PrView> view_pr(const std::string& url) override;
    AppResult<PrView> view_pr_by_number(const Path& repo, std::uint32_t number) override;
    PrContext pr_context(const Path& repo, std::uint32_t number) override;
    AppResult<std::vector<PrSummary>> list_prs(const Path& repo) override;
    AppResult<std::vector<IssueSummary>> list_issues(const Path& repo) override;
    AppResult<IssueContext> issue_context(const Path& repo, std::uint32_t number) override;
    AppResult<CreatedIssue> create_issue(const Path& repo, const std::string& title, const std::string& body) override;
    std::string name() const override { return "Gitea"; }

    const GiteaRemote& remote() const { return r_; }

private:
    GiteaRemote r_;
};

// The curl configuration line that carries the token: quotes and backslashes escaped;
// none when the token holds a control character (it could end the line early).
std::optional<std::string> gitea_auth_config(const std::string& token);
// Each "/"-separated segment percent-encoded; none for an empty, "." or ".." segment.
std::optional<std::string> encode_path_segments(const std::string& path);

}  // namespace vorn
