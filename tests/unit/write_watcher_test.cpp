// The write-through watcher over real links: writes through a folder link and a file link
// are reported once per started watcher, other writes are not.
#include <gtest/gtest.h>

#include <fstream>

#include "support/core_fixture.hpp"
#include "unit/pty_test_support.hpp"
#include "worktree/links.hpp"
#include "worktree/write_watcher.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

using test::RecordingEmitter;

// Opening follows links, so appending to a path in the worktree changes the workspace file behind
// it. The stream closes on return, so the write has reached the file before the test goes on.
void append(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::app);
    out << text;
}

// Builds a workspace with real files and a worktree holding one folder link and one file link into
// it. Tests start watchers through the command interface and read their reports from a recording
// emitter.
class WriteWatcherTest : public ::testing::Test {
protected:
    WriteWatcherTest() {
        fs::create_directories(ws() / "data" / "tiles" / "deep");
        test::write_file(ws() / "data" / "tiles" / "a.pmtiles", "tiles");
        test::write_file(ws() / "data" / "tiles" / "deep" / "b.bin", "b");
        test::write_file(ws() / "conf" / "app.db", "db");
        test::write_file(ws() / "conf" / "other.txt", "other");
        fs::create_directories(wt() / "data");
        fs::create_directories(wt() / "conf");
        fs::create_directory_symlink(ws() / "data" / "tiles", wt() / "data" / "tiles");
        fs::create_symlink(ws() / "conf" / "app.db", wt() / "conf" / "app.db");
        // The watcher learns which links to follow from this saved state, so it must list the
        // links created above before a test calls start.
        save_worktree_state(wt(), {{"data/tiles", {"data/tiles", LinkMode::Symlink}},
                                   {"conf/app.db", {"conf/app.db", LinkMode::Symlink}}});
        f_.core().emitter.attach(events_);
    }
    // Watchers stop before the recorder is detached, and both happen before the members are
    // destroyed, so the temporary folders still exist while watchers shut down.
    ~WriteWatcherTest() override {
        stop_all_write_watchers();
        f_.core().emitter.attach(nullptr);
    }
    fs::path ws() const { return root_.path() / "ws"; }
    fs::path wt() const { return root_.path() / "wt"; }

    CommandResult start(const std::string& key, const fs::path& worktree) {
        return f_.call("start_write_watcher", Json{{"key", key}, {"worktreePath", worktree.string()}});
    }
    std::vector<Json> reports() { return events_->payloads("vorn:write-through-detected"); }
    // Counts reports since the fixture was built, not since the last wait. A test expecting a
    // second report must therefore ask for 2.
    bool wait_reports(std::size_t n) {
        return events_->wait_until([&](const std::vector<test::Emitted>& evs) {
            std::size_t c = 0;
            for (const auto& e : evs) c += e.event == "vorn:write-through-detected";
            return c >= n;
        });
    }

    test::TempDir root_;
    test::CoreFixture f_;
    std::shared_ptr<RecordingEmitter> events_ = std::make_shared<RecordingEmitter>();
};

TEST_F(WriteWatcherTest, WriteInsideALinkedFolderIsReportedOnce) {
    ASSERT_TRUE(start("k1", wt()).ok());
    append(wt() / "data" / "tiles" / "deep" / "b.bin", "more");
    ASSERT_TRUE(wait_reports(1));
    const Json first = reports().at(0);
    EXPECT_EQ(first["key"], "k1");
    // The path below the link is joined to the link's own relative path: data/tiles plus
    // deep/b.bin. The absolute path is likewise given on the worktree side, not as the workspace
    // target.
    EXPECT_EQ(first["rel_path"], "data/tiles/deep/b.bin");
    EXPECT_EQ(first["path"], (wt() / "data" / "tiles" / "deep" / "b.bin").string());
    EXPECT_EQ(std::vector<std::string>({"key", "path", "rel_path"}),
              (std::vector<std::string>{first.begin().key(), std::next(first.begin()).key(),
                                        std::next(first.begin(), 2).key()}));

    // Later writes are not reported again by this watcher; a fresh one under another key
    // sees the next write, by which time the first would have spoken.
    append(wt() / "data" / "tiles" / "a.pmtiles", "x");
    // Started after the "x" write, so k2 has only the "y" write to report.
    ASSERT_TRUE(start("k2", wt()).ok());
    append(wt() / "data" / "tiles" / "a.pmtiles", "y");
    ASSERT_TRUE(wait_reports(2));
    const auto all = reports();
    // A repeated report from k1 would either raise the count to three or take the second place
    // checked below.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1]["key"], "k2");
}

