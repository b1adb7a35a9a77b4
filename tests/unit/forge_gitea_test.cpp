/*
 * Runs the Gitea forge client against an in-process fake server and compares parsed results, error
 * kinds and exact error texts. A test registers answers by method and target, calls the client,
 * then may read back the requests the server recorded, including the command lines of the curl
 * children seen meanwhile. Other tests need no server: they check token escaping and path encoding
 * directly, remotes refused before any request, and a port where nothing listens.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "forge_test_support.hpp"
#include "gitea_test_server.hpp"
#include "git_ops/forge/gitea.hpp"

namespace vorn::test {
namespace {

// The quote and the backslash make the token need escaping in curl's config syntax, so a header
// that arrives intact proves the escaping round-trips.
const std::string kToken = "s3cr\"et\\tok";

// Member order matters: the server must exist before the forge is built, because the forge's
// remote takes its base address from it. The path in root must match the team and app names given
// to that remote, or the registered routes would not be hit.
class GiteaTest : public ::testing::Test {
protected:
    FakeGitea server;
    EnvVar token{"GITEA_TOKEN", kToken};
    GiteaForge forge{GiteaRemote{server.base(), "team", "app"}};
    TempDir tmp;
    std::string root = "/api/v1/repos/team/app";

    // The token reached the server as the header, and never any process's command line.
    void expect_token_only_in_header() {
        auto reqs = server.requests();
        // Without a recorded request the loop below would check nothing and still pass.
        ASSERT_FALSE(reqs.empty());
        for (const auto& r : reqs) {
            EXPECT_NE(r.headers.find("Authorization: token " + kToken), std::string::npos) << r.headers;
            ASSERT_FALSE(r.curl_cmdlines.empty()) << "no curl child seen during " << r.target;
            for (const auto& cmd : r.curl_cmdlines) {
                // Only the part before the quote is searched for, since it reads the same whether
                // the token is raw or escaped.
                EXPECT_EQ(cmd.find("s3cr"), std::string::npos) << cmd;
                EXPECT_NE(cmd.find("--globoff"), std::string::npos);
                // Arguments in a recorded command line are separated by NUL bytes. The explicit
                // length 13 (7 for the option, 1 for the NUL, 5 for the value) keeps the literal
                // from ending at the NUL, so this matches an option and its value as neighbouring
                // arguments.
                EXPECT_NE(cmd.find(std::string("--proto\0=http", 13)), std::string::npos);
            }
        }
    }
};

TEST_F(GiteaTest, ListIssuesSkipsPullRequestsAndKeepsTheTokenOffCommandLines) {
    // The first entry has a null pull_request and must stay; the second has an object there and
    // must be dropped, even though the query already asks for issues only.
    server.route("GET " + root + "/issues?state=open&type=issues&limit=100&sort=newest", 200, R"([
      {"number":1,"title":"Bug","state":"open","html_url":"h1","user":{"login":"ann"},"created_at":"c","updated_at":"u",
       "comments":4,"labels":[{"name":"l","color":"e11d21"}],"assignees":[{"login":"bo"}],"pull_request":null},
      {"number":2,"title":"PR","state":"open","html_url":"h2","user":{"login":"ann"},"created_at":"c","updated_at":"u",
       "pull_request":{"merged":false}}])");
    auto r = forge.list_issues(tmp.path());
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].comment_count, 4u);
    EXPECT_EQ((*r)[0].assignees, std::vector<std::string>{"bo"});
    EXPECT_EQ((*r)[0].state_reason, std::nullopt);
    expect_token_only_in_header();
}

TEST_F(GiteaTest, StatusHandling) {
    server.route("GET " + root + "/issues?state=open&type=issues&limit=100&sort=newest", 401, R"({"message":"bad"})");
    auto auth = forge.list_issues(tmp.path());
    ASSERT_FALSE(auth.ok());
    EXPECT_EQ(auth.error().to_string(), "Forge CLI not available: Gitea auth failed (HTTP 401): check GITEA_TOKEN");

    // A server error is reported with the operation's name, the status and the raw body, which
    // need not be JSON.
    server.route("GET " + root + "/pulls?state=open&limit=100", 500, "oops");
    auto list = forge.list_prs(tmp.path());
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error().text(), "Gitea PR list failed (HTTP 500): oops");

    // Creating a pull request with a refused token is a sign-in problem, as every other request's.
    server.route("POST " + root + "/pulls", 401, R"({"message":"token is required"})");
    auto create = forge.create_pr(tmp.path(), "feat", "main", "T", "B");
    ASSERT_FALSE(create.ok());
    EXPECT_EQ(create.error().to_string(), "Forge CLI not available: Gitea auth failed (HTTP 401): check GITEA_TOKEN");
    // This replaces the 401 answer registered for the same route above, so the same call now takes
    // the general failure path.
    server.route("POST " + root + "/pulls", 500, "oops");
    auto broken = forge.create_pr(tmp.path(), "feat", "main", "T", "B");
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().text(), "Gitea PR creation failed (HTTP 500): oops");

    // Neither pull request 77 nor issue 99 below has a route, so both calls exercise the not-found
    // path.
    auto missing = forge.view_pr(server.base() + "/team/app/pulls/77");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), ErrorKind::BranchNotFound);

    auto issue = forge.issue_context(tmp.path(), 99);
    ASSERT_FALSE(issue.ok());
    EXPECT_EQ(issue.error().text(), "Issue #99 not found");
}

// The HTTP status is read before the body: a refused token says so, whatever the body.
TEST_F(GiteaTest, StatusesBeforeBodies) {
    struct Case {
        int status;
        std::string body;
        ErrorKind kind;
        std::string text;
    };
    // The last row is a success status whose body lacks an issue number; it counts as a missing
    // issue, just like the 404. The 401 and 403 rows also carry JSON without a number, yet must
    // report the sign-in problem.
    const std::vector<Case> cases = {
        {401, R"({"message":"token is required"})", ErrorKind::ForgeNotAvailable,
         "Gitea auth failed (HTTP 401): check GITEA_TOKEN"},
        {403, R"({"message":"forbidden"})", ErrorKind::ForgeNotAvailable,
         "Gitea auth failed (HTTP 403): check GITEA_TOKEN"},
        {404, R"({"message":"The target couldn't be found."})", ErrorKind::BranchNotFound, "Issue #9 not found"},
        {500, "oops", ErrorKind::GitCommandFailed, "Gitea issue view failed (HTTP 500): oops"},
        {200, R"({"message":"no number here"})", ErrorKind::BranchNotFound, "Issue #9 not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        server.route("GET " + root + "/issues/9", c.status, c.body);
        auto r = forge.issue_context(tmp.path(), 9);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(r.error().text(), c.text);
    }
    // The server's words for an existing pull request, in its own letter case, lead to the lookup.
    server.route("POST " + root + "/pulls", 422, R"({"message":"Pull Request Already Exists [id: 4]"})");
    // The refused creation carries no usable pull request, so the result comes from a second
    // request that lists open ones for the head branch.
    server.route("GET " + root + "/pulls?state=open&head=feat", 200,
                 R"([{"number":4,"html_url":"h4","head":{"ref":"feat"}}])");
    auto existing = forge.create_pr(tmp.path(), "feat", "main", "T", "B");
    ASSERT_TRUE(existing.ok()) << existing.error().to_string();
    EXPECT_EQ(existing->number, 4u);
}

TEST_F(GiteaTest, ViewPrAsksOurOwnRootWhateverTheAddressHost) {
    server.route("GET " + root + "/pulls/5", 200,
                 R"({"number":5,"state":"closed","merged":true,"title":"T","html_url":"h","head":{"ref":"feat"}})");
    // Only the number is taken from the address. Host, owner and repository differ from the remote
    // here, yet the request must reach the route under root. The reply says closed and merged at
    // once, and merged wins.
    auto v = forge.view_pr("https://elsewhere.example/x/y/pulls/5");
    ASSERT_TRUE(v.ok()) << v.error().to_string();
    EXPECT_EQ(v->state, PrState::Merged);
    EXPECT_EQ(v->head_branch, "feat");
    EXPECT_EQ(v->url, "h");
    auto bad = forge.view_pr("https://h/team/app/pulls/abc");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text(), "Cannot parse PR number from Gitea URL: https://h/team/app/pulls/abc");
    // Still the one request from the first call: an address without a number fails before anything
    // is sent.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(GiteaTest, CreatePrPostsSortedJsonAndLooksUpAnExistingOneByItsHead) {
    server.route("POST " + root + "/pulls", 409, R"({"message":"pull request already exists"})");
    // In the query the space becomes %20 while the slash stays. The reply lists a pull request for
    // another branch first, so taking the first entry would give 3; matching the head ref gives 4.
    server.route(
        "GET " + root + "/pulls?state=open&head=feat/a%20b", 200,
        R"([{"number":3,"html_url":"h3","head":{"ref":"other"}},{"number":4,"html_url":"h4","head":{"ref":"feat/a b"}}])");
    auto r = forge.create_pr(tmp.path(), "feat/a b", "main", "T", "B");
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->number, 4u);
    EXPECT_EQ(r->url, "h4");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // The keys come out in alphabetical order, which makes an exact comparison of the body
    // possible.
    EXPECT_EQ(reqs[0].body, R"({"base":"main","body":"B","head":"feat/a b","title":"T"})");
    EXPECT_NE(reqs[0].headers.find("Content-Type: application/json"), std::string::npos);
    expect_token_only_in_header();

    // With no entry for the wanted branch, the call must fail rather than return number 3.
    server.route("GET " + root + "/pulls?state=open&head=feat/a%20b", 200, R"([{"number":3,"head":{"ref":"other"}}])");
    auto wrong = forge.create_pr(tmp.path(), "feat/a b", "main", "T", "B");
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().text(), "A pull request already exists for this branch but could not be retrieved.");
}

TEST_F(GiteaTest, ContextsReadCommentAuthors) {
    server.route("GET " + root + "/issues/7", 200,
                 R"({"number":7,"title":"","body":"b","labels":[{"name":"x"}],"assignees":[{"login":"a"}]})");
    // The author is read from login, then username, then falls back to "unknown"; a missing body
    // becomes an empty string. The three entries take one step each.
    server.route("GET " + root + "/issues/7/comments", 200,
                 R"([{"user":{"login":"l"},"body":"one"},{"user":{"username":"u"}},{}])");
    auto c = forge.issue_context(tmp.path(), 7);
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    // An empty title is read as no title.
    EXPECT_EQ(c->title, std::nullopt);
    EXPECT_EQ(c->body, "b");
    EXPECT_EQ(c->comments, (std::vector<PrComment>{{"l", "one"}, {"u", ""}, {"unknown", ""}}));
    server.route("GET " + root + "/pulls/7", 200, R"({"body":"pr body"})");
    // No comments route exists under pulls/7, so the three comments come from the issue route
    // registered above: a pull request shares its comments address with the issue of the same
    // number.
    auto p = forge.pr_context(tmp.path(), 7);
    EXPECT_EQ(p.body, "pr body");
    EXPECT_EQ(p.comments.size(), 3u);
}

TEST(GiteaToken, ConfigLineEscapesAndRefusesControlCharacters) {
    // Traced: a"b\c becomes a\"b\\c inside the quoted value, and the line ends with a newline.
    EXPECT_EQ(gitea_auth_config("a\"b\\c"), "header = \"Authorization: token a\\\"b\\\\c\"\n");
    // A newline would end the header line and let the rest of the token be read as a further curl
    // option, so the whole token is refused. The explicit length in the next check keeps its NUL
    // byte in the string.
    EXPECT_EQ(gitea_auth_config("abc\nheader = \"X: y\""), std::nullopt);
    EXPECT_EQ(gitea_auth_config(std::string("a\0b", 3)), std::nullopt);
    EXPECT_EQ(encode_path_segments("sub/my app"), "sub/my%20app");
    // One parent-directory segment rejects the whole path, while ? and # are encoded so that they
    // stay part of the path and do not start a query or fragment.
    EXPECT_EQ(encode_path_segments("a/../b"), std::nullopt);
    EXPECT_EQ(encode_path_segments("a?x#"), "a%3Fx%23");
}

TEST(GiteaToken, WithoutTokenAndUnsafeTargets) {
    TempDir tmp;
    {
        EnvVar none("GITEA_TOKEN", std::nullopt);
        GiteaForge f(GiteaRemote{"https://forge", "team", "app"});
        // Creating a pull request gives the longer text with setup advice; listing gives the short
        // one, and the context call yields an empty body instead of an error.
        auto c = f.create_pr(tmp.path(), "a", "b", "t", "x");
        ASSERT_FALSE(c.ok());
        EXPECT_EQ(c.error().text(),
                  "GITEA_TOKEN environment variable is not set. Create a token at your Gitea instance under Settings "
                  "\u2192 Applications.");
        auto l = f.list_prs(tmp.path());
        ASSERT_FALSE(l.ok());
        EXPECT_EQ(l.error().text(), "GITEA_TOKEN environment variable is not set");
        EXPECT_FALSE(f.pr_context(tmp.path(), 1).body);
    }
    // Refused before curl runs: PATH without curl would otherwise give "Failed to run curl".
    EnvVar path("PATH", tmp.path().string());
    EnvVar token("GITEA_TOKEN", "tok");
    struct Case {
        GiteaRemote remote;
        std::string fragment;
    };
    for (const auto& c : std::vector<Case>{
             {{"http://forge.example", "team", "app"}, "plain http"},
             {{"https://user:pw@forge.example", "team", "app"}, "credentials"},
             {{"https://forge.example", "..", "app"}, "Invalid Gitea repository path"},
             {{"https://forge.example/evil?", "team", "app"}, "Invalid Gitea host"},
         }) {
        GiteaForge f(c.remote);
        auto r = f.list_issues(tmp.path());
        ASSERT_FALSE(r.ok()) << c.fragment;
        EXPECT_NE(r.error().text().find(c.fragment), std::string::npos) << r.error().text();
    }
    // Declared after the valid token, so this value is the one in force for the last call.
    EnvVar bad("GITEA_TOKEN", "tok\r\nheader = \"X-Evil: 1\"");
    GiteaForge f(GiteaRemote{"https://forge.example", "team", "app"});
    auto r = f.list_issues(tmp.path());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "GITEA_TOKEN contains control characters");
}

TEST(GiteaCurl, ConnectionFailureTexts) {
    // A port nobody listens on: bind one, note it, close it.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one; getsockname then reads back which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    EnvVar token("GITEA_TOKEN", "tok");
    TempDir tmp;
    // Plain http is accepted for this loopback address, whereas the test above has it refused for
    // forge.example.
    GiteaForge f(GiteaRemote{"http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "team", "app"});
    auto l = f.list_prs(tmp.path());
    ASSERT_FALSE(l.ok());
    // Exit code 7 is curl's code for a failed connection. Listing reports the exit code, while
    // viewing below reports status 0, as no HTTP response came.
    EXPECT_TRUE(l.error().text().starts_with("curl failed (exit code: 7): ")) << l.error().text();
    auto v = f.view_pr("http://x/team/app/pulls/3");
    ASSERT_FALSE(v.ok());
    EXPECT_TRUE(v.error().text().starts_with("Gitea PR view failed (HTTP 0): ")) << v.error().text();
}

}  // namespace
}  // namespace vorn::test
