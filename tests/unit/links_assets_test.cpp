/*
 * Exercises the sharing of assets from a workspace into a worktree, first the glob matcher and the
 * manifest merge on plain values, then linking and removal on temporary folders. Linking takes the
 * workspace's manifest and a heuristic scan, puts links or copies into the worktree and records
 * them in a state file keyed by relative path. Removal works from that state file, so its test
 * links first, alters the record and then removes. The preference fixture is built before linking
 * because preferences are not passed as an argument.
 */
#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "unit/worktree_test_support.hpp"
#include "worktree/asset_links.hpp"

namespace vorn {
namespace {
namespace fs = std::filesystem;
using test::PrefsHome;
using test::read_file;
using test::TempDir;
using test::tree_digest;
using test::write_file;

// Compares the stored link text without resolving it, so a dangling link with the right target
// passes. The is_symlink test comes first because read_symlink throws on a path that is not a
// link.
bool is_link_to(const fs::path& p, const fs::path& target) {
    return fs::is_symlink(p) && fs::read_symlink(p) == target;
}

// A single star stays inside one path segment and may match nothing, while a double star spans
// zero or more whole segments. Matching is case-sensitive.
TEST(GlobMatch, SegmentsStarsAndDoubleStars) {
    struct Case {
        const char* pattern;
        const char* path;
        bool match;
    };
    const Case cases[] = {
        {"data/**", "data", true},
        {"data/**", "data/a/b.db", true},
        {"*.db", "a.db", true},
        {"*.db", "x/a.db", false},
        {"**/*.db", "x/y/a.db", true},
        {"**/*.db", "a.db", true},
        {"a*b*c", "a-b*c", true},
        {"a*b*c", "abxc", false},
        {"ab*ba", "aba", false},
        {"*", "", true},
        {"", "", true},
        {"", "a", false},
        {"Data", "data", false},
        {"a/*/c", "a/b/c", true},
        {"a/*/c", "a/c", false},
    };
    for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.path), c.match) << c.pattern << " vs " << c.path;
}

// Without memoising, this pattern against this path takes longer than the test's time limit.
TEST(GlobMatch, StackedDoubleStarsFromARepositoryStayCheap) {
    // Builds 60 double-star segments and a path of 12 "d" segments plus a last one. Each double
    // star can take any number of segments, so the ways to split the path among them explode
    // unless results are remembered.
    std::string pattern;
    for (int i = 0; i < 60; ++i) pattern += "**/";
    std::string path;
    for (int i = 0; i < 12; ++i) path += "d/";
    // The mismatch is the expensive direction: the last segment "z" cannot match "y", so every
    // split has to be ruled out before the answer is false.
    EXPECT_FALSE(glob_match(pattern + "z", path + "y"));
    EXPECT_TRUE(glob_match(pattern + "y", path + "y"));
    EXPECT_TRUE(glob_match("x/**/**/y", "x/y"));
    EXPECT_FALSE(glob_match("x/**/**/y", "x/y/z"));
}

// Entries are merged by path, while the two heuristic lists are replaced as a whole when the local
// one is not empty.
TEST(Manifests, LocalEntriesReplaceAndNonEmptyListsOverride) {
    auto main = parse_manifest(
        R"({"links":[{"path":"b"},{"path":"a","mode":"copy"}],"excludeHeuristic":["x"],"includeHeuristic":["i"]})");
    // The local entry uses the array form: path, mode, kind. It replaces main's copy entry for "a"
    // completely. The empty exclude list leaves main's "x" in force, whereas the include list "j"
    // takes the place of "i" and is not appended to it.
    auto local =
        parse_manifest(R"({"links":[["a","symlink","secret"]],"excludeHeuristic":[],"includeHeuristic":["j"]})");
    ASSERT_TRUE(main.ok()) << main.error();
    ASSERT_TRUE(local.ok()) << local.error();
    Manifest m = combine_manifests(*main, *local);
    ASSERT_EQ(m.links.size(), 2u);
    // "a" is expected before "b" although main lists them the other way round, so the order of the
    // result is part of the contract.
    EXPECT_EQ(m.links[0], (ManifestLink{"a", LinkMode::Symlink, ManifestKind::Secret}));
    // An entry without a mode becomes a symlink, and one without a kind keeps the kind unset.
    EXPECT_EQ(m.links[1], (ManifestLink{"b", LinkMode::Symlink, std::nullopt}));
    EXPECT_EQ(m.exclude_heuristic, std::vector<std::string>{"x"});
    EXPECT_EQ(m.include_heuristic, std::vector<std::string>{"j"});

    EXPECT_EQ(parse_manifest(R"({"links":[{"mode":"copy"}]})").error(), "missing field `path`");
    EXPECT_EQ(parse_manifest(R"({"links":[{"path":"a","kind":"public"}]})").error(), "unknown manifest kind: public");
    // Leaving out mode is fine but an explicit null is an error. Kind is optional in the data
    // itself, so null is accepted there.
    EXPECT_FALSE(parse_manifest(R"({"links":[{"path":"a","mode":null}]})").ok());
    EXPECT_TRUE(parse_manifest(R"({"links":[{"path":"a","kind":null}]})").ok());
}

