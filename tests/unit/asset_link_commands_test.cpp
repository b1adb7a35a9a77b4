// Linking one more workspace path into a worktree, listing the linked paths and turning a
// linked file into a private copy, through the dispatcher.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "support/core_fixture.hpp"
#include "worktree/asset_install.hpp"
#include "worktree/links.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// Looks at the path itself without following it, so a link to a file is told apart from the file.
// A missing path gives false and does not throw.
bool is_link(const fs::path& p) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(p, ec));
}

// Builds a workspace with a folder and a database file in it, next to an empty worktree, and sends
// every command through one core.
class AssetLinkCommands : public ::testing::Test {
protected:
    AssetLinkCommands() {
        fs::create_directories(ws() / "data" / "tiles");
        test::write_file(ws() / "data" / "tiles" / "a.pmtiles", "tiles");
        test::write_file(ws() / "data" / "app.db", "database");
        fs::create_directories(wt());
    }
    fs::path ws() const { return root_.path() / "ws"; }
    fs::path wt() const { return root_.path() / "wt"; }

    // Links rel from the workspace to the same relative place in the worktree. The caller checks
    // the result, so refusals can be tested with it too.
    CommandResult install(const std::string& rel, bool is_dir) {
        return f_.call(
            "install_asset_link",
            Json{
                {"worktreePath", wt().string()}, {"sourcePath", ws().string()}, {"sourceRel", rel}, {"isDir", is_dir}});
    }
    // Reads the record kept in the workspace, which is separate from the worktree's own state
    // file. It needs a present and well-formed file, so call it only after an install that wrote
    // one.
    Json manifest() { return Json::parse(test::read_file(ws() / ".vorn" / "worktree-links.local.json")); }

    // Declared before f_, so the core is destroyed first and the folder object outlives it.
    test::TempDir root_;
    test::CoreFixture f_;
};

// One install leaves three traces that must agree: the link in the worktree, an entry in the
// worktree's state, and an entry in the workspace's local manifest.
TEST_F(AssetLinkCommands, InstallLinksRecordsAndRemembersTheFile) {
    auto r = install("data/app.db", false);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, Json("symlink"));
    ASSERT_TRUE(is_link(wt() / "data" / "app.db"));
    // The link holds the full workspace path, not one relative to its own folder.
    EXPECT_EQ(fs::read_symlink(wt() / "data" / "app.db"), ws() / "data" / "app.db");
    const TrackedLinks state = load_worktree_state(wt());
    ASSERT_EQ(state.size(), 1u);
    EXPECT_EQ(state.at("data/app.db"), (TrackedLink{"data/app.db", LinkMode::Symlink}));
    // The whole text is compared, which fixes the indentation, the member order with version
    // first, the empty lists being written out, and the absence of a final newline.
    EXPECT_EQ(
        test::read_file(ws() / ".vorn" / "worktree-links.local.json"),
        "{\n  \"version\": 1,\n  \"links\": [\n    {\n      \"path\": \"data/app.db\",\n      \"mode\": \"symlink\"\n"
        "    }\n  ],\n  \"excludeHeuristic\": [],\n  \"includeHeuristic\": []\n}");
}

