/*
 * Covers the building blocks under the link features: path checks, link and copy creation, and the
 * state file that records what was made. The path checks come in two kinds, one judging the text
 * alone and one following links on disk. Creation must refuse a destination that already has an
 * entry, even a dangling link. The state tests write raw JSON, load it, and compare what is saved
 * byte for byte.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/fixtures.hpp"
#include "worktree/links.hpp"

namespace vorn {
namespace {
namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

TEST(SafeRelPath, RefusesAbsoluteTraversalAndDrivePaths) {
    struct Case {
        const char* rel;
        bool safe;
    };
    // Backslashes count as separators and a drive prefix is refused even without a slash, as in
    // "c:". Only a whole ".." segment is traversal, so "..foo/bar" and "a/b.." pass. Empty
    // segments and "." are harmless.
    const Case cases[] = {
        {"", false},         {"/etc/passwd", false}, {"\\x", false},         {"a/../b", false},
        {"a\\..\\b", false}, {"..", false},          {"C:/x", false},        {"c:", false},
        {"a", true},         {"..foo/bar", true},    {"data/file.db", true}, {"./a//b", true},
        {"a/b..", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_safe_rel_path(c.rel), c.safe) << c.rel;
}

TEST(IsWithin, JudgesMissingPathsByTheirExistingAncestorAndFollowsLinks) {
    TempDir root, outside;
    fs::create_directories(root / "in");
    fs::create_symlink(outside.path(), root / "escape");
    // Neither "not" nor "yet" exists, so the answer comes from "in", the nearest folder that does.
    EXPECT_TRUE(is_within(root.path(), root / "in" / "not" / "yet"));
    EXPECT_TRUE(is_within(root.path(), root.path()));
    EXPECT_FALSE(is_within(root.path(), root / "escape" / "x"));
    EXPECT_FALSE(is_within(root.path(), outside / "x"));
    // A sibling whose name merely starts with the root's name is outside.
    EXPECT_FALSE(is_within(root / "in", fs::path(root.path().string() + "/inner")));
}

TEST(LinkFile, MakesALinkAndNeverWritesThroughAPlantedOne) {
    TempDir src, wt, outside;
    write_file(src / "a.db", "payload");
    // The returned mode tells the caller what was really made, which is what gets recorded.
    auto mode = link_file(src / "a.db", wt / "a.db");
    ASSERT_TRUE(mode.ok());
    EXPECT_EQ(*mode, LinkMode::Symlink);
    EXPECT_EQ(fs::read_symlink(wt / "a.db"), src / "a.db");

    // A dangling link at the destination is not "absent".
    fs::create_symlink(outside / "victim", wt / "b.db");
    // Following the dangling link would create the victim file outside. The call has to fail
    // because the name itself is taken.
    auto second = link_file(src / "a.db", wt / "b.db");
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), std::errc::file_exists);
    EXPECT_FALSE(fs::exists(outside / "victim"));

    const auto copy_err = copy_file_exclusive(src / "a.db", wt / "b.db");
    EXPECT_TRUE(copy_err);
    EXPECT_FALSE(fs::exists(outside / "victim"));
    // The function returns an error code, so false means that the copy succeeded.
    ASSERT_FALSE(copy_file_exclusive(src / "a.db", wt / "c.db"));
    EXPECT_EQ(read_file(wt / "c.db"), "payload");
    EXPECT_FALSE(fs::is_symlink(wt / "c.db"));
}

// Opening a FIFO for reading blocks until something opens it for writing, so without the refusal
// this test would hang.
TEST(LinkFile, CopyingAFifoIsRefusedInsteadOfWaitingForAWriter) {
    TempDir src, wt;
    ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(copy_file_exclusive(src / "pipe", wt / "pipe"), std::errc::invalid_argument);
    EXPECT_FALSE(entry_exists(wt / "pipe"));
}

// Records come as a pair or as an object. Unknown object fields are accepted on loading.
TEST(WorktreeState, ReadsBothRecordFormsAndWritesTheFixedLayout) {
    TempDir wt;
    write_file(worktree_state_path(wt.path()),
               R"({"tracked":[["x\\y","copy"],{"rel_path":"b","mode":"symlink","extra":1}]})");
    auto loaded = load_worktree_state(wt.path());
    ASSERT_EQ(loaded.size(), 2u);
    // The JSON text decodes to x\y. The key is normalised to forward slashes, while rel_path keeps
    // its original spelling.
    EXPECT_EQ(loaded.at("x/y"), (TrackedLink{"x\\y", LinkMode::Copy}));
    EXPECT_EQ(loaded.at("b"), (TrackedLink{"b", LinkMode::Symlink}));

    // Saving turns the pair form into an object, drops the unknown field, adds the version, and
    // orders the records by key, so "b" comes before "x/y".
    save_worktree_state(wt.path(), loaded);
    EXPECT_EQ(read_file(worktree_state_path(wt.path())),
              "{\n  \"version\": 1,\n  \"tracked\": [\n    {\n      \"rel_path\": \"b\",\n      \"mode\": "
              "\"symlink\"\n    },\n"
              "    {\n      \"rel_path\": \"x\\\\y\",\n      \"mode\": \"copy\"\n    }\n  ]\n}");
    auto paths = tracked_symlink_paths(wt.path());
    ASSERT_TRUE(paths.ok());
    // The entry in copy mode is left out.
    EXPECT_EQ(*paths, std::vector<std::string>{"b"});

    // Saving an empty set still writes a file with an empty list.
    save_worktree_state(wt.path(), {});
    EXPECT_EQ(read_file(worktree_state_path(wt.path())), "{\n  \"version\": 1,\n  \"tracked\": []\n}");
}

TEST(WorktreeState, MalformedFilesLoadEmptyButListingReportsTheError) {
    TempDir wt;
    // The flag says whether listing reports an error. Loading gives an empty result in each case,
    // but listing fails only when the text is not JSON at all; a bad, repeated or missing mode
    // does not make it fail.
    const std::pair<const char*, bool> cases[] = {
        {"not json", true},
        {R"({"tracked":[{"rel_path":"a","mode":"hardlink"}]})", false},
        {R"({"tracked":[{"rel_path":"a","mode":"copy","mode":"copy"}]})", false},
        {R"({"tracked":[{"rel_path":"a"}]})", false},
    };
    for (const auto& [text, listing_fails] : cases) {
        write_file(worktree_state_path(wt.path()), text);
        EXPECT_TRUE(load_worktree_state(wt.path()).empty()) << text;
        EXPECT_EQ(!tracked_symlink_paths(wt.path()).ok(), listing_fails) << text;
    }
    EXPECT_EQ(parse_link_mode("junction").error(), "unknown LinkMode: junction");
}

TEST(WorktreeState, IsNotWrittenThroughADotVornLinkOutOfTheWorktree) {
    TempDir wt, outside;
    // With the folder itself being a link, creating the state file by its plain path would put it
    // into the outside folder.
    fs::create_symlink(outside.path(), wt / ".vorn");
    TrackedLinks links;
    links["a"] = TrackedLink{"a", LinkMode::Symlink};
    save_worktree_state(wt.path(), links);
    EXPECT_TRUE(fs::is_empty(outside.path()));
}

}  // namespace
}  // namespace vorn