// Runs without a manifest, so what gets linked comes from the heuristic alone.
TEST(ApplyAssetLinks, HeuristicScanLinksAssetsButNotSkippedDeepOrDotFolders) {
    PrefsHome home;
    TempDir ws, wt;
    write_file(ws / "data/set.csv", "1");
    // The upper-case extension shows that the scan ignores case here, unlike glob_match.
    write_file(ws / "maps/city.PMTILES", "t");
    write_file(ws / "node_modules/x.db", "x");
    write_file(ws / ".cache/y.db", "y");
    // Only the top-level data folder is linked as a whole. In this nested one the file gets its
    // own link, which makes src and src/data real folders in the worktree.
    write_file(ws / "src/data/z.db", "z");
    // Four folders down is beyond the reach of the scan, while z.db above, two folders down, is
    // still found.
    write_file(ws / "a/b/c/d/e.db", "e");
    write_file(ws / ".env", "SECRET=1");
    write_file(ws / "README.md", "r");

    apply_asset_links(ws.path(), wt.path());

    EXPECT_TRUE(is_link_to(wt / "data", ws / "data"));
    EXPECT_TRUE(is_link_to(wt / "maps/city.PMTILES", ws / "maps/city.PMTILES"));
    EXPECT_TRUE(is_link_to(wt / "src/data/z.db", ws / "src/data/z.db"));
    EXPECT_TRUE(is_link_to(wt / ".env", ws / ".env"));
    // Checking "a" rather than the file also shows that no empty parent folders were created for
    // the asset that was passed over.
    for (const char* absent : {"node_modules", ".cache", "a", "README.md"})
        EXPECT_FALSE(fs::exists(wt / absent)) << absent;
    const auto state = load_worktree_state(wt.path());
    std::vector<std::string> keys;
    for (const auto& [k, v] : state) keys.push_back(k);
    // The vector comparison is sensitive to order, so this also relies on the state iterating in
    // key order.
    EXPECT_EQ(keys, (std::vector<std::string>{".env", "data", "maps/city.PMTILES", "src/data/z.db"}));
}

