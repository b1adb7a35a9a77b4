// Temporary files that a kill left behind mid-write are removed at the next start; nothing
// else in the folder is.
#include <gtest/gtest.h>

#include <chrono>

#include "app/core.hpp"
#include "platform/atomic_file.hpp"
#include "support/fixtures.hpp"

namespace vorn::test {
namespace {

void age(const fs::path& p) { fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1)); }

struct Entry {
    std::string name;
    bool old;
    bool removed;
};

const std::vector<Entry> kEntries = {
    {".preferences.json.tmp-Ab12Cd", true, true},
    {".session.json.tmp-zzzzzz", true, true},
    {".preferences.json.tmp-Xy98Wv", false, false},  // a write in progress
    {"preferences.json", true, false},
    {"notes.tmp-abcdef", true, false},  // not our shape: no leading dot
    {".notes.tmp-abc", true, false},    // not mkstemp's six characters
    {".notes.tmp-abc!ef", true, false},
    {".tmp-abcdef", true, false},  // no file it stood for
};

void plant(const fs::path& dir) {
    fs::create_directories(dir);
    for (const auto& e : kEntries) {
        write_file(dir / e.name, "{}");
        if (e.old) age(dir / e.name);
    }
    // Our shape, but a folder and a link: never ours to remove.
    fs::create_directories(dir / ".layouts.json.tmp-Qw12Er");
    fs::create_symlink(dir / "preferences.json", dir / ".layouts.json.tmp-Zx34Cv");
}

void expect_swept(const fs::path& dir) {
    for (const auto& e : kEntries) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(fs::exists(dir / e.name), !e.removed);
    }
    EXPECT_TRUE(fs::is_directory(dir / ".layouts.json.tmp-Qw12Er"));
    EXPECT_TRUE(fs::is_symlink(dir / ".layouts.json.tmp-Zx34Cv"));
}

TEST(StaleTemporaries, OnlyOldTemporariesOfOurShapeGo) {
    TempDir tmp;
    const fs::path dir = tmp / "data";
    plant(dir);
    EXPECT_EQ(remove_stale_temporaries(dir), 2u);
    expect_swept(dir);
    EXPECT_EQ(remove_stale_temporaries(tmp / "missing"), 0u);
}

TEST(StaleTemporaries, StartingUpSweepsTheDataFolder) {
    TempDir tmp;
    EnvVar data("XDG_DATA_HOME", (tmp / "xdg").string());
    EnvVar home("HOME", tmp.path().string());
    const fs::path dir = tmp / "xdg" / "vorn";
    plant(dir);
    const SessionManager sm = init_session_manager_or_die();
    EXPECT_EQ(sm.data_dir, dir);
    expect_swept(dir);
}

}  // namespace
}  // namespace vorn::test
