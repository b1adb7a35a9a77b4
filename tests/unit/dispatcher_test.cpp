#include <gtest/gtest.h>

#include <set>

#include "support/core_fixture.hpp"

namespace vorn {
namespace {
namespace fs = std::filesystem;

TEST(Dispatcher, TableHoldsTheCommandNamesInOrder) {
    const auto& t = command_table();
    ASSERT_EQ(t.size(), 109u);
    std::set<std::string_view> unique;
    for (const auto& e : t) unique.insert(e.name);
    EXPECT_EQ(unique.size(), 109u);
    EXPECT_EQ(t[0].name, "spawn_agent");
    EXPECT_EQ(t[28].name, "validate_extra_args");
    EXPECT_EQ(t[53].name, "save_clipboard_image");
    EXPECT_EQ(t[54].name, "cleanup_temp_files");
    EXPECT_EQ(t[93].name, "check_git_repo");
    EXPECT_EQ(t[107].name, "set_attention_state");
    EXPECT_EQ(t[108].name, "flash_window");
    // The six inline commands are marked as such wherever they are built.
    for (const auto& e : t) {
        if (e.task) {
            EXPECT_EQ(e.inline_fn, nullptr) << e.name;
        }
    }
}

TEST(Dispatcher, NamesMatchByteForByte) {
    test::CoreFixture f;
    for (const char* name : {"Get_preferences", "get_preferences ", " get_preferences", "get-preferences", "nope"}) {
        auto r = f.call(name);
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.error(), std::string("Command ") + name + " not found");
    }
    EXPECT_TRUE(f.call("get_preferences").ok());
}

TEST(Dispatcher, InlineCommandsAnswerBeforeInvokeReturns) {
    test::CoreFixture f;
    bool answered = false;
    Json value;
    Request req{"validate_extra_args", Json{{"input", ""}}, [&](CommandResult r) {
                    answered = true;
                    value = r.value();
                }};
    ASSERT_TRUE(f.core().dispatcher.invoke(std::move(req)));
    EXPECT_TRUE(answered);
    EXPECT_TRUE(value.is_null());
}

TEST(Dispatcher, ArgumentErrorsStopTheBodyBeforeItRuns) {
    test::CoreFixture f;
    auto r = f.call("save_preferences", Json::object());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "command save_preferences missing required key preferences");
    EXPECT_FALSE(fs::exists(f.data_dir() / "preferences.json"));

    auto bad = f.call("validate_extra_args", Json{{"input", 5}});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "invalid args `input` for command `validate_extra_args`: invalid type: integer `5`, expected a string");
}

TEST(Dispatcher, ManyTaskCommandsInFlightAnswerOnceEach) {
    test::CoreFixture f;
    std::vector<std::future<CommandResult>> futures;
    std::vector<std::shared_ptr<std::promise<CommandResult>>> promises;
    for (int i = 0; i < 50; ++i) {
        auto p = std::make_shared<std::promise<CommandResult>>();
        futures.push_back(p->get_future());
        Request req{"get_layouts", Json::object(), [p](CommandResult r) { p->set_value(std::move(r)); }};
        ASSERT_TRUE(f.core().dispatcher.invoke(std::move(req)));
    }
    for (auto& fu : futures) {
        auto r = fu.get();
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value()["activePreset"], "default");
    }
}

}  // namespace
}  // namespace vorn
