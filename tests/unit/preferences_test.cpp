/*
 * Checks how the preferences and layouts files are read, saved and protected, through the app's
 * own commands and through the typed readers that take single settings. A missing file gives
 * defaults, a readable one is answered exactly as stored, and a damaged one is moved aside by a
 * read but left in place by a save that meets it first. The typed readers fall back to a default
 * when a value is absent or of the wrong kind. The tests place files directly in the fixture's
 * data folder, so both paths below must match the names the commands use.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <thread>
#include <tuple>
#include <unistd.h>

#include "settings/preferences.hpp"
#include "support/core_fixture.hpp"

namespace vorn {
namespace {
namespace fs = std::filesystem;

using test::read_file;
using test::write_file;

class Preferences : public ::testing::Test {
protected:
    // Supplies the data folder and the command calls; both path helpers below derive from it.
    test::CoreFixture f;
    fs::path prefs() const { return f.data_dir() / "preferences.json"; }
    fs::path layouts() const { return f.data_dir() / "layouts.json"; }
};

TEST_F(Preferences, MissingFileGivesTheDefaultsAndTheReadersTheirs) {
    auto r = f.call("get_preferences");
    ASSERT_TRUE(r.ok());
    const Json& v = r.value();
    // The full default set has 19 entries; a setting added to or removed from the defaults changes
    // this number.
    EXPECT_EQ(v.size(), 19u);
    EXPECT_EQ(v["fontSize"], 13);
    EXPECT_EQ(v["theme"], "dark");
    EXPECT_EQ(v["agentDefaults"]["agentType"], "ClaudeCode");
    EXPECT_TRUE(v["agentExtraArgs"]["KimiCode"].is_null());
    EXPECT_EQ(v["assetHookTimeoutSecs"], 120);
    // The two calls pass opposite fallbacks and each gets its own back, so the caller decides what
    // a missing setting means.
    EXPECT_TRUE(read_bool_pref("shareAssetLinks", true));
    EXPECT_FALSE(read_bool_pref("shareDepLinks", false));
    EXPECT_EQ(asset_hook_timeout_secs(), 120u);
}

TEST_F(Preferences, StoredValueIsAnsweredAsStored) {
    write_file(prefs(), R"({"fontSize": 15})");
    auto r = f.call("get_preferences");
    // Defaults are not merged in: one stored key gives one key back, not nineteen. Settings left
    // out are filled in by the readers, as the next two checks show.
    EXPECT_EQ(r.value(), Json::parse(R"({"fontSize":15})"));
    EXPECT_TRUE(read_bool_pref("shareAssetLinks", true));
    EXPECT_EQ(asset_hook_timeout_secs(), 120u);

    // Valid JSON that is not an object is not treated as damage. The command returns the array,
    // and the typed reader gives its fallback because there is no key to look up.
    write_file(prefs(), "[1,2]");
    EXPECT_EQ(f.call("get_preferences").value(), Json::parse("[1,2]"));
    EXPECT_FALSE(read_bool_pref("disableAllHooks", false));
}

// The files beside the data folder's settings file that a damaged one was moved to.
std::vector<fs::path> kept_beside(const fs::path& dir, const std::string& stem) {
    std::vector<fs::path> out;
    // Matches on the name up to the marker, for example `preferences.damaged-`, since what follows
    // it is not fixed here.
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(stem + ".damaged-")) out.push_back(e.path());
    return out;
}

// A settings file that cannot be read is never read as the defaults and then saved over: it is
// moved aside, the answer says why and where, and the next save starts a new file.
TEST_F(Preferences, DamagedFilesAreKeptAsideNamedAndNeverSavedOver) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        // The reason expected inside the error message, either a JSON complaint or the system's
        // text for the failed read.
        std::string why;
    };
    std::vector<Case> cases = {
        {"not JSON", [](const fs::path& p) { write_file(p, "{not json"); }, "it is not valid JSON"},
        {"cut in half", [](const fs::path& p) { write_file(p, R"({"theme": "nord", "fontSize": 1)"); },
         "it is not valid JSON"},
        {"trailing text", [](const fs::path& p) { write_file(p, R"({"theme": "nord"} and more)"); },
         "it is not valid JSON"},
        {"empty", [](const fs::path& p) { write_file(p, ""); }, "it is not valid JSON"},
        {"a symlink loop", [](const fs::path& p) { fs::create_symlink(p.filename(), p); },
         "Too many levels of symbolic links"},
        {"a folder", [](const fs::path& p) { fs::create_directories(p); }, "Is a directory"},
    };
    // Root can read a file whatever its mode, so this case would not fail to read there.
    if (::geteuid() != 0)
        cases.push_back({"mode 000",
                         [](const fs::path& p) {
                             write_file(p, R"({"theme": "nord"})");
                             fs::permissions(p, fs::perms::none);
                         },
                         "Permission denied"});
    // Both files must behave alike, so every case runs once for preferences and once for layouts.
    for (const auto& [file, get, save, key] :
         {std::tuple{prefs(), "get_preferences", "save_preferences", "preferences"},
          std::tuple{layouts(), "get_layouts", "save_layouts", "layouts"}}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + " " + file.filename().string());
            fs::create_directories(f.data_dir());
            const std::string stem = file.stem().string();
            // Clears what the previous case left, otherwise the check for exactly one kept file
            // would fail from the second case on.
            for (const auto& k : kept_beside(f.data_dir(), stem)) fs::remove_all(k);
            c.make(file);
            // Taken before the read moves the entry, and without following links, because
            // following the looping symlink would fail.
            const auto kind = fs::symlink_status(file).type();
            auto r = f.call(get);
            ASSERT_FALSE(r.ok());
            const auto kept = kept_beside(f.data_dir(), stem);
            ASSERT_EQ(kept.size(), 1u);
            // The same kind afterwards shows that the entry itself was moved: a symlink stays a
            // symlink and a folder stays a folder.
            EXPECT_EQ(fs::symlink_status(kept[0]).type(), kind);
            EXPECT_EQ(r.error(), "Failed to read " + file.filename().string() + ": " + c.why +
                                     ". The unreadable file was kept as " + kept[0].string() + ".");
            // Looks at the entry itself, so a symlink still standing under the old name would
            // count as present.
            EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
            // With the damaged file out of the way, this save finds nothing stored and may start a
            // new file.
            ASSERT_TRUE(f.call(save, Json{{key, {{"theme", "dark"}}}}).ok());
            EXPECT_EQ(kept_beside(f.data_dir(), stem), kept) << "the kept file stays";
            // Frees the name for the next case; creating a symlink or a folder over the saved file
            // would fail.
            fs::remove(file);
        }
    }
    EXPECT_TRUE(read_bool_pref("shareAssetLinks", true));
}

// A file damaged after it was read (another program, a disk) is not written over either.
TEST_F(Preferences, SaveRefusesToReplaceAFileThatDoesNotRead) {
    fs::create_directories(f.data_dir());
    write_file(prefs(), "{half");
    // No read comes first, so the damaged file is still under its own name when the save checks
    // it.
    auto r = f.call("save_preferences", Json{{"preferences", {{"theme", "dark"}}}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "preferences.json was not saved: the stored file cannot be read (it is not valid JSON)");
    // Still at its path with the same bytes: a refused save neither rewrites nor moves it.
    EXPECT_EQ(read_file(prefs()), "{half");
}

TEST_F(Preferences, TypedReadersRefuseValuesOfTheWrongKind) {
    struct Case {
        const char* stored;
        std::uint64_t timeout;
    };
    // Zero is a real value and is kept as 0. A negative number, a fraction, a number in quotes and
    // null all give the default of 120.
    for (const Case& c :
         {Case{"0", 0}, Case{"45", 45}, Case{"-5", 120}, Case{"30.5", 120}, Case{"\"60\"", 120}, Case{"null", 120}}) {
        write_file(prefs(), std::string(R"({"assetHookTimeoutSecs": )") + c.stored + "}");
        EXPECT_EQ(asset_hook_timeout_secs(), c.timeout) << c.stored;
    }
    // The text "true" is not a boolean, so the first setting falls back to false, while the real
    // boolean in the second is used.
    write_file(prefs(), R"({"shareDepLinks": "true", "disableAllHooks": true})");
    EXPECT_FALSE(read_bool_pref("shareDepLinks", false));
    EXPECT_TRUE(read_bool_pref("disableAllHooks", false));
}

TEST_F(Preferences, SaveWritesSortedPrettyJsonWithoutTrailingNewline) {
    // The keys go in as b before a and z before y, so the sorted file cannot come from insertion
    // order.
    Json value = Json::object();
    value["b"] = 1;
    value["a"] = Json{{"z", true}, {"y", Json::array()}};
    ASSERT_TRUE(f.call("save_preferences", Json{{"preferences", value}}).ok());
    EXPECT_EQ(read_file(prefs()), "{\n  \"a\": {\n    \"y\": [],\n    \"z\": true\n  },\n  \"b\": 1\n}");
    // A value saved is seen by the next read, keys sorted.
    auto back = f.call("get_preferences").value();
    EXPECT_EQ(back.begin().key(), "a");
}

TEST_F(Preferences, SaveLayoutsCreatesTheDataFolder) {
    // Proves that the later save has to create the folder itself, and that reading layouts works
    // without one.
    ASSERT_FALSE(fs::exists(f.data_dir()));
    EXPECT_EQ(f.call("get_layouts").value(), Json::parse(R"({"activePreset":"default","presets":{}})"));
    ASSERT_TRUE(f.call("save_layouts", Json{{"layouts", Json{{"presets", {{"p", 1}}}}}}).ok());
    // Only what was saved comes back; the default `activePreset` is not added to it.
    EXPECT_EQ(f.call("get_layouts").value(), Json::parse(R"({"presets":{"p":1}})"));
}

TEST_F(Preferences, ConcurrentSavesNeverLeaveATornFile) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                // Each thread fills its values with its own letter, 'a' to 'd'. With 200 values of
                // 100 characters a file exceeds 20,000 bytes, which gives a reader a fair chance
                // to catch a partly written one.
                Json big = Json::object();
                for (int k = 0; k < 200; ++k)
                    big["key" + std::to_string(k)] = std::string(100, static_cast<char>('a' + t));
                ASSERT_TRUE(f.call("save_preferences", Json{{"preferences", big}}).ok());
                // Every read in between parses.
                const auto text = read_file(prefs());
                // Parsing with exceptions off marks bad text as discarded, so a torn file becomes
                // a test failure instead of an exception that ends the thread.
                ASSERT_FALSE(nlohmann::json::parse(text, nullptr, false).is_discarded());
            }
        });
    }
    // All 100 saves must be over before the folder is counted, or a temporary file still in use
    // could be seen.
    for (auto& th : threads) th.join();
    // No temporary files are left behind.
    int files = 0;
    for (const auto& e : fs::directory_iterator(f.data_dir())) {
        (void)e;
        ++files;
    }
    // The one remaining entry is the preferences file.
    EXPECT_EQ(files, 1);
}

}  // namespace
}  // namespace vorn
