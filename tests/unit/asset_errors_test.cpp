// Missing-asset error matching against a real workspace and worktree on disk.
#include <gtest/gtest.h>

#include "support/core_fixture.hpp"
#include "support/fixtures.hpp"
#include "worktree/asset_errors.hpp"

namespace vorn::test {
namespace {

// Gives each test an empty workspace and an empty worktree side by side under one temporary root.
// tmp has to stay declared first, because the initialisers of ws and wt use it.
class AssetErrors : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path ws = tmp / "ws";
    fs::path wt = tmp / "wt";
    void SetUp() override {
        fs::create_directories(ws);
        fs::create_directories(wt);
    }
    // Mind the order: the worktree goes before the workspace, and both are plain paths, so a swap
    // would still compile.
    std::vector<MissingFileHit> match(const std::string& err) { return match_asset_errors(err, wt, ws); }
};

// Two lines in different styles name the same path, yet only one hit comes back, and it carries
// the label that belongs to the first line.
TEST_F(AssetErrors, NodeErrorFindsTheWorkspaceFileOnce) {
    write_file(ws / "data/tiles.pmtiles", "x");
    const auto hits = match(
        "Error: ENOENT: no such file or directory, open 'data/tiles.pmtiles'\n"
        "FileNotFoundError: [Errno 2] No such file or directory: 'data/tiles.pmtiles'\n");
    // Stops the test here if the count is wrong, since the next check indexes the first hit.
    ASSERT_EQ(hits.size(), 1u);
    // Comparing the dumped text also catches an extra member or a value of another type, such as 0
    // in place of false.
    EXPECT_EQ(missing_file_hit_json(hits[0]).dump(), Json({{"rel_path", "data/tiles.pmtiles"},
                                                           {"source_rel", "data/tiles.pmtiles"},
                                                           {"source_abs", (ws / "data/tiles.pmtiles").string()},
                                                           {"from_pattern", "node"},
                                                           {"is_dir", false}})
                                                         .dump());
}

// Each message must give exactly one hit under its own label. Several share the words "no such
// file or directory", so this also checks that a message is not counted again under a second
// pattern.
TEST_F(AssetErrors, EachPatternAndItsLabel) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"node", "ENOENT: no such file or directory, scandir 'assets'"},
        {"python", "FileNotFoundError: [Errno 2] No such file or directory: 'model.bin'"},
        {"rust", "Error: Os { code: 2 } (os error 2) while opening \"fixtures/a.json\""},
        {"go", "open config/app.yaml: no such file or directory"},
        {"sqlite", "Error: unable to open database file: db/dev.sqlite3"},
        {"posix", "cp: cannot stat 'notes.txt': No such file or directory"},
    };
    // The scandir message names a folder, and the is_dir check at the end relies on this path
    // being one in the workspace.
    fs::create_directories(ws / "assets");
    for (auto rel : {"model.bin", "fixtures/a.json", "config/app.yaml", "db/dev.sqlite3", "notes.txt"})
        write_file(ws / rel, "x");
    for (const auto& [label, err] : cases) {
        SCOPED_TRACE(err);
        const auto hits = match(err);
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_EQ(hits[0].from_pattern, label);
    }
    EXPECT_TRUE(match("ENOENT: no such file or directory, scandir 'assets'")[0].is_dir);
}

TEST_F(AssetErrors, PresentInBothIsNotMissingAndNotReconsidered) {
    // The file is in both trees, so neither message counts as a missing asset, although each
    // matches a different pattern.
    write_file(ws / "a.db", "x");
    write_file(wt / "a.db", "x");
    // This file is in neither tree's root, so the plain name in the message can only be resolved
    // by searching the workspace.
    write_file(ws / "elsewhere/b.db", "x");
    EXPECT_TRUE(match("ENOENT: no such file or directory, open 'a.db'\n"
                      "unable to open database file: a.db")
                    .empty());
    // Not at the named place: found by name elsewhere, the worktree is not consulted.
    const auto hits = match("unable to open database file: \"b.db\"");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].rel_path, "b.db");  // quotes captured by the pattern are dropped
    EXPECT_EQ(hits[0].source_rel, "elsewhere/b.db");
    EXPECT_EQ(hits[0].source_abs, (ws / "elsewhere/b.db").string());
}

