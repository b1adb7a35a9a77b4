/*
 * Checks the parts shared by the forge clients, mostly as tables of input and wanted result. The
 * text helpers, which find an address in program output, split a remote, extract its host or judge
 * a branch name, are called directly. The detection tests go through the whole path: a real
 * repository's remote, the programs on PATH and the GITEA_TOKEN variable together decide which
 * client comes back, or a null pointer for none. Since these inputs belong to the whole process,
 * the objects that set them must stay in scope while detection runs.
 */
#include <gtest/gtest.h>

#include "forge_test_support.hpp"
#include "git_ops/forge/gitea.hpp"
#include "git_ops/forge/github.hpp"
#include "git_ops/forge/gitlab.hpp"
#include "git_ops/forge/mod.hpp"

namespace vorn::test {
namespace {

TEST(FindUrlNumber, Table) {
    struct Case {
        std::string out, marker;
        std::optional<std::pair<std::string, std::uint32_t>> want;
    };
    const std::vector<Case> cases = {
        {"Creating...\nhttps://github.com/o/r/pull/42\n", "/pull/", {{"https://github.com/o/r/pull/42", 42}}},
        {"see https://github.com/o/r/pull/42\n", "/pull/", std::nullopt},
        {"https://github.com/o/r/pull/42#top", "/pull/", {{"https://github.com/o/r/pull/42#top", 42}}},
        {"https://h/o/r/pull/1\r\nhttps://h/o/r/pull/2\r\n", "/pull/", {{"https://h/o/r/pull/2", 2}}},
        {"https://h/o/r/pull/2\n\n   \n", "/pull/", {{"https://h/o/r/pull/2", 2}}},
        {"  \u00a0https://h/g/p/-/merge_requests/+7/diffs extra",
         "/-/merge_requests/",
         {{"https://h/g/p/-/merge_requests/+7/diffs", 7}}},
        {"ftp://h/o/r/pull/3", "/pull/", std::nullopt},
        {"https://h/o/r/pull/abc", "/pull/", std::nullopt},
        {"https://h/o/r/pull/4294967296", "/pull/", std::nullopt},
        {"https://h/o/r/issues/9?x=1", "/issues/", {{"https://h/o/r/issues/9?x=1", 9}}},
        {"", "/pull/", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(find_url_number(c.out, c.marker), c.want) << c.out;
}

TEST(ParseGiteaRemote, Table) {
    struct Case {
        std::string url;
        std::optional<GiteaRemote> want;
    };
    // A remote of the form user@host:path is given an https base, while an http address keeps its
    // scheme and port. The first path part is the owner and the rest is the repository, so
    // "group/sub/app" splits into "group" and "sub/app". A repeated ".git" ending is removed
    // completely, and a missing repository part gives nothing.
    const std::vector<Case> cases = {
        {"git@forge:team/app.git", GiteaRemote{"https://forge", "team", "app"}},
        {"https://forge/team/app.git", GiteaRemote{"https://forge", "team", "app"}},
        {"  http://forge:3000/team/app\n", GiteaRemote{"http://forge:3000", "team", "app"}},
        {"https://forge/group/sub/app", GiteaRemote{"https://forge", "group", "sub/app"}},
        {"git@forge:team/app.git.git", GiteaRemote{"https://forge", "team", "app"}},
        {"https://forge/team", std::nullopt},
        {"https://forge/team/", std::nullopt},
        {"https://forge", std::nullopt},
        {"ssh://git@forge/team/app", std::nullopt},  // first ":" before the first "@"
        {"forge:team/app", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_gitea_remote(c.url), c.want) << c.url;
}

TEST(SafeBranchName, RefusesWhatGitOrAProgramWouldMisread) {
    for (std::string ok : {"main", "feature/a-b", "vorn/abc_1", "release-1.2"})
        EXPECT_TRUE(is_safe_branch_name(ok)) << ok;
    // A leading dash would be read as an option, ".." as a range, "~", "^", ":" and "@{" as
    // revision syntax, and "*", "?" and "[" as patterns. The others break git's own rules for
    // reference names, such as a part that starts with a dot or ends in ".lock".
    for (std::string bad : std::vector<std::string>{"",
                                                    "HEAD",
                                                    "-x",
                                                    "--upload-pack=evil",
                                                    "a..b",
                                                    "a b",
                                                    "a~1",
                                                    "a^",
                                                    "a:b",
                                                    "a\\b",
                                                    "x.lock",
                                                    "a/.b",
                                                    ".a",
                                                    "a/",
                                                    "a//b",
                                                    "a@{1}",
                                                    std::string("a\nb"),
                                                    "a*",
                                                    "a?",
                                                    "a["})
        EXPECT_FALSE(is_safe_branch_name(bad)) << bad;
}

TEST(ForgeRecords, JsonShapes) {
    PrSummary p{7, "T", "u", "b", std::nullopt, "c", std::nullopt, {{"bug", "ff0000"}, {"x", std::nullopt}}};
    // The whole text is compared, so the order of keys counts too. An absent author is written as
    // null, but an absent label color leaves its key out.
    EXPECT_EQ(to_json(p).dump(),
              R"({"number":7,"title":"T","url":"u","head_branch":"b","author":null,"created_at":"c",)"
              R"("updated_at":null,"labels":[{"name":"bug","color":"ff0000"},{"name":"x"}]})");
    PrResult r;
    r.url = "u";
    // Setting url alone is enough for a successful result, since success is true by default; the
    // fields left unset appear as null.
    EXPECT_EQ(to_json(r).dump(), R"({"success":true,"url":"u","number":null,"title":null,"error":null})");
    IssueContext c;
    c.comments.push_back({"al", "hi"});
    EXPECT_EQ(to_json(c).dump(),
              R"({"title":null,"body":null,"labels":[],"assignees":[],"comments":[{"author":"al","body":"hi"}]})");
}

TEST(LabelsFromJson, SkipsWhatIsNotANamedObject) {
    // Two of the five entries survive. The empty color becomes no color, and the entries with no
    // name, with a number as name, or that are a bare string are skipped.
    auto j = Json::parse(R"([{"name":"a","color":""},{"name":"b","color":"00ff00"},{"color":"x"},"c",{"name":3}])");
    auto l = labels_from_json(&j);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0], (ForgeLabel{"a", std::nullopt}));
    EXPECT_EQ(l[1], (ForgeLabel{"b", "00ff00"}));
    EXPECT_TRUE(labels_from_json(nullptr).empty());
    // Here the bare strings count and the object does not, so three entries give two names.
    auto names = Json::parse(R"(["x",{"name":"y"},"z"])");
    EXPECT_EQ(label_names_from_json(&names).size(), 2u);
}

// An absent token and an empty one are different inputs: for the same remote and no programs, ""
// gives Gitea and an absent token gives no forge.
struct DetectCase {
    std::string remote;
    std::vector<std::string> programs;
    std::optional<std::string> token;
    std::optional<std::string> want;  // forge name, none for no forge
};

TEST(DetectForge, Rules) {
    const std::vector<DetectCase> cases = {
        {"https://github.com/o/r.git", {}, std::nullopt, "GitHub"},
        {"git@GitLab.example.org:g/p.git", {}, std::nullopt, "GitLab"},
        {"https://code.example.org/o/r.git", {"gh", "glab"}, std::nullopt, "GitLab"},
        {"https://code.example.org/o/r.git", {"gh"}, std::nullopt, "GitHub"},
        {"https://forge/team/app.git", {}, "tok", "Gitea"},
        {"https://forge/team/app.git", {}, "", "Gitea"},
        {"https://forge/team/app.git", {}, std::nullopt, std::nullopt},
        {"ssh://git@forge/team/app.git", {}, "tok", std::nullopt},
        // The remote's host decides: an installed gh or glab does not make a remote theirs.
        {"https://forge.example/team/app.git", {"gh"}, "tok", "Gitea"},
        {"https://forge.example/team/app.git", {"gh", "glab"}, "tok", "Gitea"},
        {"git@forge.example:team/app.git", {"glab"}, "", "Gitea"},
        // Words of a forge elsewhere in the address are no host.
        {"https://forge.example/team/github.com.git", {"gh"}, "tok", "Gitea"},
        {"https://forge.example/mirrors/gitlab.tools.git", {}, "tok", "Gitea"},
        {"https://github.com.forge.example/team/app.git", {"gh"}, "tok", "Gitea"},
        {"https://user@GitHub.com/o/r", {"glab"}, "tok", "GitHub"},
        {"git@ssh.github.com:o/r.git", {}, "tok", "GitHub"},
        {"ssh://git@gitlab.example.org:2222/g/p.git", {"gh"}, "tok", "GitLab"},
        // No token: a host the rules do not name goes to the installed program (a company's
        // own GitHub or GitLab server).
        {"https://code.example.org/o/r.git", {}, std::nullopt, std::nullopt},
    };
    Runtime rt(2, 2);
    // The folder, the fakes and the token are made anew for each row, so a program linked for one
    // row is not there for the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remote);
        TempDir tmp;
        auto repo = repo_with_remote(tmp / "r", c.remote);
        ForgeFakes fakes(c.programs);
        EnvVar token("GITEA_TOKEN", c.token);
        auto forge = await(rt, detect_forge(rt, repo));
        if (!c.want) {
            EXPECT_EQ(forge, nullptr) << c.remote;
            // The null pointer must not reach the name check below.
            continue;
        }
        ASSERT_NE(forge, nullptr) << c.remote;
        EXPECT_EQ(forge->name(), *c.want) << c.remote;
        if (*c.want == "Gitea") {
            // The name alone would not show that the remote was split correctly, so the concrete
            // client is asked for it. value() throws if a Gitea row is added whose remote cannot
            // be parsed.
            auto* g = dynamic_cast<GiteaForge*>(forge.get());
            ASSERT_NE(g, nullptr);
            EXPECT_EQ(g->remote(), parse_gitea_remote(c.remote).value());
        }
    }
    rt.shutdown();
}

TEST(RemoteHost, Table) {
    // The host comes out in lower case without user, password or port, and an IPv6 address keeps
    // its brackets. In "./rel/github.com:x" a slash comes before the colon, so it is a path and
    // has no host.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://GitHub.com/o/r.git", "github.com"},
        {"https://user:pw@forge.example:3000/o/r", "forge.example"},
        {"git@forge.example:team/app.git", "forge.example"},
        {"forge.example:team/app.git", "forge.example"},
        {"ssh://git@[::1]:22/o/r", "[::1]"},
        {"/srv/git/app.git", ""},
        {"./rel/github.com:x", ""},
        {"file:///srv/github.com/app.git", ""},
    };
    for (const auto& [url, host] : cases) EXPECT_EQ(remote_host(url), host) << url;
}

TEST(DetectForge, NoRepositoryOrNoRemoteGivesNone) {
    Runtime rt(2, 2);
    TempDir tmp;
    // With gh on PATH, a remote on an unnamed host would be taken for GitHub, so a null result
    // here comes from the missing remote and not from a missing program.
    ForgeFakes fakes({"gh"});
    EXPECT_EQ(await(rt, detect_forge(rt, tmp.path())), nullptr);
    auto repo = make_repo(tmp / "r");
    EXPECT_EQ(await(rt, detect_forge(rt, repo)), nullptr);
    rt.shutdown();
}

TEST(CliAvailable, TrueWhenTheProgramStartsWhateverItAnswers) {
    TempDir bin;
    // The exit code 3 must not matter: being able to start is the whole test. The execute
    // permission set next is needed for that.
    write_file(bin / "failing", "#!/bin/sh\nexit 3\n");
    fs::permissions(bin / "failing", fs::perms::owner_all);
    EnvVar path("PATH", bin.path().string() + ":/usr/bin:/bin");
    EXPECT_TRUE(cli_available("failing"));
    EXPECT_FALSE(cli_available("no-such-program-here"));
}

}  // namespace
}  // namespace vorn::test
