/*
 * Drives the GitHub forge client with a fake gh program, so no network or account is needed. A
 * test registers output, error text and exit status for a gh subcommand, calls the client, and
 * checks the parsed result or the error's kind and text. Several tests also read back what the
 * fake recorded: its arguments, working directory and standard input. The argument lists are
 * compared in full, so a changed option or field order in the client shows up here.
 */
#include <gtest/gtest.h>

#include "forge_test_support.hpp"
#include "git_ops/forge/github.hpp"

namespace vorn::test {
namespace {

// Members are built in declaration order: the repository is created inside the temporary
// directory, so tmp has to come first. The fake gh is in place before a test body makes its first
// call.
class GitHubTest : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path repo = repo_with_remote(tmp / "r", "https://github.com/o/r.git");
    ForgeFakes fakes{{"gh"}};
    GitHubForge gh;
};

TEST_F(GitHubTest, ListIssuesReadsAndNormalises) {
    // Entry 4 has no author and is dropped, which leaves two of three. The second assignee of
    // entry 3 has no login and is skipped without losing the issue.
    fakes.answer("gh", "issue", "list", R"([
      {"number":3,"title":"Crash","state":"OPEN","stateReason":"","url":"https://github.com/o/r/issues/3",
       "author":{"login":"ann"},"assignees":[{"login":"bo"},{"x":1}],"labels":[{"name":"bug","color":"d73a4a"}],
       "createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-02T00:00:00Z"},
      {"number":4,"title":"No author","state":"OPEN","url":"u","createdAt":"c","updatedAt":"u"},
      {"number":5,"title":"Done","state":"CLOSED","stateReason":"COMPLETED","url":"u5","author":{"login":"cy"},
       "createdAt":"c","updatedAt":"u"}])");
    auto r = gh.list_issues(repo);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_EQ(r->size(), 2u);
    const auto& a = (*r)[0];
    EXPECT_EQ(a.number, 3u);
    // The state is lowercased, from OPEN to open, but the state reason keeps its case, as
    // COMPLETED shows below.
    EXPECT_EQ(a.state, "open");
    // An empty reason means no reason, not an empty string.
    EXPECT_EQ(a.state_reason, std::nullopt);
    EXPECT_EQ(a.author, "ann");
    EXPECT_EQ(a.assignees, std::vector<std::string>{"bo"});
    ASSERT_EQ(a.labels.size(), 1u);
    EXPECT_EQ(a.labels[0].color, "d73a4a");
    // The comment count is not among the fields requested from gh below, so it stays 0.
    EXPECT_EQ(a.comment_count, 0u);
    EXPECT_EQ((*r)[1].state_reason, "COMPLETED");
    auto calls = fakes.calls("gh");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"issue", "list", "--state", "open", "--limit", "100", "--json",
                                                  "number,title,state,stateReason,url,author,assignees,labels,"
                                                  "createdAt,updatedAt"}));
    // gh must run inside the repository. The path is made canonical because the recorded directory
    // has symlinks resolved, which the temporary path may not.
    EXPECT_EQ(fakes.file("gh.cwd"), fs::canonical(repo).string() + "\n");
}

