/*
 * Runs the gstack commands on the core's runtime against a temporary home folder and real git
 * repositories, after checking the name rules alone. A branch name is cleaned before it becomes
 * part of a file name, so feature/login finds featurelogin-reviews.jsonl under the project's
 * folder. Comparing dumped JSON pins key order as well as values.
 */
#include <gtest/gtest.h>

#include "app/dispatcher.hpp"
#include "commands/gstack.hpp"
#include "support/core_fixture.hpp"

namespace vorn {
namespace {
namespace fs = std::filesystem;
using test::must;
using test::write_file;

TEST(Gstack, NamesAndKeys) {
    // Letters, digits, underscore, dash and dot stay; the rest is dropped, not replaced, so
    // different branch names can become equal.
    EXPECT_EQ(commands::sanitize_gstack_component("feature/login: ü x_y-1.2"), "featureloginx_y-1.2");
    // A drive path is keyed as if written /c/Users/me/widget: lower-case letter, no colon, and an
    // underscore for each separator.
    EXPECT_EQ(commands::gstack_slug_cache_key("C:\\Users\\me\\widget"), "_c_Users_me_widget");
    EXPECT_EQ(commands::gstack_slug_cache_key("\\\\wsl$\\Ubuntu\\home\\me\\widget"), "__wsl$_Ubuntu_home_me_widget");
    EXPECT_EQ(commands::gstack_slug_cache_key("/home/me/widget"), "_home_me_widget");
    struct Case {
        const char* url;
        const char* slug;
    };
    // The slug is the last two path parts joined by a dash, so group is left out before sub. Host,
    // user and port play no part, and repeated .git endings all go.
    for (const Case& c : {Case{"https://github.com/acme/widget.git", "acme-widget"},
                          Case{"git@github.com:acme/widget.git", "acme-widget"}, Case{"widget", "widget"},
                          Case{"https://gitlab.com/group/sub/widget.git.git", "sub-widget"},
                          Case{"ssh://git@host:2222/acme/widget", "acme-widget"}}) {
        EXPECT_EQ(commands::gstack_slug_from_remote(c.url), c.slug) << c.url;
    }
}

class GstackCommands : public ::testing::Test {
protected:
    CommandResult call(Task<CommandResult> t) { return test::await(f_.core().runtime, std::move(t)); }
    Context& ctx() { return f_.core().ctx; }
    fs::path home() const { return f_.home().path(); }
    Json slug_of(const fs::path& ws) {
        Json a = {{"workspace", ws.string()}};
        auto r = call(commands::resolve_gstack_slug(ctx(), command_args("resolve_gstack_slug", a)));
        EXPECT_TRUE(r.ok());
        return r.value();
    }
    test::CoreFixture f_;
    test::TempDir tmp_;
};

TEST_F(GstackCommands, SlugFromCacheRemoteOrFolder) {
    const fs::path repo = test::make_repo(tmp_.path() / "repo");
    // With no origin, the upstream remote supplies the slug; once origin is added below, it wins.
    must({"git", "-C", repo.string(), "remote", "add", "upstream", "https://x.example/up/stream.git"});
    EXPECT_EQ(slug_of(repo).dump(), R"({"slug":"up-stream","branch":"main"})");
    must({"git", "-C", repo.string(), "remote", "add", "origin", "git@x.example:acme/widget.git"});
    must({"git", "-C", repo.string(), "checkout", "-q", "-b", "feature/login"});
    EXPECT_EQ(slug_of(repo).dump(), R"({"slug":"acme-widget","branch":"featurelogin"})");
    must({"git", "-C", repo.string(), "checkout", "-q", "--detach"});
    EXPECT_EQ(slug_of(repo)["branch"], "HEAD");

    // The cache file goes before the remotes. Its text is cleaned too, so the blanks and the slash
    // disappear and the result is acmewidget, not acme-widget.
    write_file(home() / ".gstack" / "slug-cache" / commands::gstack_slug_cache_key(repo.string()), "  acme/widget \n");
    EXPECT_EQ(slug_of(repo)["slug"], "acmewidget");

    const fs::path plain = tmp_.path() / "my repo (1)";
    fs::create_directories(plain);
    EXPECT_EQ(slug_of(plain).dump(), R"({"slug":"myrepo1","branch":"unknown"})");
}

TEST_F(GstackCommands, ReviewsAndTimeline) {
    const fs::path proj = home() / ".gstack" / "projects" / "acme-widget";
    // Blank lines and the line of broken JSON are skipped without failing the read.
    write_file(proj / "featurelogin-reviews.jsonl", "{\"n\":1}\n\n{broken\n  {\"n\":2}  \r\n   \n");
    const auto reviews = [&](const std::string& slug, const std::string& branch) {
        Json a = {{"slug", slug}, {"branch", branch}};
        return call(commands::read_gstack_reviews(ctx(), command_args("read_gstack_reviews", a)));
    };
    EXPECT_EQ(reviews("acme-widget", "feature/login").value().dump(), R"({"reviews":[{"n":1},{"n":2}]})");
    EXPECT_EQ(reviews("acme-widget", "other").value().dump(), R"({"reviews":[]})");
    // A slug that could lead out of its project folder gives the same empty list as a missing
    // file.
    EXPECT_EQ(reviews("..", "feature/login").value().dump(), R"({"reviews":[]})");
    EXPECT_EQ(reviews("a/b", "feature/login").value().dump(), R"({"reviews":[]})");
    EXPECT_EQ(reviews("", "x").value().dump(), R"({"reviews":[]})");
    // A directory in the file's place is a read failure and must not look like having no reviews.
    fs::create_directories(proj / "dir-reviews.jsonl");
    auto dir = reviews("acme-widget", "dir");
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error().rfind("read reviews: ", 0), 0u);