TEST_F(WriteWatcherTest, WriteThroughAFileLinkIsSeenAndItsNeighboursAreNot) {
    ASSERT_TRUE(start("k", wt()).ok());
    // Another file of the workspace folder that holds the link's target.
    append(ws() / "conf" / "other.txt", "not ours");
    // Written after the neighbour on purpose: a watcher reports once, so a wrongly matched
    // other.txt would have used up that report and the path check below would fail.
    append(wt() / "conf" / "app.db", "through the link");
    ASSERT_TRUE(wait_reports(1));
    const Json first = reports().at(0);
    EXPECT_EQ(first["rel_path"], "conf/app.db");
    EXPECT_EQ(first["path"], (wt() / "conf" / "app.db").string());
}

TEST_F(WriteWatcherTest, RestartingAKeyGivesAFreshWatcher) {
    ASSERT_TRUE(start("k", wt()).ok());
    append(wt() / "conf" / "app.db", "1");
    ASSERT_TRUE(wait_reports(1));
    // The first watcher has already spent its single report, so a second one under the same key
    // can only come from a new watcher.
    ASSERT_TRUE(start("k", wt()).ok());
    append(wt() / "conf" / "app.db", "2");
    ASSERT_TRUE(wait_reports(2));
    EXPECT_EQ(reports().at(1)["key"], "k");
}

TEST_F(WriteWatcherTest, AWorktreeWithoutLinksLeavesTheRunningWatcherAlone) {
    test::TempDir copies;
    // A copied entry is separate from the workspace and needs no watching, so this state gives the
    // watcher nothing to follow.
    save_worktree_state(copies.path(), {{"x", {"x", LinkMode::Copy}}});
    ASSERT_TRUE(start("k", wt()).ok());
    auto r = start("k", copies.path());
    ASSERT_TRUE(r.ok());
    // Having nothing to watch is a success with a null result, not an error.
    EXPECT_TRUE(r->is_null());
    // The watcher started earlier under "k" must still report this write; had the second call
    // replaced or stopped it, the wait would fail.
    append(wt() / "data" / "tiles" / "a.pmtiles", "z");
    ASSERT_TRUE(wait_reports(1));
    EXPECT_EQ(reports().at(0)["rel_path"], "data/tiles/a.pmtiles");
}

TEST_F(WriteWatcherTest, AGoneLinkIsWatchedThroughItsFolder) {
    // With the link gone there is no target to watch, although the saved state still names
    // conf/app.db.
    fs::remove(wt() / "conf" / "app.db");
    ASSERT_TRUE(start("k", wt()).ok());
    test::write_file(wt() / "conf" / "unrelated", "u");
    // Creates a regular file at the recorded path, since no link is left to follow. The unrelated
    // file written just before lies in the same folder and must not take the single report.
    test::write_file(wt() / "conf" / "app.db", "recreated");
    ASSERT_TRUE(wait_reports(1));
    EXPECT_EQ(reports().at(0)["rel_path"], "conf/app.db");
}

TEST_F(WriteWatcherTest, StopEndsTheWatcherAndUnknownKeysAreFine) {
    // Stopping a key that was never started succeeds, so callers need not track whether a watcher
    // exists.
    EXPECT_TRUE(f_.call("stop_write_watcher", Json{{"key", "never"}}).ok());
    ASSERT_TRUE(start("gone", wt()).ok());
    ASSERT_TRUE(f_.call("stop_write_watcher", Json{{"key", "gone"}}).ok());
    append(wt() / "conf" / "app.db", "after stop");
    // The new watcher starts after the "after stop" write and gives the test something to wait
    // for, since the absence of a report cannot be awaited directly.
    ASSERT_TRUE(start("live", wt()).ok());
    append(wt() / "conf" / "app.db", "seen");
    ASSERT_TRUE(wait_reports(1));
    const auto all = reports();
    // One report in total, carrying the key "live", shows that the stopped watcher reacted to
    // neither write.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["key"], "live");
}

TEST_F(WriteWatcherTest, DamagedStateIsAnError) {
    // Unreadable state must not pass for a worktree without links, which would return success and
    // leave writes unwatched without notice.
    test::write_file(worktree_state_path(wt()), "{ broken");
    auto r = start("k", wt());
    EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace vorn