// Manifest paths come from the repository, so they are checked before use, both as text and by
// where they resolve.
TEST(ApplyAssetLinks, ManifestEntriesAreCheckedAndTheirCopyModeHonoured) {
    PrefsHome home;
    TempDir ws, wt, outside;
    write_file(outside / "secret.txt", "outside");
    // A path through this link looks harmless as text, "escape/secret.txt", but resolves outside
    // the workspace. Only a check that follows links can refuse it.
    fs::create_symlink(outside.path(), ws / "escape");
    write_file(ws / "data/x", "x");
    // A plain file, although the manifest writes "models/". The trailing slash must be dropped, or
    // the link would be made under the wrong name.
    write_file(ws / "models", "weights-file");
    write_file(ws / "cfg.local", "config");
    write_file(ws / "extra/deep/file.txt", "e");
    write_file(
        ws / ".vorn/worktree-links.json",
        R"({"links":[{"path":"../x"},{"path":"C:/x"},{"path":"escape/secret.txt"},{"path":"models/"},)"
        R"({"path":"cfg.local","mode":"copy"},{"path":"data"}],"excludeHeuristic":["data"],"includeHeuristic":["extra/**"]})");

    apply_asset_links(ws.path(), wt.path());

    EXPECT_FALSE(fs::exists(wt / "escape"));
    EXPECT_TRUE(is_link_to(wt / "models", ws / "models"));
    // Uses symlink_status because is_regular_file on the path would follow a link and accept a
    // symlink to the file as a copy.
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(wt / "cfg.local")));
    EXPECT_EQ(read_file(wt / "cfg.local"), "config");
    // Excluded from the heuristic, yet named by the manifest.
    EXPECT_TRUE(is_link_to(wt / "data", ws / "data"));
    // The include pattern names extra and everything below; only the folder itself is linked.
    EXPECT_TRUE(is_link_to(wt / "extra", ws / "extra"));
    const auto state = load_worktree_state(wt.path());
    // The mode is recorded so that removal can tell a copy from a link.
    EXPECT_EQ(state.at("cfg.local").mode, LinkMode::Copy);
    // Once extra is linked, its contents are visible through it. An entry for extra/deep would
    // mean writing through that link into the workspace.
    EXPECT_EQ(state.count("extra/deep"), 0u);
    EXPECT_EQ(state.count("extra"), 1u);
}

// The main manifest has to stay in effect when the local one cannot be parsed, otherwise its
// secret marking for key.pem would be lost.
TEST(ApplyAssetLinks, SecretsFollowThePreferenceAndAMalformedLocalManifestIsSkipped) {
    PrefsHome home(R"({"shareAssetLinksIncludeSecrets": false})");
    TempDir ws, wt;
    // Not named in the manifest. The heuristic links it by default, so its absence here is due to
    // the preference.
    write_file(ws / ".env", "S=1");
    write_file(ws / "key.pem", "k");
    write_file(ws / "notes.txt", "n");
    write_file(ws / "plain.txt", "p");
    // One entry for each state of kind: secret, normal and unset. With secrets turned off the
    // unset one is still linked.
    write_file(
        ws / ".vorn/worktree-links.json",
        R"({"links":[{"path":"key.pem","kind":"secret"},{"path":"notes.txt","kind":"normal"},{"path":"plain.txt"}]})");
    write_file(ws / ".vorn/worktree-links.local.json", "{ broken");

    apply_asset_links(ws.path(), wt.path());

    // Asks symlink_status because exists on the path follows links and would report a dangling
    // link as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(wt / ".env")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(wt / "key.pem")));
    EXPECT_TRUE(is_link_to(wt / "notes.txt", ws / "notes.txt"));
    EXPECT_TRUE(is_link_to(wt / "plain.txt", ws / "plain.txt"));
}

// The other tests link without setting this preference, so the feature is on by default. An empty
// worktree also rules out leftover parent folders.
TEST(ApplyAssetLinks, NothingIsLinkedWhenTheFeatureIsOff) {
    PrefsHome home(R"({"shareAssetLinks": false})");
    TempDir ws, wt;
    write_file(ws / "data/x", "x");
    apply_asset_links(ws.path(), wt.path());
    EXPECT_TRUE(fs::is_empty(wt.path()));
}

TEST(ApplyAssetLinks, ATrackedLinkOutOfTheWorktreeNeverReceivesALink) {
    PrefsHome home;
    TempDir ws, wt, outside;
    // Linking this file means creating an entry inside the worktree's maps folder, which in this
    // test leads to the outside folder.
    write_file(ws / "maps/city.pmtiles", "t");
    // The branch tracks maps as a link that leaves the worktree.
    fs::create_symlink(outside.path(), wt / "maps");
    apply_asset_links(ws.path(), wt.path());
    EXPECT_TRUE(fs::is_empty(outside.path()));
}

// The record is treated as a claim to be checked: an entry goes only if it really lies in the
// worktree and is still of the recorded kind.
TEST(RemoveTrackedLinks, RemovesOnlyRecordedLinksAndCopiesInsideTheWorktree) {
    PrefsHome home;
    TempDir ws, wt, outside;
    write_file(ws / "data/x", "x");
    write_file(ws / "maps/a.db", "a");
    write_file(ws / "maps/b.db", "b");
    write_file(outside / "keep.txt", "keep");
    write_file(outside / "sub/f", "f");
    // Target for the forged "esc/link" entry: a real symlink, so the recorded kind agrees and only
    // the location can save it.
    fs::create_symlink(outside / "keep.txt", outside / "link");
    apply_asset_links(ws.path(), wt.path());
    ASSERT_TRUE(fs::is_symlink(wt / "maps/b.db"));
    // The user replaced a link by a real file: it stays.
    fs::remove(wt / "maps/b.db");
    write_file(wt / "maps/b.db", "mine");
    // An agent rewrote the state file to reach outside.
    fs::create_symlink(outside.path(), wt / "esc");
    fs::create_symlink(outside / "keep.txt", wt / "copy-now-link");
    // Starts from the genuine record of data, maps/a.db and maps/b.db, so true and forged entries
    // are handled in one run.
    TrackedLinks state = load_worktree_state(wt.path());
    // The forged entries try parent traversal, an absolute path, a link and a file reached through
    // esc, and esc itself. Only the last names something that lies in the worktree.
    for (const std::string& rel :
         {"../" + outside.path().filename().string() + "/keep.txt", outside.path().string() + "/keep.txt",
          std::string("esc/link"), std::string("esc/sub/f"), std::string("esc")}) {
        state[rel] = TrackedLink{rel, LinkMode::Symlink};
    }
    // Recorded as a copy but a symlink on disk, so the kinds disagree and the entry must stay.
    state["copy-now-link"] = TrackedLink{"copy-now-link", LinkMode::Copy};
    state["esc/keep.txt"] = TrackedLink{"esc/keep.txt", LinkMode::Copy};
    save_worktree_state(wt.path(), state);
    // Both digests are taken after the setup is complete, so a difference can only come from the
    // removal.
    const std::string ws_before = tree_digest(ws.path());
    const std::string outside_before = tree_digest(outside.path());

    remove_tracked_links(wt.path());

    EXPECT_EQ(tree_digest(ws.path()), ws_before);
    EXPECT_EQ(tree_digest(outside.path()), outside_before);
    EXPECT_FALSE(fs::exists(fs::symlink_status(wt / "data")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(wt / "maps/a.db")));
    EXPECT_EQ(read_file(wt / "maps/b.db"), "mine");
    // Recorded as a link: the link entry itself goes, not what it points at.
    EXPECT_FALSE(fs::exists(fs::symlink_status(wt / "esc")));
    EXPECT_TRUE(fs::is_symlink(wt / "copy-now-link"));
    // The state file goes too, even though some of its entries were refused.
    EXPECT_FALSE(fs::exists(worktree_state_path(wt.path())));
}

}  // namespace
}  // namespace vorn
