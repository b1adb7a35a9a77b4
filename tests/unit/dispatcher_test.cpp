/*
 * Checks how a command name and its Json arguments lead to an answer: the table is searched for
 * the exact name, the arguments are read by declared key and type, and the reply arrives through
 * the request's callback. Inline commands reply during the call to invoke, while task commands may
 * reply later, so those tests wait on futures.
 */
#include <gtest/gtest.h>

#include <set>

#include "support/core_fixture.hpp"

namespace vorn {
namespace {
namespace fs = std::filesystem;

TEST(Dispatcher, TableHoldsTheCommandNamesInOrder) {
    const auto t = command_table();
    std::set<std::string_view> unique;
    // A set drops repeated names, so equal sizes below prove that each name is there once.
    for (const auto& e : t) unique.insert(e.name);
    EXPECT_EQ(unique.size(), t.size());
    EXPECT_EQ(t.front().name, "spawn_agent");
    EXPECT_EQ(t.back().name, "flash_window");
    // The inline commands are marked as such wherever they are built.
    for (const auto& e : t) {
        // An entry that runs as a task must not carry an inline function as well.
        if (e.task) {
            EXPECT_EQ(e.inline_fn, nullptr) << e.name;
        }
    }
}

// A body that reads a key its entry does not declare answers so at once, whatever the caller sent.
TEST(Dispatcher, AKeyTheEntryDoesNotDeclareIsAnError) {
    // The key "other" is present and holds an integer, so the failed read below can only come from
    // the missing declaration.
    const Args declared = command_args("validate_extra_args", Json{{"input", "x"}, {"other", 1}});
    EXPECT_TRUE(declared.get<std::string>("input").ok());
    const auto undeclared = declared.get<int>("other");
    ASSERT_FALSE(undeclared.ok());
    EXPECT_EQ(undeclared.error(),
              "command validate_extra_args reads key other, which its entry in the command table does not declare");
    // Arguments not built from the table are not checked.
    EXPECT_TRUE(Args("anything", Json{{"other", 1}}).get<int>("other").ok());
}

TEST(Dispatcher, NamesMatchByteForByte) {
    test::CoreFixture f;
    // Wrong case, a trailing blank, a leading blank and a hyphen for the underscore: names are
    // neither trimmed nor normalised.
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
    // The callback captures locals by reference, which works because this command replies before
    // invoke returns.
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
    // The missing file shows that the body never got as far as saving.
    EXPECT_FALSE(fs::exists(f.data_dir() / "preferences.json"));

    // Here the key is present but has the wrong type, which gives a different message from the
    // missing key above.
    auto bad = f.call("validate_extra_args", Json{{"input", 5}});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(),
              "invalid args `input` for command `validate_extra_args`: invalid type: integer `5`, expected a string");
}

TEST(Dispatcher, ManyTaskCommandsInFlightAnswerOnceEach) {
    test::CoreFixture f;
    std::vector<std::future<CommandResult>> futures;
    std::vector<std::shared_ptr<std::promise<CommandResult>>> promises;
    for (int i = 0; i < 50; ++i) {
        // The callback holds its own share of the promise, so the promise lives until the answer
        // arrives. A second answer would make set_value throw.
        auto p = std::make_shared<std::promise<CommandResult>>();
        futures.push_back(p->get_future());
        Request req{"get_layouts", Json::object(), [p](CommandResult r) { p->set_value(std::move(r)); }};
        ASSERT_TRUE(f.core().dispatcher.invoke(std::move(req)));
    }
    for (auto& fu : futures) {
        // Blocks until this request is answered. The futures are read in the order of sending,
        // whatever order the answers come in.
        auto r = fu.get();
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value()["activePreset"], "default");
    }
}

}  // namespace
}  // namespace vorn
