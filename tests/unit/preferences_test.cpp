#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "settings/preferences.hpp"
#include "support/core_fixture.hpp"

namespace vorn {
namespace {
namespace fs = std::filesystem;

using test::read_file;
using test::write_file;

class Preferences : public ::testing::Test {
protected:
    test::CoreFixture f;
    fs::path prefs() const { return f.data_dir() / "preferences.json"; }
    fs::path layouts() const { return f.data_dir() / "layouts.json"; }
};

TEST_F(Preferences, MissingFileGivesTheDefaultsAndTheReadersTheirs) {
    auto r = f.call("get_preferences");
    ASSERT_TRUE(r.ok());
    const Json& v = r.value();
    EXPECT_EQ(v.size(), 19u);
    EXPECT_EQ(v["fontSize"], 13);
    EXPECT_EQ(v["theme"], "dark");
    EXPECT_EQ(v["agentDefaults"]["agentType"], "ClaudeCode");
    EXPECT_TRUE(v["agentExtraArgs"]["KimiCode"].is_null());
    EXPECT_EQ(v["assetHookTimeoutSecs"], 120);
    EXPECT_TRUE(read_bool_pref("shareAssetLinks", true));
    EXPECT_FALSE(read_bool_pref("shareDepLinks", false));
    EXPECT_EQ(asset_hook_timeout_secs(), 120u);
}

TEST_F(Preferences, StoredValueIsAnsweredAsStored) {
    write_file(prefs(), R"({"fontSize": 15})");
    auto r = f.call("get_preferences");
    EXPECT_EQ(r.value(), Json::parse(R"({"fontSize":15})"));
    EXPECT_TRUE(read_bool_pref("shareAssetLinks", true));
    EXPECT_EQ(asset_hook_timeout_secs(), 120u);

    write_file(prefs(), "[1,2]");
    EXPECT_EQ(f.call("get_preferences").value(), Json::parse("[1,2]"));
    EXPECT_FALSE(read_bool_pref("disableAllHooks", false));
}

TEST_F(Preferences, BrokenFileAnswersDefaultsAndStaysUntouched) {
    write_file(prefs(), "{not json");
    auto r = f.call("get_preferences");
    EXPECT_EQ(r.value()["theme"], "dark");
    EXPECT_EQ(read_file(prefs()), "{not json");
}

TEST_F(Preferences, TypedReadersRefuseValuesOfTheWrongKind) {
    struct Case {
        const char* stored;
        std::uint64_t timeout;
    };
    for (const Case& c : {Case{"0", 0}, Case{"45", 45}, Case{"-5", 120}, Case{"30.5", 120}, Case{"\"60\"", 120},
                          Case{"null", 120}}) {
        write_file(prefs(), std::string(R"({"assetHookTimeoutSecs": )") + c.stored + "}");
        EXPECT_EQ(asset_hook_timeout_secs(), c.timeout) << c.stored;
    }
    write_file(prefs(), R"({"shareDepLinks": "true", "disableAllHooks": true})");
    EXPECT_FALSE(read_bool_pref("shareDepLinks", false));
    EXPECT_TRUE(read_bool_pref("disableAllHooks", false));
}

TEST_F(Preferences, SaveWritesSortedPrettyJsonWithoutTrailingNewline) {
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
    ASSERT_FALSE(fs::exists(f.data_dir()));
    EXPECT_EQ(f.call("get_layouts").value(), Json::parse(R"({"activePreset":"default","presets":{}})"));
    ASSERT_TRUE(f.call("save_layouts", Json{{"layouts", Json{{"presets", {{"p", 1}}}}}}).ok());
    EXPECT_EQ(f.call("get_layouts").value(), Json::parse(R"({"presets":{"p":1}})"));
}

TEST_F(Preferences, ConcurrentSavesNeverLeaveATornFile) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                Json big = Json::object();
                for (int k = 0; k < 200; ++k) big["key" + std::to_string(k)] = std::string(100, static_cast<char>('a' + t));
                ASSERT_TRUE(f.call("save_preferences", Json{{"preferences", big}}).ok());
                // Every read in between parses.
                const auto text = read_file(prefs());
                ASSERT_FALSE(nlohmann::json::parse(text, nullptr, false).is_discarded());
            }
        });
    }
    for (auto& th : threads) th.join();
    // No temporary files are left behind.
    int files = 0;
    for (const auto& e : fs::directory_iterator(f.data_dir())) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 1);
}

TEST_F(Preferences, UnreadableFileAnswersTheSystemError) {
    fs::create_directories(prefs());  // a folder in the file's place cannot be read as a file
    auto r = f.call("get_preferences");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Is a directory");
    EXPECT_TRUE(read_bool_pref("shareAssetLinks", true));
}

}  // namespace
}  // namespace vorn