TEST_F(GitHubTest, FailureClassification) {
    // The strings a and b are the gh subcommand words to fake, and err is what the fake writes to
    // standard error. The operation is stored as a function so that one loop can run different
    // calls.
    struct Case {
        std::string a, b, err;
        std::function<AppResult<Unit>(GitHubForge&)> op;
        ErrorKind kind;
        std::string text;
    };
    // The operations return different value types. Only the error matters here, so this drops the
    // value and passes the error on, giving them all one signature.
    auto unit = [](auto r) -> AppResult<Unit> {
        if (!r.ok()) return Err{r.error()};
        return Unit{};
    };
    // Several rows hold words that fit two classes, which fixes the order of the checks. "issue
    // not found; auth token ok" must count as a missing issue although it contains "auth". The pr
    // list row shows that listing pull requests does not turn "auth" into a sign-in error, while
    // listing issues does. Texts also differ in their ending: most keep gh's trailing newline, but
    // issue creation trims it, so "  nope \n" ends up as "nope".
    const std::vector<Case> cases = {
        {"issue", "list", "error: auth required\n", [&](GitHubForge& f) { return unit(f.list_issues(repo)); },
         ErrorKind::ForgeNotAvailable, "gh not authenticated: error: auth required\n"},
        {"issue", "list", "boom\n", [&](GitHubForge& f) { return unit(f.list_issues(repo)); },
         ErrorKind::GitCommandFailed, "gh issue list failed: boom\n"},
        {"issue", "view", "issue not found; auth token ok",
         [&](GitHubForge& f) { return unit(f.issue_context(repo, 8)); }, ErrorKind::BranchNotFound,
         "Issue #8 not found"},
        {"pr", "view", "GraphQL: Could not resolve... could not resolve to a PullRequest",
         [&](GitHubForge& f) { return unit(f.view_pr_by_number(repo, 5)); }, ErrorKind::BranchNotFound,
         "PR #5 not found"},
        {"pr", "view", "HTTP 401 auth",
         [&](GitHubForge& f) { return unit(f.view_pr("https://github.com/o/r/pull/5")); }, ErrorKind::ForgeNotAvailable,
         "gh not authenticated: HTTP 401 auth"},
        {"pr", "list", "auth", [&](GitHubForge& f) { return unit(f.list_prs(repo)); }, ErrorKind::GitCommandFailed,
         "gh pr list failed: auth"},
        {"issue", "create", "HTTP 401\n", [&](GitHubForge& f) { return unit(f.create_issue(repo, "t", "b")); },
         ErrorKind::ForgeNotAvailable, "gh CLI is not authenticated. Run `gh auth login` in a terminal."},
        // A refused sign-in on creating a pull request says so, not a bare failure.
        {"pr", "create", "HTTP 401: Bad credentials\n",
         [&](GitHubForge& f) { return unit(f.create_pr(repo, "feat", "main", "t", "b")); },
         ErrorKind::ForgeNotAvailable, "gh not authenticated: HTTP 401: Bad credentials\n"},
        {"issue", "create", "  nope \n", [&](GitHubForge& f) { return unit(f.create_issue(repo, "t", "b")); },
         ErrorKind::GitCommandFailed, "gh issue create failed: nope"},
        // The texts as gh writes them, capitals included.
        {"pr", "view", "GraphQL: Could not resolve to a PullRequest with the number of 5. (repository.pullRequest)\n",
         [&](GitHubForge& f) { return unit(f.view_pr("https://github.com/o/r/pull/5")); }, ErrorKind::BranchNotFound,
         "PR not found: https://github.com/o/r/pull/5"},
        {"pr", "view", "no pull requests found for branch \"x\"\n",
         [&](GitHubForge& f) { return unit(f.view_pr_by_number(repo, 5)); }, ErrorKind::BranchNotFound,
         "PR #5 not found"},
        {"issue", "view", "GraphQL: Could not resolve to an Issue with the number of 8. (repository.issue)\n",
         [&](GitHubForge& f) { return unit(f.issue_context(repo, 8)); }, ErrorKind::BranchNotFound,
         "Issue #8 not found"},
        {"issue", "list", "HTTP 401: Bad credentials (https://api.github.com/graphql)\n",
         [&](GitHubForge& f) { return unit(f.list_issues(repo)); }, ErrorKind::ForgeNotAvailable,
         "gh not authenticated: HTTP 401: Bad credentials (https://api.github.com/graphql)\n"},
        {"pr", "view", "To get started with GitHub CLI, please run:  gh Auth login\n",
         [&](GitHubForge& f) { return unit(f.view_pr_by_number(repo, 5)); }, ErrorKind::ForgeNotAvailable,
         "gh not authenticated: To get started with GitHub CLI, please run:  gh Auth login\n"},
        // A name lookup that fails is a network failure, never a missing pull request.
        {"pr", "view", "error connecting to api.github.com: could not resolve host\n",
         [&](GitHubForge& f) { return unit(f.view_pr("https://github.com/o/r/pull/5")); }, ErrorKind::GitCommandFailed,
         "gh pr view failed: error connecting to api.github.com: could not resolve host\n"},
    };
    for (const auto& c : cases) {
        // Each round registers a new answer with empty output, the row's error text and exit
        // status 1. Rows that share a subcommand rely on the latest answer being the one used.
        fakes.answer("gh", c.a, c.b, "", c.err, 1);
        auto r = c.op(gh);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().kind(), c.kind) << c.text;
        EXPECT_EQ(r.error().text(), c.text);
    }
}

