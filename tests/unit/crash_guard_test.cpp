// Crash guard: launch records, the crash-loop rule, the stable marker, the backup, and a
// whole rollback run by the real script on a temporary installation folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "guard/crash_guard.hpp"
#include "support/core_fixture.hpp"
#include "support/fixtures.hpp"

namespace vorn::test {
namespace {

// Exercises launch records, the crash-loop check, the stable marker, the backup and the rollback
// through real files in a temporary guard folder. The current time is passed in as a number near
// kNow, so the age rules are tested without waiting or reading a clock. The basic fixture writes
// the input files, and a derived one adds an installation whose program is a shell script that
// notes its version. A rollback test must go in order: install, back up, install the newer
// version, start the rollback, close the release descriptor, wait for the child, and only then
// inspect the folder.
constexpr std::uint64_t kNow = 1'700'000'000;

class CrashGuard : public ::testing::Test {
protected:
    TempDir tmp;
    // Built from tmp, and members are initialised in declaration order, so tmp has to stay above
    // it.
    fs::path dir = tmp / "guard";
    void SetUp() override { fs::create_directories(dir); }
    // The ASSERT returns only from this helper: a failed save marks the test as failed, but the
    // test body goes on.
    void launches(const std::vector<LaunchEntry>& l) { ASSERT_TRUE(save_launches(dir, l).ok()); }
    // The text is written as given, so callers supply the JSON quotes themselves and can also
    // write a marker without them.
    void stable(const std::string& text) { write_file(dir / "stable-version.json", text); }
    // One program file is enough for the crash-loop check to count a backup as present.
    void backup() { write_file(dir / "previous-version/vorn", "old"); }
};

TEST_F(CrashGuard, RecordKeepsTheNewestTenAndWritesPrettyJson) {
    // Eleven starts, kNow to kNow + 10, are one more than is kept, so the one at kNow drops out
    // and kNow + 1 becomes the oldest.
    for (std::uint64_t i = 0; i < 11; ++i) ASSERT_TRUE(record_launch(dir, "1.0", kNow + i).ok());
    const auto l = load_launches(dir);
    ASSERT_EQ(l.size(), 10u);
    EXPECT_EQ(l.front().timestamp, kNow + 1);
    EXPECT_EQ(l.back().timestamp, kNow + 10);
    // rfind with position 0 can match only at the very start, which makes this a prefix check on
    // the exact layout.
    EXPECT_EQ(read_file(dir / "launches.json")
                  .rfind("[\n  {\n    \"timestamp\": 1700000001,\n    \"version\": \"1.0\"\n  },", 0),
              0u);
    EXPECT_NE(read_file(dir / "launches.json").back(), '\n');
}

TEST_F(CrashGuard, JustUpdatedMarkerSkipsOneRecordButNotTheCheck) {
    // Three starts of 2.0 within 20 seconds already make a crash loop, so the check at the end can
    // report one without the start that is skipped.
    launches({{kNow - 20, "2.0"}, {kNow - 10, "2.0"}, {kNow - 5, "2.0"}});
    stable("\"1.0\"");
    backup();
    write_file(dir / ".just-updated", "");
    auto r = record_launch(dir, "2.0", kNow);
    ASSERT_TRUE(r.ok());
    // Success with an empty optional means the start was deliberately not recorded, which callers
    // must tell apart from a failed record.
    EXPECT_FALSE(r->has_value());
    EXPECT_FALSE(fs::exists(dir / ".just-updated"));
    EXPECT_EQ(load_launches(dir).size(), 3u);
    // RollbackInfo holds the failing version first and the version to go back to second.
    EXPECT_EQ(check_crash_loop(dir, "2.0", kNow), (RollbackInfo{"2.0", "1.0"}));
}

TEST_F(CrashGuard, CrashLoopRule) {
    struct Case {
        // Names the row in failure output through SCOPED_TRACE.
        std::string what;
        std::vector<LaunchEntry> starts;
        // Without a value no marker file is written at all, which is a different case from a
        // marker with unexpected text.
        std::optional<std::string> stable_text;
        bool has_backup;
        bool rollback;
    };
    // Each row changes one condition of the rule: three recent starts of the running version, a
    // different stable version, and a backup. With starts aged 61, 41 and 0 seconds only two are
    // recent, so there is no rollback; with 59, 1 and 0 all three count. A start 500 seconds ahead
    // of now counts too, so a clock that was set back does not hide a loop.
    const std::vector<Case> cases = {
        {"three within a minute", {{kNow - 40, "2.0"}, {kNow - 20, "2.0"}, {kNow, "2.0"}}, "\"1.0\"", true, true},
        {"oldest is 61 s old", {{kNow - 61, "2.0"}, {kNow - 41, "2.0"}, {kNow, "2.0"}}, "\"1.0\"", true, false},
        {"59 s still counts", {{kNow - 59, "2.0"}, {kNow - 1, "2.0"}, {kNow, "2.0"}}, "\"1.0\"", true, true},
        {"future counts as recent", {{kNow + 500, "2.0"}, {kNow - 1, "2.0"}, {kNow, "2.0"}}, "\"1.0\"", true, true},
        {"stable is this version", {{kNow - 2, "2.0"}, {kNow - 1, "2.0"}, {kNow, "2.0"}}, " \"2.0\"\n", true, false},
        {"stable unquoted", {{kNow - 2, "2.0"}, {kNow - 1, "2.0"}, {kNow, "2.0"}}, "2.0", true, false},
        {"no stable file", {{kNow - 2, "2.0"}, {kNow - 1, "2.0"}, {kNow, "2.0"}}, std::nullopt, true, false},
        {"no backup", {{kNow - 2, "2.0"}, {kNow - 1, "2.0"}, {kNow, "2.0"}}, "\"1.0\"", false, false},
        // Starts of another version say nothing about this one.
        {"other versions", {{kNow - 2, "1.0"}, {kNow - 1, "1.0"}, {kNow, "2.0"}}, "\"1.0\"", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Rows must not inherit files: the row without a stable file and the row without a backup
        // both follow rows that wrote them.
        fs::remove_all(dir);
        fs::create_directories(dir);
        launches(c.starts);
        if (c.stable_text) stable(*c.stable_text);
        if (c.has_backup) backup();
        const auto info = check_crash_loop(dir, "2.0", kNow);
        EXPECT_EQ(info.has_value(), c.rollback);
        if (info) {
            EXPECT_EQ(*info, (RollbackInfo{"2.0", "1.0"}));
        }
    }
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Ten starts within ten seconds are far more than the rule needs, so the absent stable version
    // is enough to prevent a rollback.
    for (std::uint64_t i = 0; i < 10; ++i) ASSERT_TRUE(record_launch(dir, "2.0", kNow + i).ok());
    EXPECT_FALSE(check_crash_loop(dir, "2.0", kNow + 10));  // never without a stable version
}

TEST_F(CrashGuard, DamagedLaunchFilesReadAsEmpty) {
    // In order: cut-off JSON, an object in place of the list, an entry without a version, a
    // negative timestamp, and a valid entry followed by a number. The last shows that one bad
    // entry discards the whole list, not just itself.
    for (std::string text : {"{", "{}", R"([{"timestamp":1}])", R"([{"timestamp":-1,"version":"x"}])",
                             R"([{"timestamp":1,"version":"a"},3])"}) {
        SCOPED_TRACE(text);
        write_file(dir / "launches.json", text);
        EXPECT_TRUE(load_launches(dir).empty());
    }
    // Key order and unknown keys do not count as damage, so a file with extra fields still loads.
    write_file(dir / "launches.json", R"([{"version":"a","timestamp":7,"extra":true}])");
    EXPECT_EQ(load_launches(dir), (std::vector<LaunchEntry>{{7, "a"}}));
}

// The next start finds the record file damaged: it is kept aside, never written over.
TEST_F(CrashGuard, ADamagedLaunchFileIsKeptAsideByTheNextRecord) {
    // Ends in the middle of a key, as a write that was interrupted would leave it.
    const std::string cut = "[\n  {\n    \"timestamp\": 1700000000,\n    \"vers";
    write_file(dir / "launches.json", cut);
    ASSERT_TRUE(record_launch(dir, "1.0", kNow).ok());
    EXPECT_EQ(load_launches(dir), (std::vector<LaunchEntry>{{kNow, "1.0"}}));
    std::vector<std::string> kept;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("launches.damaged-")) kept.push_back(read_file(e.path()));
    // Comparing the whole list checks two things at once: exactly one copy was set aside, and its
    // bytes are unchanged.
    EXPECT_EQ(kept, std::vector<std::string>{cut});
}

TEST_F(CrashGuard, StableMarkerWritesTheVersionAndForgetsOldStarts) {
    // The age limit is pinned from both sides: the 2.0 start 120 seconds ago is forgotten, the one
    // 119 seconds ago stays.
    launches({{kNow - 200, "1.0"}, {kNow - 120, "2.0"}, {kNow - 119, "2.0"}, {kNow, "2.0"}});
    ASSERT_TRUE(write_stable(dir, "2.0", kNow).ok());
    EXPECT_EQ(read_file(dir / "stable-version.json"), "\"2.0\"");
    EXPECT_EQ(load_launches(dir), (std::vector<LaunchEntry>{{kNow - 119, "2.0"}, {kNow, "2.0"}}));
    ASSERT_TRUE(write_stable(dir, "", kNow).ok());
    EXPECT_EQ(read_file(dir / "stable-version.json"), "\"\"");
}

TEST_F(CrashGuard, CleanExitForgetsItsOwnStart) {
    auto first = record_launch(dir, "2.0", kNow - 3);
    auto second = record_launch(dir, "2.0", kNow - 2);
    ASSERT_TRUE(first.ok() && second.ok());
    // The first star unwraps the result, the second the optional, which is filled because no
    // .just-updated marker exists here. Both starts have the same version, so the timestamp is
    // what singles out the one to remove.
    forget_launch(dir, **first);
    EXPECT_EQ(load_launches(dir), (std::vector<LaunchEntry>{{kNow - 2, "2.0"}}));
    forget_launch(dir, **first);  // gone already: nothing changes
    EXPECT_EQ(load_launches(dir).size(), 1u);
}

TEST_F(CrashGuard, RollbackInfoIsReportedOnce) {
    write_file(dir / "rollback-info.json", R"({"current_version":"2.0","previous_version":"1.0"})");
    // Taking the report consumes it, so the second call succeeds with nothing to tell.
    auto first = take_rollback_info(dir);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(*first, (std::optional<RollbackInfo>(RollbackInfo{"2.0", "1.0"})));
    auto second = take_rollback_info(dir);
    ASSERT_TRUE(second.ok());
    EXPECT_FALSE(second->has_value());

    // An unreadable or incomplete report counts as no report, not as an error, and is deleted so
    // that it cannot turn up again at the next start.
    for (std::string bad : {"not json", R"({"current_version":"2.0"})"}) {
        write_file(dir / "rollback-info.json", bad);
        auto r = take_rollback_info(dir);
        ASSERT_TRUE(r.ok());
        EXPECT_FALSE(r->has_value());
        EXPECT_FALSE(fs::exists(dir / "rollback-info.json"));
    }
}

// An installation folder whose program, when started, notes that it ran.
class Installed : public CrashGuard {
protected:
    // Nested two levels deep so that a test can check that the parent folder survives a rollback.
    fs::path inst_dir = tmp / "opt" / "vorn";
    fs::path ran = tmp / "ran";
    Installation inst{inst_dir / "vorn", inst_dir};
    void install(const std::string& version) {
        // Running the program leaves its version in ran, which is how a test learns which version
        // was started.
        write_file(inst.exe, "#!/bin/sh\necho " + version + " > '" + ran.string() + "'\n");
        ::chmod(inst.exe.c_str(), 0755);
        write_file(inst_dir / "share/notes.txt", "notes of " + version);
        fs::create_directories(inst_dir / "lib");
        // create_symlink fails on an existing name, and tests call install twice to imitate an
        // update.
        fs::remove(inst_dir / "lib/notes-link");
        fs::create_symlink("../share/notes.txt", inst_dir / "lib/notes-link");
    }
};

TEST_F(Installed, BackupReplacesTheOldCopyAndHoldsOnlyOurFiles) {
    install("1.0");
    write_file(inst_dir / "vorn-pty-guard", "guard of 1.0");
    // A leftover that must vanish: the new backup replaces the folder and is not merged into it.
    write_file(dir / "previous-version/stale.txt", "from an older backup");
    ASSERT_TRUE(backup_installation(dir, inst).ok());
    const fs::path prev = dir / "previous-version";
    std::vector<std::string> held;
    for (const auto& e : fs::directory_iterator(prev)) held.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(held.begin(), held.end());
    // The folder's other files (other programs in a shared `bin`) are not ours to keep.
    EXPECT_EQ(held, (std::vector<std::string>{"vorn", "vorn-pty-guard"}));
    EXPECT_EQ(read_file(prev / "vorn-pty-guard"), "guard of 1.0");
    EXPECT_TRUE(fs::status(prev / "vorn").permissions() == fs::perms(0755));
    EXPECT_TRUE(fs::exists(dir / ".just-updated"));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    // Nothing but the marker and the backup may remain, so any temporary copy left by the backup
    // would show up here.
    EXPECT_EQ(left, (std::vector<std::string>{".just-updated", "previous-version"}));
}

TEST_F(Installed, FailedCopyKeepsTheGoodBackup) {
    install("1.0");
    write_file(dir / "previous-version/vorn", "good backup");
    // Not a file that can be copied.
    fs::create_directories(inst_dir / "vorn-pty-guard");
    EXPECT_FALSE(backup_installation(dir, inst).ok());
    EXPECT_EQ(read_file(dir / "previous-version/vorn"), "good backup");
    EXPECT_FALSE(fs::exists(dir / ".just-updated"));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
    // The single entry is previous-version itself.
    EXPECT_EQ(entries, 1u);  // no partial copy left behind
}

TEST_F(Installed, RollbackIsOffWhereTheFolderIsNotWritable) {
    EXPECT_FALSE(installation_of("/vorn").ok());  // the root folder is never ours to swap
    // Root ignores permission bits, so the read-only folder below would prove nothing. The check
    // of the root folder stands above the skip and runs for every user.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes everywhere";
    install("1.0");
    ::chmod(inst_dir.c_str(), 0555);
    // The result is kept and the folder made writable again before anything is asserted; a failed
    // ASSERT would otherwise return early and leave a folder that cannot be emptied.
    auto r = installation_of(inst.exe);
    ::chmod(inst_dir.c_str(), 0755);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().to_string().find("not writable"), std::string::npos);
    EXPECT_TRUE(installation_of(inst.exe).ok());
}

TEST_F(Installed, BackupRefusesAnInstallationThatHoldsTheGuardFolder) {
    install("1.0");
    const fs::path inside = inst_dir / "share" / "guard";
    auto r = backup_installation(inside, inst);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().to_string().find("Rollback is off"), std::string::npos);
    // The refusal comes before anything is written, so not even the guard folder is created.
    EXPECT_FALSE(fs::exists(inside));
}

