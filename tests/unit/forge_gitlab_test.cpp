/*
 * Drives the GitLab client against a fake glab whose output, error text and exit code are read
 * from files written beforehand. A test stores an answer under the first two arguments of the call
 * it expects, runs a client method, then checks the parsed result or error and often the argument
 * list the fake recorded. A stored answer stays in force until it is overwritten, so later calls
 * in a test can still meet an earlier one. The last test swaps the answer for a hang and checks
 * that the processes really end.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <thread>
#include <iterator>

#include "forge_test_support.hpp"
#include "git_ops/forge/gitlab.hpp"

namespace vorn::test {
namespace {

// The members depend on their order: tmp must exist before repo is made inside it, and fakes puts
// glab on PATH before a test body runs the client.
class GitLabTest : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path repo = repo_with_remote(tmp / "r", "git@gitlab.example.com:g/p.git");
    ForgeFakes fakes{{"glab"}};
    GitLabForge glab;
};

TEST_F(GitLabTest, ListIssuesAndPrs) {
    // The second issue has no labels, assignees or note count, so parsing has to cope with absent
    // keys. GitLab's "opened" must come out as "open", and of the two label shapes just the plain
    // string "bug" is kept.
    fakes.answer("glab", "issue", "list", R"([
      {"iid":4,"title":"T","state":"opened","author":{"username":"ann"},"web_url":"https://gitlab.example.com/g/p/-/issues/4",
       "created_at":"c","updated_at":"u","labels":["bug",{"name":"x"}],"assignees":[{"username":"bo"}],"user_notes_count":3},
      {"iid":5,"title":"Old","state":"closed","author":{"username":"ann"},"web_url":"w","created_at":"c","updated_at":"u"}])");
    auto issues = glab.list_issues(repo);
    ASSERT_TRUE(issues.ok()) << issues.error().to_string();
    ASSERT_EQ(issues->size(), 2u);
    EXPECT_EQ((*issues)[0].state, "open");
    EXPECT_EQ((*issues)[0].comment_count, 3u);
    EXPECT_EQ((*issues)[0].labels, (std::vector<ForgeLabel>{{"bug", std::nullopt}}));
    EXPECT_EQ((*issues)[0].assignees, std::vector<std::string>{"bo"});
    EXPECT_EQ((*issues)[1].state, "closed");

    // The merged request is dropped from the result: two entries go in and one, f1, comes out.
    fakes.answer("glab", "mr", "list", R"([
      {"iid":1,"title":"a","state":"opened","web_url":"u1","source_branch":"f1","author":{"username":"z"}},
      {"iid":2,"title":"b","state":"merged","web_url":"u2","source_branch":"f2"}])");
    auto prs = glab.list_prs(repo);
    ASSERT_TRUE(prs.ok());
    ASSERT_EQ(prs->size(), 1u);
    EXPECT_EQ((*prs)[0].head_branch, "f1");
    // The two list commands take their JSON switch under different letters, -O for issues and -F
    // for merge requests, so the exact argument lists are compared.
    auto calls = fakes.calls("glab");
    EXPECT_EQ(calls[0], (std::vector<std::string>{"issue", "list", "--per-page", "100", "-O", "json"}));
    EXPECT_EQ(calls[1], (std::vector<std::string>{"mr", "list", "--per-page", "100", "-F", "json"}));
}

TEST_F(GitLabTest, StdinIsNotInherited) {
    fakes.answer("glab", "mr", "list", "[]");
    ASSERT_TRUE(glab.list_prs(repo).ok());
    // The fake records where its standard input came from. A child that shared the caller's input
    // could swallow it or wait on it.
    EXPECT_EQ(fakes.file("glab.stdin-source"), "/dev/null\n");
}

TEST_F(GitLabTest, ViewPrNumberFromTheAddressAndClassification) {
    // The answer has neither a number nor an address. The 12 must therefore come from the end of
    // the address that was asked for, and that same address is given back as url. The state
    // "locked" counts as Closed.
    fakes.answer("glab", "mr", "view", R"({"state":"locked","title":"T","source_branch":"s"})");
    auto v = glab.view_pr("https://gitlab.example.com/g/p/-/merge_requests/12");
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->number, 12u);
    EXPECT_EQ(v->state, PrState::Closed);
    EXPECT_EQ(v->head_branch, "s");
    EXPECT_EQ(v->url, "https://gitlab.example.com/g/p/-/merge_requests/12");

    // This text holds both "Not Found" and "unauthorized". The not-found reading has to win, or a
    // missing merge request would be reported as a login problem.
    fakes.answer("glab", "mr", "view", "", "404 Not Found (unauthorized?)", 1);
    auto gone = glab.view_pr("https://gitlab.example.com/g/p/-/merge_requests/12");
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().kind(), ErrorKind::BranchNotFound);
    EXPECT_EQ(gone.error().text(), "MR not found: https://gitlab.example.com/g/p/-/merge_requests/12");

    fakes.answer("glab", "mr", "view", "", "401 unauthorized", 1);
    auto auth = glab.view_pr_by_number(repo, 3);
    ASSERT_FALSE(auth.ok());
    EXPECT_EQ(auth.error().kind(), ErrorKind::ForgeNotAvailable);
    EXPECT_EQ(auth.error().text(), "glab not authenticated: 401 unauthorized");
}

// The texts as glab writes them, in any letter case.
TEST_F(GitLabTest, ErrorTextsAsGlabWritesThem) {
    // a and b select the stored answer, err becomes the fake's error output, and op is the client
    // call that should fail with kind and text.
    struct Case {
        std::string a, b, err;
        std::function<AppError(GitLabForge&)> op;
        ErrorKind kind;
        std::string text;
    };
    // Brings results of different value types down to one AppError. An unexpected success becomes
    // an error with the text "succeeded", which no row expects, so the row fails instead of
    // reading an error that is not there.
    auto fails = [](auto r) { return r.ok() ? AppError(err::GitCommandFailed("succeeded")) : r.error(); };
    // The login rows keep glab's trailing newline in the text, while the failed create has it
    // trimmed.
    const std::vector<Case> cases = {
        {"mr", "view", "ERROR: Merge Request Not Found\n",
         [&](GitLabForge& f) { return fails(f.view_pr_by_number(repo, 3)); }, ErrorKind::BranchNotFound,
         "MR !3 not found"},
        {"issue", "view", "ERROR: Issue NOT FOUND\n", [&](GitLabForge& f) { return fails(f.issue_context(repo, 9)); },
         ErrorKind::BranchNotFound, "Issue #9 not found"},
        {"mr", "list", "ERROR: 401 Unauthorized\n", [&](GitLabForge& f) { return fails(f.list_prs(repo)); },
         ErrorKind::ForgeNotAvailable, "glab not authenticated: ERROR: 401 Unauthorized\n"},
        {"issue", "list", "Authentication required: run glab auth login\n",
         [&](GitLabForge& f) { return fails(f.list_issues(repo)); }, ErrorKind::ForgeNotAvailable,
         "glab not authenticated: Authentication required: run glab auth login\n"},
        {"mr", "create", "ERROR: 401 Unauthorized\n",
         [&](GitLabForge& f) { return fails(f.create_pr(repo, "feat", "main", "t", "b")); },
         ErrorKind::ForgeNotAvailable, "glab not authenticated: ERROR: 401 Unauthorized\n"},
        {"mr", "create", "ERROR: Another open merge request ALREADY EXISTS for this source branch\n",
         [&](GitLabForge& f) { return fails(f.create_pr(repo, "feat", "main", "t", "b")); },
         ErrorKind::GitCommandFailed,
         "glab mr create failed: ERROR: Another open merge request ALREADY EXISTS for this source branch"},
    };
    // The order of rows matters. The last one makes create_pr look up the existing merge request,
    // and that lookup meets the failing "mr view" answer stored by the first row, so the create
    // error is what comes back.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        fakes.answer("glab", c.a, c.b, "", c.err, 1);
        const AppError e = c.op(glab);
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_EQ(e.text(), c.text);
    }
    // The existing merge request was looked up by its branch before the failure was given.
    auto calls = fakes.calls("glab");
    EXPECT_EQ(calls.back(), (std::vector<std::string>{"mr", "view", "feat", "-F", "json"}));
}

TEST_F(GitLabTest, CreatePrTooOldAndExistingByHeadBranch) {
    fakes.answer("glab", "mr", "create", "", "Error: unknown flag: --yes\n", 1);
    auto old = glab.create_pr(repo, "feat", "main", "t", "b");
    ASSERT_FALSE(old.ok());
    EXPECT_TRUE(old.error().text().starts_with("glab is too old: this version does not support --yes."));

    fakes.answer("glab", "mr", "create", "", "Another open merge request already exists for this source branch", 1);
    // The existing merge request is found, but its address ends in "abc" and it has no title. The
    // number falls back to 0 and the title to the one passed in.
    fakes.answer("glab", "mr", "view", R"({"web_url":"https://gitlab.example.com/g/p/-/merge_requests/abc"})");
    auto ex = glab.create_pr(repo, "feat", "main", "given", "b");
    ASSERT_TRUE(ex.ok()) << ex.error().to_string();
    EXPECT_EQ(ex->number, 0u);
    EXPECT_EQ(ex->title, "given");
    EXPECT_EQ(fakes.calls("glab").back(), (std::vector<std::string>{"mr", "view", "feat", "-F", "json"}));
}

TEST_F(GitLabTest, CreatePrCommandLineAndNoAddress) {
    // The blank first line must be skipped before the address is found; its last part gives the
    // number 8.
    fakes.answer("glab", "mr", "create", " \nhttps://gitlab.example.com/g/p/-/merge_requests/8\n");
    auto r = glab.create_pr(repo, "feat", "main", "T", "D");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->number, 8u);
    EXPECT_EQ(fakes.calls("glab")[0],
              (std::vector<std::string>{"mr", "create", "--target-branch", "main", "--source-branch", "feat", "--title",
                                        "T", "--description", "D", "--yes"}));
    // A successful exit without an address is still an error. Both streams are quoted with their
    // outer spaces trimmed, so " out " shows as "out".
    fakes.answer("glab", "mr", "create", " out ", " warn ");
    auto none = glab.create_pr(repo, "feat", "main", "T", "D");
    ASSERT_FALSE(none.ok());
    EXPECT_TRUE(none.error().text().ends_with("stdout: out\nstderr: warn")) << none.error().text();
}

TEST_F(GitLabTest, PrContextLeavesOutSystemNotes) {
    // The third note has neither author nor body and is not a system note, so it stays, as
    // "unknown" with an empty text.
    fakes.answer("glab", "mr", "view", R"({"description":"d","notes":[{"system":true,"body":"added 1 commit"},
      {"author":{"username":"u"},"body":"looks good"},{"system":false}]})");
    auto c = glab.pr_context(repo, 2);
    EXPECT_EQ(c.body, "d");
    EXPECT_EQ(c.comments, (std::vector<PrComment>{{"u", "looks good"}, {"unknown", ""}}));
    EXPECT_TRUE(c.reviews.empty());
}

// The limit ends glab and whatever it started; the answer comes without waiting on the pipes
// the grandchild still holds.
TEST_F(GitLabTest, HungGlabIsEndedWithItsGroup) {
    fakes.hang("glab", "mr", "list");
    auto r = glab.list_prs(repo);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "glab timed out after 15s — subprocess killed");
    auto pid_text = fakes.file("glab.hang-pid");
    // An absent file also reads as empty here, so this stops the test before stoi would throw on
    // it.
    ASSERT_FALSE(pid_text.empty());
    const pid_t pid = std::stoi(pid_text);
    // Killed: gone, or a zombie. A busy machine may take a moment to deliver the kill, so the
    // state is looked at until it settles (the bound only keeps a broken kill from hanging).
    const auto ended = [pid](std::string& stat) {
        if (::kill(pid, 0) != 0) return true;
        stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        return stat.empty() || stat.find(") Z") != std::string::npos;
    };
    std::string stat;
    bool done = ended(stat);
    // At most 500 waits of 20 ms, about 10 s. The last state read stays in stat for the failure
    // message.
    for (int i = 0; i < 500 && !done; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        done = ended(stat);
    }
    EXPECT_TRUE(done) << stat;
}

}  // namespace
}  // namespace vorn::test