// Installs side by side, as the page sends them for several missing files at once: every
// link is made, recorded in the worktree's state and remembered in the local manifest, and
// a write through any of them is watched. Folder and file links, in both orders.
TEST_F(AssetLinkCommands, SimultaneousInstallsEachKeepTheirRecord) {
    constexpr int kLinks = 8;
    for (bool dirs : {false, true}) {
        SCOPED_TRACE(dirs ? "folders" : "files");
        // Each round gets new folders, so the folder round starts with no records from the file
        // round. The local ws and wt hide the fixture's functions of the same names.
        test::TempDir root;
        const fs::path ws = root.path() / "ws", wt = root.path() / "wt";
        std::vector<std::string> rels;
        for (int i = 0; i < kLinks; ++i) {
            const std::string rel = "assets/a" + std::to_string(i) + (dirs ? "" : ".bin");
            if (dirs) {
                fs::create_directories(ws / rel);
                test::write_file(ws / rel / "x.bin", "x");
            } else {
                test::write_file(ws / rel, "x");
            }
            rels.push_back(rel);
        }
        fs::create_directories(wt);
        std::vector<std::thread> threads;
        // The slots exist before any thread starts and each thread fills only its own, so the
        // vector needs no lock. An empty slot means that the thread left no answer.
        std::vector<std::optional<CommandResult>> results(kLinks);
        for (int i = 0; i < kLinks; ++i) {
            // The index is captured by value because the loop goes on changing it while the
            // threads run. The rest is captured by reference and stays alive until the joins
            // below.
            threads.emplace_back([&, i] {
                results[static_cast<std::size_t>(i)] =
                    f_.call("install_asset_link", Json{{"worktreePath", wt.string()},
                                                       {"sourcePath", ws.string()},
                                                       {"sourceRel", rels[static_cast<std::size_t>(i)]},
                                                       {"isDir", dirs}});
            });
        }
        for (auto& t : threads) t.join();
        for (const auto& r : results) ASSERT_TRUE(r && r->ok()) << (r ? r->error() : "no answer");

        // Eight records must be there. If two installs read the same old state, the later write
        // would drop the earlier one's record and the count would fall short.
        const TrackedLinks state = load_worktree_state(wt);
        EXPECT_EQ(state.size(), static_cast<std::size_t>(kLinks));
        auto symlinks = tracked_symlink_paths(wt);
        ASSERT_TRUE(symlinks.ok());
        std::vector<std::string> listed = *symlinks;
        // Installs finish in no fixed order, so the listing is sorted before comparing. rels needs
        // no sorting while the index has one digit; with eleven links a10 would sort before a2,
        // and rels would have to be sorted as well.
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(listed, rels);
        // The manifest is a second shared file that all the installs update, so it is checked for
        // lost entries separately from the state.
        const Json local = Json::parse(test::read_file(ws / ".vorn" / "worktree-links.local.json"));
        std::vector<std::string> remembered;
        for (const auto& l : local["links"]) remembered.push_back(l["path"]);
        std::sort(remembered.begin(), remembered.end());
        EXPECT_EQ(remembered, rels);
        for (const auto& rel : rels) EXPECT_TRUE(is_link(wt / rel)) << rel;
    }
}

TEST_F(AssetLinkCommands, FolderFlagAlwaysMakesAFolderLink) {
    auto dir = install("data/tiles", true);
    ASSERT_TRUE(dir.ok()) << dir.error();
    EXPECT_EQ(*dir, Json("symlink"));
    EXPECT_TRUE(is_link(wt() / "data" / "tiles"));
    // The caller's flag decides, even for a file.
    auto file = install("data/app.db", true);
    ASSERT_TRUE(file.ok()) << file.error();
    EXPECT_EQ(*file, Json("symlink"));
    EXPECT_TRUE(is_link(wt() / "data" / "app.db"));
}