// The installation folder is a shared `bin`: a rollback puts our program back and leaves
// every other file as it is, also ones installed after the backup and ones changed since.
TEST_F(Installed, RollbackRestoresOurFilesAndLeavesTheFolderAfterWeEnd) {
    install("1.0");
    write_file(inst_dir / "vorn-pty-guard", "guard of 1.0");
    write_file(inst_dir / "other-tool", "other 1");
    ASSERT_TRUE(backup_installation(dir, inst).ok());
    // Acts as the update: program, notes and link are written anew over 1.0, while the backup
    // still holds the 1.0 program.
    install("2.0");
    write_file(inst_dir / "vorn-pty-guard", "guard of 2.0");
    write_file(inst_dir / "other-tool", "other 2");
    write_file(inst_dir / "installed-later", "x");
    launches({{kNow, "2.0"}});
    const fs::path scripts = tmp / "scripts";
    fs::create_directories(scripts);

    auto started = start_rollback(dir, inst, {"2.0", "1.0"}, scripts);
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    // The recorded starts are dropped as soon as the rollback is under way, so the crashes of 2.0
    // are not counted again.
    EXPECT_FALSE(fs::exists(dir / "launches.json"));
    // Nothing is reported, nor touched, while we are still running.
    EXPECT_FALSE(fs::exists(dir / "rollback-info.json"));
    EXPECT_EQ(read_file(inst_dir / "vorn-pty-guard"), "guard of 2.0");
    // Has to be read before the descriptor is closed, because the script is gone once the rollback
    // has finished.
    const std::string script_text = read_file(started->script);
    EXPECT_EQ(script_text.find(inst_dir.string()), std::string::npos);  // paths come as arguments

    ::close(started->release_fd);  // as if this process ended
    int status = 0;
    // The child does its work after the release, so every check of the folder below depends on
    // this wait.
    ASSERT_EQ(::waitpid(started->pid, &status, 0), started->pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_EQ(read_file(ran), "1.0\n");  // the restored program was started
    EXPECT_EQ(read_file(inst_dir / "vorn-pty-guard"), "guard of 1.0");
    EXPECT_EQ(read_file(inst_dir / "installed-later"), "x");
    EXPECT_EQ(read_file(inst_dir / "other-tool"), "other 2");
    // Only the program and vorn-pty-guard are in the backup, so the shared notes keep their 2.0
    // text.
    EXPECT_EQ(read_file(inst_dir / "share/notes.txt"), "notes of 2.0");
    EXPECT_TRUE(fs::is_symlink(inst_dir / "lib/notes-link"));
    for (const auto& e : fs::directory_iterator(inst_dir))
        EXPECT_EQ(e.path().filename().string().find(".rollback-new"), std::string::npos) << e.path();
    EXPECT_TRUE(fs::exists(tmp / "opt"));
    EXPECT_FALSE(fs::exists(started->script));
    // The report waits under the pending name and can be taken only after the files have been put
    // back.
    EXPECT_FALSE(fs::exists(dir / "rollback-info.json.pending"));
    auto info = take_rollback_info(dir);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(*info, (std::optional<RollbackInfo>(RollbackInfo{"2.0", "1.0"})));
}

// The program installed as a link to a versioned file: the rollback puts back that version's
// file and the link to it, and starts it, whether the running program is known by the file
// (as /proc/self/exe names it) or by the link.
TEST_F(Installed, RollbackOfAVersionedInstallStartsTheVersionBackedUp) {
    for (const std::string started_as : {"vorn-0.2.4", "vorn"}) {
        SCOPED_TRACE(started_as);
        // Both rounds start from an empty installation and no backup, so the second cannot pass on
        // files of the first.
        fs::remove_all(inst_dir);
        fs::remove_all(dir / "previous-version");
        fs::create_directories(inst_dir);
        const auto version = [&](const std::string& v) {
            const fs::path f = inst_dir / ("vorn-" + v);
            write_file(f, "#!/bin/sh\necho " + v + " > '" + ran.string() + "'\n");
            ::chmod(f.c_str(), 0755);
            // Removes the link and not the file it points to; the versioned file of the earlier
            // version stays until the test deletes it.
            fs::remove(inst_dir / "vorn");
            fs::create_symlink("vorn-" + v, inst_dir / "vorn");
        };
        version("0.2.4");
        write_file(inst_dir / "vorn-pty-guard", "guard of 0.2.4");
        const Installation old_inst{inst_dir / (started_as == "vorn" ? "vorn" : "vorn-0.2.4"), inst_dir};
        ASSERT_TRUE(backup_installation(dir, old_inst).ok());
        // The update: a new versioned file, the link moved to it, the old file gone.
        version("0.2.5");
        fs::remove(inst_dir / "vorn-0.2.4");
        write_file(inst_dir / "vorn-pty-guard", "guard of 0.2.5");
        const Installation new_inst{inst_dir / (started_as == "vorn" ? "vorn" : "vorn-0.2.5"), inst_dir};
        // Otherwise the note left by the first round could satisfy the check of the second.
        fs::remove(ran);

        auto started = start_rollback(dir, new_inst, {"0.2.5", "0.2.4"}, tmp.path());
        ASSERT_TRUE(started.ok()) << started.error().to_string();
        ::close(started->release_fd);
        int status = 0;
        ASSERT_EQ(::waitpid(started->pid, &status, 0), started->pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

        EXPECT_EQ(read_file(ran), "0.2.4\n");  // the version backed up was started
        EXPECT_EQ(fs::read_symlink(inst_dir / "vorn"), "vorn-0.2.4");
        // The first line of the script is 10 characters long, so the echo command must be found at
        // offset 10, which shows the old program text is back under its own name.
        EXPECT_EQ(read_file(inst_dir / "vorn-0.2.4").find("echo 0.2.4"), std::string("#!/bin/sh\n").size());
        EXPECT_EQ(read_file(inst_dir / "vorn-pty-guard"), "guard of 0.2.4");
        (void)take_rollback_info(dir);
    }
}

TEST_F(Installed, RollbackWithoutBackupStartsNothing) {
    install("2.0");
    launches({{kNow, "2.0"}});
    auto r = start_rollback(dir, inst, {"2.0", "1.0"}, tmp.path());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Invalid path: No previous-version backup directory found");
    // A refused rollback keeps the recorded starts, unlike one that gets going, which deletes
    // them.
    EXPECT_TRUE(fs::exists(dir / "launches.json"));
    EXPECT_FALSE(fs::exists(dir / "rollback-info.json"));
    EXPECT_FALSE(fs::exists(dir / "rollback-info.json.pending"));
}

TEST(CrashGuardCommands, RollbackInfoThroughTheDispatcher) {
    CoreFixture fx;
    // The dispatcher looks for the report in the data folder itself, so the file is placed there
    // and not in a subfolder.
    const fs::path dir = fx.data_dir();
    fs::create_directories(dir);
    write_file(dir / "rollback-info.json", R"({"current_version":"0.2.5","previous_version":"0.2.4"})");
    auto first = fx.call("get_rollback_info");
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(first->dump(), R"({"current_version":"0.2.5","previous_version":"0.2.4"})");
    auto second = fx.call("get_rollback_info");
    ASSERT_TRUE(second.ok());
    // Once the report has been taken, the command answers null and not an error.
    EXPECT_TRUE(second->is_null());
}

}  // namespace
}  // namespace vorn::test