TEST_F(GitHubTest, ViewPrMapsStatesAndFallsBackToTheGivenAddress) {
    struct Case {
        std::string json;
        PrState state;
    };
    // A state outside the three known ones, or none at all, reads as Unknown and is no error.
    for (const auto& c : std::vector<Case>{{R"({"state":"OPEN"})", PrState::Open},
                                           {R"({"state":"MERGED"})", PrState::Merged},
                                           {R"({"state":"CLOSED"})", PrState::Closed},
                                           {R"({"state":"DRAFT"})", PrState::Unknown},
                                           {R"({})", PrState::Unknown}}) {
        fakes.answer("gh", "pr", "view", c.json);
        auto v = gh.view_pr("https://github.com/o/r/pull/9");
        ASSERT_TRUE(v.ok());
        EXPECT_EQ(v->state, c.state) << c.json;
        // The replies carry no url, so the address passed in is handed back.
        EXPECT_EQ(v->url, "https://github.com/o/r/pull/9");
    }
    fakes.answer("gh", "pr", "view",
                 R"({"state":"OPEN","title":"T","number":9,"url":"https://x/pull/9","headRefName":"feat"})");
    auto v = gh.view_pr_by_number(repo, 9);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->url, "https://x/pull/9");
    EXPECT_EQ(v->head_branch, "feat");
    EXPECT_EQ(v->number, 9u);
    // Viewing by number passes the bare number to gh, which is why it needs the repository as its
    // working directory.
    EXPECT_EQ(fakes.calls("gh").back(),
              (std::vector<std::string>{"pr", "view", "9", "--json",
                                        "state,title,number,url,headRefName,isCrossRepository"}));
    // The reply above leaves this field out. It must stay unset rather than become false, so
    // callers can tell "not reported" from "same repository".
    EXPECT_EQ(v->cross_repository, std::nullopt);
    fakes.answer("gh", "pr", "view", R"({"state":"OPEN","headRefName":"main","isCrossRepository":true})");
    EXPECT_EQ(gh.view_pr_by_number(repo, 9)->cross_repository, true);
    // gh exits successfully here, so the failure comes from parsing its output.
    fakes.answer("gh", "pr", "view", "not json");
    auto bad = gh.view_pr("https://github.com/o/r/pull/9");
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error().text().starts_with("Failed to parse gh output: ")) << bad.error().text();
}

TEST_F(GitHubTest, ViewPrRefusesAnAddressThatReadsAsAnOption) {
    // An argument starting with a dash would be taken by gh as an option. The empty call list
    // proves the refusal happens before gh is started, not through an error from gh.
    auto v = gh.view_pr("--repo=evil/x");
    ASSERT_FALSE(v.ok());
    EXPECT_TRUE(fakes.calls("gh").empty());
}

TEST_F(GitHubTest, CreatePrReadsTheAddressAndNumber) {
    // gh may print other lines before the address, so the output cannot be taken whole. The
    // address line is picked out and its last segment gives the number 12.
    fakes.answer("gh", "pr", "create", "Warning: 1 uncommitted change\nhttps://github.com/o/r/pull/12\n");
    auto r = gh.create_pr(repo, "feat/x", "main", "Title with spaces", "Body with words");
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->url, "https://github.com/o/r/pull/12");
    EXPECT_EQ(r->number, 12u);
    EXPECT_EQ(r->title, "Title with spaces");
    // Title and body are each one argument, spaces included; no shell splits them.
    EXPECT_EQ(fakes.calls("gh")[0],
              (std::vector<std::string>{"pr", "create", "--base", "main", "--head", "feat/x", "--title",
                                        "Title with spaces", "--body", "Body with words"}));
}

TEST_F(GitHubTest, CreatePrWithoutAddressFails) {
    // Exit status 0 alone is not proof of success: without an address the call fails, and the
    // message carries the output with its surrounding spaces trimmed.
    fakes.answer("gh", "pr", "create", "  all good  \n");
    auto r = gh.create_pr(repo, "b", "main", "t", "x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(),
              "gh pr create exited 0 but returned no pull request URL. The branch was pushed, but no PR exists on "
              "GitHub. stdout: all good");
}