    // Cleaned, feature/x equals featurex, so both match; feature-x keeps its dash and stays apart.
    // Records without a text branch are left out.
    write_file(proj / "timeline.jsonl",
               "{\"branch\":\"feature/x\",\"e\":1}\n{\"branch\":\"feature-x\",\"e\":2}\n{\"e\":3}\n"
               "{\"branch\":5,\"e\":4}\n[1]\n{\"branch\":\"featurex\",\"e\":5}\n");
    const auto timeline = [&](const std::string& branch) {
        Json a = {{"slug", "acme-widget"}, {"branch", branch}};
        return call(commands::read_gstack_timeline(ctx(), command_args("read_gstack_timeline", a)));
    };
    EXPECT_EQ(timeline("feature/x").value().dump(),
              R"({"entries":[{"branch":"feature/x","e":1},{"branch":"featurex","e":5}]})");
    EXPECT_EQ(timeline("featurex").value(), timeline("feature/x").value());
    EXPECT_EQ(timeline("feature-x").value().dump(), R"({"entries":[{"branch":"feature-x","e":2}]})");
    // The byte 0xff cannot occur in UTF-8, so the whole read fails instead of skipping the line.
    write_file(proj / "timeline.jsonl", "\xff\n");
    EXPECT_EQ(timeline("x").error().rfind("read timeline: ", 0), 0u);
}

TEST_F(GstackCommands, InstalledWhenTheSkillFolderExists) {
    const auto installed = [&] {
        return call(commands::check_gstack_installed(ctx(), command_args("check_gstack_installed", Json::object())))
            .value();
    };
    EXPECT_EQ(installed(), Json(false));
    write_file(home() / ".claude" / "skills" / "gstack", "a file is not the skill");
    EXPECT_EQ(installed(), Json(false));
    fs::remove(home() / ".claude" / "skills" / "gstack");
    fs::create_directories(tmp_.path() / "real-skill");
    // A plain file in this place did not count, but a link leading to a folder does.
    fs::create_directory_symlink(tmp_.path() / "real-skill", home() / ".claude" / "skills" / "gstack");
    EXPECT_EQ(installed(), Json(true));
}

}  // namespace
}  // namespace vorn