TEST_F(AssetErrors, UnsafeAndUnresolvablePathsGiveNothing) {
    write_file(tmp / "secret.txt", "x");
    // A file of the same name in the workspace makes the next check strict: dropping the leading
    // "../" or searching by bare name would produce a hit.
    write_file(ws / "secret.txt", "x");
    EXPECT_TRUE(match("ENOENT: no such file or directory, open '../secret.txt'").empty());
    // Absolute: a missing file cannot be resolved; one outside the worktree is refused.
    EXPECT_TRUE(match("ENOENT: no such file or directory, open '" + (wt / "secret.txt").string() + "'").empty());
    // This file does exist, but beside the worktree and not in it, so it is its place that gets it
    // refused.
    EXPECT_TRUE(match("ENOENT: no such file or directory, open '" + (tmp / "secret.txt").string() + "'").empty());
    EXPECT_TRUE(match("").empty());
}

TEST_F(AssetErrors, AbsolutePathInsideTheWorktreeIsMadeRelative) {
    // The file has to be present for its absolute path to resolve, even though the message says it
    // is missing. The workspace has no data/only_here.bin, so the source is found by name in
    // another folder.
    write_file(wt / "data/only_here.bin", "x");
    write_file(ws / "elsewhere/only_here.bin", "x");
    const auto hits = match("open " + (wt / "data/only_here.bin").string() + ": no such file or directory");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].rel_path, "data/only_here.bin");
    EXPECT_EQ(hits[0].source_rel, "elsewhere/only_here.bin");
    // Through a folder link the path resolves below the workspace: not the worktree's.
    fs::create_directories(ws / "cache");
    write_file(ws / "cache/x", "x");
    // Makes wt/cache lead to ws/cache, so wt/cache/x begins with the worktree's path but really
    // lies in the workspace.
    fs::create_directory_symlink(ws / "cache", wt / "cache");
    EXPECT_TRUE(match("open " + (wt / "cache/x").string() + ": no such file or directory").empty());
}

TEST(FindByFileName, DepthSkippedFoldersAndLinks) {
    TempDir root;
    write_file(root / "a/b/c/d/e/f/deep7.txt", "x");    // seven levels: found
    write_file(root / "a/b/c/d/e/f/g/deep8.txt", "x");  // eight: not found
    write_file(root / "node_modules/pkg/hidden.txt", "x");
    write_file(root / "other/target.txt", "x");
    // Gives target.txt a second possible path, linked/target.txt, which the search must not
    // answer.
    fs::create_directory_symlink(root / "other", root / "linked");
    EXPECT_EQ(find_by_file_name(root.path(), "deep7.txt"), "a/b/c/d/e/f/deep7.txt");
    EXPECT_EQ(find_by_file_name(root.path(), "deep8.txt"), std::nullopt);
    // The file exists only under node_modules, which the search skips, so it counts as not found.
    EXPECT_EQ(find_by_file_name(root.path(), "hidden.txt"), std::nullopt);
    EXPECT_EQ(find_by_file_name(root.path(), "target.txt"), "other/target.txt");
    // A link is matched by its own name but never entered.
    EXPECT_EQ(find_by_file_name(root.path(), "linked"), "linked");
    // Names are compared with their case, so TARGET.txt does not find target.txt.
    EXPECT_EQ(find_by_file_name(root.path(), "TARGET.txt"), std::nullopt);
}

TEST(MatchAssetErrorsCommand, AnswersAnArray) {
    CoreFixture fx;
    TempDir tmp;
    write_file(tmp / "ws/logo.png", "x");
    // No file is written into the worktree, so the folder has to be made on its own.
    fs::create_directories(tmp / "wt");
    auto r = fx.call("match_asset_errors", {{"stderr", "open logo.png: no such file or directory"},
                                            {"worktreePath", (tmp / "wt").string()},
                                            {"sourcePath", (tmp / "ws").string()}});
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r->is_array());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0]["from_pattern"], "go");
    // Empty error text answers an empty array, not null and not an error, whatever folders are
    // named.
    auto empty = fx.call("match_asset_errors", {{"stderr", ""}, {"worktreePath", "/nope"}, {"sourcePath", "/nope"}});
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->dump(), "[]");
}

}  // namespace
}  // namespace vorn::test
