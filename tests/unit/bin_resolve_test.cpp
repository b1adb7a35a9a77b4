/*
 * Builds small folder trees in a temporary directory, points PATH at them and checks which file
 * the lookup answers with. A bare name is searched along PATH, while a name with a slash is taken
 * as a path of its own. Environment and working folder are process-wide, so each test holds its
 * changes in local objects.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/bin_resolve.hpp"
#include "support/fixtures.hpp"

namespace vorn {
namespace {
namespace fs = std::filesystem;

// Sets the mode with chmod after writing, so the process's umask has no influence on whether the
// file counts as executable.
void make_file(const fs::path& p, bool exec) {
    fs::create_directories(p.parent_path());
    test::write_file(p, "#!/bin/sh\n");
    ::chmod(p.c_str(), exec ? 0755 : 0644);
}

TEST(ResolveExecutable, SearchesPathInOrderForExecutableRegularFiles) {
    test::TempDir t;
    make_file(t / "a/tool", false);        // not executable: skipped
    fs::create_directories(t / "b/tool");  // a folder: skipped
    make_file(t / "c/tool", true);
    make_file(t / "d/tool", true);  // later folder: not consulted
    // The list also holds an empty entry between the two colons and a trailing slash on the third
    // folder; the expected answer has a single slash before the name.
    test::EnvVar path(
        "PATH", (t / "a").string() + ":" + (t / "b").string() + "::" + (t / "c").string() + "/:" + (t / "d").string());
    EXPECT_EQ(resolve_executable("tool"), (t / "c/tool").string());
    EXPECT_EQ(resolve_executable("missing"), std::nullopt);
}

TEST(ResolveExecutable, EmptyEntryIsNotTheCurrentFolder) {
    test::TempDir t;
    make_file(t / "tool", true);
    test::WorkingFolder cwd(t.path());
    test::EnvVar path("PATH", ":" + (t / "nothing").string() + ":");
    EXPECT_EQ(resolve_executable("tool"), std::nullopt);
}

TEST(ResolveExecutable, OnlyAbsoluteEntriesAreSearchedAndTheAnswerIsAbsolute) {
    test::TempDir t;
    make_file(t / "relbin/tool", true);
    make_file(t / "abs/tool", true);
    const test::WorkingFolder cwd(t.path());
    struct Case {
        std::string path;
        std::optional<std::string> found;
    };
    // Relative entries are passed over even though relbin/tool exists under the working folder, so
    // the first two rows fall through to the absolute entry.
    const Case cases[] = {
        {"relbin:" + (t / "abs").string(), (t / "abs/tool").string()},
        {"./relbin:" + (t / "abs").string(), (t / "abs/tool").string()},
        {"relbin", std::nullopt},
        {"relbin/", std::nullopt},
        {".", std::nullopt},
        {"::relbin:", std::nullopt},
    };
    for (const auto& c : cases) {
        test::EnvVar path("PATH", c.path);
        EXPECT_EQ(resolve_executable("tool"), c.found) << c.path;
    }
    // A relative explicit path is anchored to this program's folder, where it was found.
    const auto explicit_rel = resolve_executable("relbin/tool");
    ASSERT_TRUE(explicit_rel);
    // The expected value uses current_path() because the system may spell the working folder
    // differently from t.path(), for example when a link leads to it.
    EXPECT_EQ(*explicit_rel, (fs::current_path() / "relbin/tool").string());
}

TEST(ResolveExecutable, ExplicitPaths) {
    test::TempDir t;
    make_file(t / "bin/tool", true);
    make_file(t / "elsewhere/tool", true);
    test::EnvVar path("PATH", (t / "elsewhere").string());
    EXPECT_EQ(resolve_executable((t / "bin/tool").string()), (t / "bin/tool").string());
    // A missing explicit path is not looked up on PATH, even if that name exists there.
    EXPECT_EQ(resolve_executable((t / "bin/nope/tool").string()), std::nullopt);
    EXPECT_EQ(resolve_executable((t / "bin").string()), std::nullopt);
}

TEST(ResolveExecutable, UnsetPathFindsNothing) {
    test::EnvVar path("PATH", std::nullopt);
    // Some system calls fall back to a default search list when PATH is unset; sh would be found
    // that way, so an empty answer rules it out.
    EXPECT_EQ(resolve_executable("sh"), std::nullopt);
}

}  // namespace
}  // namespace vorn