TEST_F(AssetLinkCommands, KnownManifestPathIsNotAddedTwice) {
    fs::create_directories(ws() / ".vorn");
    // The entry is an older one: version 0, a trailing slash on the path and an additional kind
    // member.
    test::write_file(ws() / ".vorn" / "worktree-links.local.json",
                     R"({"version":0,"links":[{"path":"data/tiles/","mode":"symlink","kind":"normal"}],)"
                     R"("excludeHeuristic":["x/**"]})");
    // Installs data/tiles without the slash, which has to be recognised as the recorded
    // data/tiles/.
    ASSERT_TRUE(install("data/tiles", true).ok());
    const Json m = manifest();
    // The file is rewritten with version 1, but the existing entry keeps its slash and its kind,
    // and the exclusion list is kept.
    EXPECT_EQ(m["version"], 1);
    ASSERT_EQ(m["links"].size(), 1u);
    EXPECT_EQ(m["links"][0]["path"], "data/tiles/");
    EXPECT_EQ(m["links"][0]["kind"], "normal");
    EXPECT_EQ(m["excludeHeuristic"], Json::array({"x/**"}));
    // A path the manifest does not know is still added, taking the list from one entry to two.
    ASSERT_TRUE(install("data/app.db", false).ok());
    EXPECT_EQ(manifest()["links"].size(), 2u);
}

TEST_F(AssetLinkCommands, DamagedManifestIsLeftForTheUser) {
    fs::create_directories(ws() / ".vorn");
    test::write_file(ws() / ".vorn" / "worktree-links.local.json", "{ not json");
    auto r = install("data/app.db", false);
    // A manifest that cannot be parsed does not fail the install: the link is made, and the file
    // keeps its bytes instead of being replaced by a fresh one.
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(is_link(wt() / "data" / "app.db"));
    EXPECT_EQ(test::read_file(ws() / ".vorn" / "worktree-links.local.json"), "{ not json");
}

TEST_F(AssetLinkCommands, InstallRefusals) {
    test::TempDir elsewhere;
    test::write_file(elsewhere.path() / "secret", "s");
    // A link inside the workspace that leads out of it, so out/secret looks relative and harmless
    // by its text and must be refused by where it resolves.
    fs::create_symlink(elsewhere.path(), ws() / "out");
    // The same on the other side: writing to escape/f in the worktree would create a file in the
    // outside folder. The workspace gets a real escape/f, so the source is valid and the
    // destination is the reason for refusal.
    fs::create_symlink(elsewhere.path(), wt() / "escape");
    fs::create_directories(ws() / "escape");
    test::write_file(ws() / "escape" / "f", "f");
    test::write_file(wt() / "taken", "mine");
    test::write_file(ws() / "taken", "theirs");
    // Messages quote the path as it was given. "../ws/data/app.db" would lead back to an existing
    // file in the workspace, yet the parent step alone refuses it, and writing the step with
    // backslashes does not hide it.
    const struct {
        std::string rel;
        std::string error;
    } cases[] = {
        {"", "invalid path: "},
        {"../ws/data/app.db", "invalid path: ../ws/data/app.db"},
        {"/etc/passwd", "invalid path: /etc/passwd"},
        {"data\\..\\x", "invalid path: data\\..\\x"},
        {"nothing/here", "source missing: nothing/here"},
        {"out/secret", "path resolves outside source root: out/secret"},
        {"taken", "worktree already has: taken"},
        {"escape/f", "destination resolves outside worktree: escape/f"},
    };
    for (const auto& c : cases) {
        auto r = install(c.rel, false);
        ASSERT_FALSE(r.ok()) << c.rel;
        EXPECT_EQ(r.error(), c.error);
    }
    // A refused install leaves no trace: the existing file keeps its content, nothing appears
    // outside, and neither the state file nor the manifest is created.
    EXPECT_EQ(test::read_file(wt() / "taken"), "mine");
    EXPECT_FALSE(fs::exists(elsewhere.path() / "f"));
    EXPECT_FALSE(fs::exists(worktree_state_path(wt())));
    EXPECT_FALSE(fs::exists(ws() / ".vorn" / "worktree-links.local.json"));
}

TEST_F(AssetLinkCommands, TrackedSymlinksLeaveOutCopies) {
    // A worktree without a state file has no links; that is an empty list, not an error.
    auto empty = f_.call("get_tracked_symlinks", Json{{"worktreePath", wt().string()}});
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, Json::array());
    fs::create_directories(wt() / ".vorn");
    // Four entries: a link with a backslash in its path, a copy, an entry that is an array and not
    // an object, and a plain link. The first comes back as a/b, the copy is left out, and the
    // malformed one is skipped without losing the entry after it.
    test::write_file(worktree_state_path(wt()),
                     R"({"tracked":[{"rel_path":"a\\b","mode":"symlink"},{"rel_path":"c","mode":"copy"},)"
                     R"(["d","symlink"],{"rel_path":"e","mode":"symlink"}]})");
    auto r = f_.call("get_tracked_symlinks", Json{{"worktreePath", wt().string()}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, Json::array({"a/b", "e"}));
    // A state file that is not JSON at all is an error, unlike a missing file or a single bad
    // entry.
    test::write_file(worktree_state_path(wt()), "not json");
    auto bad = f_.call("get_tracked_symlinks", Json{{"worktreePath", wt().string()}});
    EXPECT_FALSE(bad.ok());
}

TEST_F(AssetLinkCommands, ConvertReplacesTheLinkAndNeverWritesThrough) {
    // The conversion accepts only links recorded in the state, so the link has to be installed
    // first.
    ASSERT_TRUE(install("data/app.db", false).ok());
    auto r = f_.call("convert_link_to_copy", Json{{"worktreePath", wt().string()}, {"relPath", "data/app.db"}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->is_null());
    const fs::path copy = wt() / "data" / "app.db";
    ASSERT_FALSE(is_link(copy));
    EXPECT_EQ(test::read_file(copy), "database");
    // Writes to the converted file and reads the workspace's original again. Had the path still
    // been a link, the original would have changed.
    test::write_file(copy, "changed by the agent");
    EXPECT_EQ(test::read_file(ws() / "data" / "app.db"), "database");
    // The record is kept with its mode changed to Copy, not deleted, and that mode takes the path
    // out of the listing below.
    EXPECT_EQ(load_worktree_state(wt()).at("data/app.db").mode, LinkMode::Copy);
    auto listed = f_.call("get_tracked_symlinks", Json{{"worktreePath", wt().string()}});
    EXPECT_EQ(*listed, Json::array());
    // Nothing of the temporary copy is left beside it.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(wt() / "data")) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(AssetLinkCommands, ConvertKeepsUnknownStateMembers) {
    ASSERT_TRUE(install("data/app.db", false).ok());
    Json state = Json::parse(test::read_file(worktree_state_path(wt())));
    // Adds a member that the link code has no use for; rewriting the state must carry it over.
    state["extra"] = "kept";
    test::write_file(worktree_state_path(wt()), state.dump());
    ASSERT_TRUE(
        f_.call("convert_link_to_copy", Json{{"worktreePath", wt().string()}, {"relPath", "data/app.db"}}).ok());
    // The members of the state file are in alphabetical order, unlike the manifest, which starts
    // with version.
    EXPECT_EQ(test::read_file(worktree_state_path(wt())),
              "{\n  \"extra\": \"kept\",\n  \"tracked\": [\n    {\n      \"mode\": \"copy\",\n      \"rel_path\": "
              "\"data/app.db\"\n    }\n  ],\n  \"version\": 1\n}");
}

// The largest resident size this process has had since the last reset, in bytes.
std::uint64_t peak_rss() {
    // VmHWM is the kernel's high-water mark of resident memory, given in kB, hence the factor
    // 1024. The label has 6 characters, and stoull skips the blanks after it and stops at the
    // unit: "VmHWM: 2048 kB" gives 2097152.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    // Zero when the status file cannot be read or has no such line.
    return 0;
}

TEST_F(AssetLinkCommands, ConvertStreamsALargeFileInBoundedMemoryKeepingEveryByteAndHole) {
    // A 1 GiB file of holes with data at its start, across a page edge deep inside, and at
    // its very end: a model file or a database as a user links it.
    const fs::path big = ws() / "data" / "model.bin";
    const std::uint64_t size = std::uint64_t{1} << 30;
    // The middle piece starts at 1073741824 / 3 - 7 = 357913934 and is 70000 bytes long, so it
    // begins and ends inside 4096-byte pages and crosses several page edges. The last piece ends
    // exactly at the end of the file.
    const std::vector<std::pair<std::uint64_t, std::string>> pieces = {
        {0, "head of the file"}, {(size / 3) - 7, std::string(70000, 'm')}, {size - 4, "tail"}};
    {
        // The umask can narrow the mode given to open, so the chmod below sets 0640 exactly; the
        // check on the copy's mode depends on it.
        const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
        ASSERT_GE(fd, 0);
        // Stretches the empty file to its full length without writing data, which leaves one large
        // hole. The writes that follow fill only the three pieces.
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        for (const auto& [at, bytes] : pieces)
            ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)),
                      static_cast<ssize_t>(bytes.size()));
        ::close(fd);
        ::chmod(big.c_str(), 0640);
    }
    ASSERT_TRUE(install("data/model.bin", false).ok());

    {
        // Writing 5 here resets the peak to the present resident size, so memory used by earlier
        // tests does not count.
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";
        // The stream buffers the text, so a refusal by the system only shows once it is flushed.
        // Without the reset the measurement would mean nothing, so the test is skipped.
        if (!reset.flush()) GTEST_SKIP() << "the peak resident size cannot be reset here";
    }
    const std::uint64_t before = peak_rss();
    auto r = f_.call("convert_link_to_copy", Json{{"worktreePath", wt().string()}, {"relPath", "data/model.bin"}});
    // Taken right after the call, before the checks below use memory of their own.
    const std::uint64_t peak = peak_rss();
    ASSERT_TRUE(r.ok()) << r.error();
    // 64 MiB is a sixteenth of the file, so a conversion that held the whole file in memory would
    // exceed it. The peak does not fall between resets, so the unsigned difference cannot wrap.
    EXPECT_LT(peak - before, std::uint64_t{64} << 20) << "peak grew by " << (peak - before) / (1 << 20) << " MiB";

    const fs::path copy = wt() / "data" / "model.bin";
    ASSERT_FALSE(is_link(copy));
    // st_size is the length of the copy, while st_blocks counts the 512-byte units really
    // allocated. The 16 MiB bound below is 32768 of those units.
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), size);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // The holes stayed holes: the copy takes about the room of its data, not a gigabyte.
    EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, std::uint64_t{16} << 20);
    const int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (const auto& [at, bytes] : pieces) {
        // Leaves room for one more byte on each side of the piece, to check that the hole next to
        // it reads as zeros and the data has not shifted.
        std::string got(bytes.size() + 2, '?');
        // The first piece has nothing before it, so its read starts at 0 and takes both additional
        // bytes from behind.
        const off_t from = at == 0 ? 0 : static_cast<off_t>(at) - 1;
        const ssize_t n = ::pread(fd, got.data(), got.size(), from);
        // The last piece asks for 6 bytes from size - 5 and gets 5, because the file ends there.
        // Cutting to the count read drops the unused question marks, and a failed read leaves an
        // empty string that cannot match.
        got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        // Zeros stand for the hole: two after the first piece, one before the last piece, and one
        // on each side of the middle piece.
        const std::string want = at == 0                     ? bytes + std::string(2, '\0')
                                 : at + bytes.size() == size ? std::string(1, '\0') + bytes
                                                             : std::string(1, '\0') + bytes + std::string(1, '\0');
        EXPECT_EQ(got, want) << "at " << at;
    }
    ::close(fd);
    EXPECT_EQ(load_worktree_state(wt()).at("data/model.bin").mode, LinkMode::Copy);
}

TEST_F(AssetLinkCommands, ConvertRefusals) {
    // A properly tracked link, but to a folder. It passes the checks on the record and fails only
    // when its content is read, which gives the last message in the table.
    ASSERT_TRUE(install("data/tiles", true).ok());
    test::write_file(wt() / "own.txt", "agent's own file");
    // Points to a real workspace file but was not made by an install, so it has no record. Being a
    // link is not enough to be converted.
    fs::create_symlink(ws() / "data" / "app.db", wt() / "untracked-link");
    const struct {
        std::string rel;
        std::string error;
    } cases[] = {
        {"../x", "invalid rel_path: ../x"},         {"missing", "path does not exist: missing"},
        {"own.txt", "not a tracked link: own.txt"}, {"untracked-link", "not a tracked link: untracked-link"},
        {"data/tiles", "read: Is a directory"},
    };
    for (const auto& c : cases) {
        auto r = f_.call("convert_link_to_copy", Json{{"worktreePath", wt().string()}, {"relPath", c.rel}});
        ASSERT_FALSE(r.ok()) << c.rel;
        EXPECT_EQ(r.error(), c.error);
    }
    // None of the refusals changed anything. That includes the folder link, whose conversion got
    // furthest: it is still a link and still recorded as one.
    EXPECT_EQ(test::read_file(wt() / "own.txt"), "agent's own file");
    EXPECT_TRUE(is_link(wt() / "untracked-link"));
    EXPECT_TRUE(is_link(wt() / "data" / "tiles"));
    EXPECT_EQ(load_worktree_state(wt()).at("data/tiles").mode, LinkMode::Symlink);
}

}  // namespace
}  // namespace vorn