TEST_F(GitHubTest, ExistingPullRequestIsLookedUpByItsHeadBranch) {
    // The failed creation names an existing pull request, so the client makes a second call, pr
    // view, with the head branch as its selector.
    fakes.answer("gh", "pr", "create", "", "a pull request for branch \"feat\" into branch \"main\" already exists", 1);
    fakes.answer("gh", "pr", "view", "https://github.com/o/r/pull/3\n");
    auto r = gh.create_pr(repo, "feat", "main", "t", "b");
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->url, "https://github.com/o/r/pull/3");
    // The lookup filters its output down to the address with -q .url, and the number is left unset
    // instead of being read from it, unlike after a fresh creation.
    EXPECT_EQ(r->number, std::nullopt);
    auto calls = fakes.calls("gh");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1], (std::vector<std::string>{"pr", "view", "feat", "--json", "url,number", "-q", ".url"}));
}

TEST_F(GitHubTest, ExistingLookupFailureReportsTheCreateError) {
    // Both calls fail here. The error from creating is the one reported, because the lookup's "no
    // pull requests found" would hide why the request failed.
    fakes.answer("gh", "pr", "create", "", "already exists", 1);
    fakes.answer("gh", "pr", "view", "", "no pull requests found", 1);
    auto r = gh.create_pr(repo, "feat", "main", "t", "b");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "gh pr create failed: already exists");
}

TEST_F(GitHubTest, CreateIssueSendsTheBodyOnStdin) {
    fakes.answer("gh", "issue", "create", "https://github.com/o/r/issues/77\n");
    // The body is large and goes through standard input, so it is not bound by the limits on
    // command-line length. The recorded input must equal it byte for byte.
    std::string body(100000, 'x');
    auto r = gh.create_issue(repo, "A title", body);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->number, 77u);
    // The title is joined to its option with an equals sign, so a title starting with a dash
    // cannot be read as an option of its own.
    EXPECT_EQ(fakes.calls("gh")[0],
              (std::vector<std::string>{"issue", "create", "--title=A title", "--body-file", "-"}));
    EXPECT_EQ(fakes.file("gh.stdin"), body);
}

TEST_F(GitHubTest, PrContextDropsCommentedReviewsAndNeverFails) {
    // Of the three reviews the COMMENTED one is dropped. The empty object is kept, with "unknown"
    // as author, "UNKNOWN" as state and an empty body.
    fakes.answer("gh", "pr", "view", R"({"body":"desc","comments":[{"author":{"login":"a"},"body":"c1"},{"body":"c2"}],
      "reviews":[{"author":{"login":"r"},"state":"APPROVED","body":"ok"},{"state":"COMMENTED","body":"x"},{}]})");
    auto c = gh.pr_context(repo, 4);
    EXPECT_EQ(c.body, "desc");
    EXPECT_EQ(c.comments, (std::vector<PrComment>{{"a", "c1"}, {"unknown", "c2"}}));
    EXPECT_EQ(c.reviews, (std::vector<PrReview>{{"r", "APPROVED", "ok"}, {"unknown", "UNKNOWN", ""}}));
    // A failing gh yields an empty context, since this call returns a plain value with no error to
    // check.
    fakes.answer("gh", "pr", "view", "", "boom", 1);
    auto empty = gh.pr_context(repo, 4);
    EXPECT_FALSE(empty.body);
    EXPECT_TRUE(empty.comments.empty());
}

TEST_F(GitHubTest, ListPrsSkipsEntriesWithoutHeadBranch) {
    // The second entry has no head branch and is skipped, while the missing creation date of the
    // first only leaves that field unset.
    fakes.answer("gh", "pr", "list", R"([{"number":1,"title":"a","url":"u1","headRefName":"h1","author":{"login":"z"},
      "labels":[]},{"number":2,"title":"b","url":"u2"}])");
    auto r = gh.list_prs(repo);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].author, "z");
    EXPECT_EQ((*r)[0].created_at, std::nullopt);
}

TEST(GitHubMissing, NotInstalledTexts) {
    // With no fake registered, gh cannot be found. Creating a pull request then gives a longer
    // text with the install address, where listing gives the short one.
    ForgeFakes none({});
    GitHubForge gh;
    auto l = gh.list_prs("/");
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().to_string(), "Forge CLI not available: gh CLI is not installed");
    auto c = gh.create_pr("/", "a", "b", "t", "x");
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().text(), "gh CLI is not installed. Install it from https://cli.github.com");
}

}  // namespace
}  // namespace vorn::test
