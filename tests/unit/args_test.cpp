/*
 * Checks how typed values are read out of a command's JSON arguments. A required read answers
 * either the converted value or a message naming the command and the key, and an optional read
 * also accepts a missing key or a null. The expected messages are compared in full, so a change of
 * wording shows up here.
 */
#include <gtest/gtest.h>

#include "base/args.hpp"

namespace vorn {
namespace {

Json obj(const char* text) { return Json::parse(text); }

TEST(Args, MissingRequiredKey) {
    const Json a = obj(R"({"other":1})");
    auto r = Args("get_diff", a).get<std::string>("agentId");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "command get_diff missing required key agentId");
    // A non-object argument value has no keys.
    const Json n = nullptr;
    EXPECT_EQ(Args("get_diff", n).get<std::string>("agentId").error(), "command get_diff missing required key agentId");
}

TEST(Args, TypeErrorsNameKeyCommandAndReason) {
    struct Case {
        const char* args;
        const char* expected;
        // Hides the requested type behind one signature, so that string, boolean, integer and list
        // reads can share a table.
        std::function<std::string(const Args&)> read;
    };
    // These readers ask for the error straight away, so each row must be a read that fails.
    const auto str = [](const Args& a) { return a.get<std::string>("k").error(); };
    const auto boolean = [](const Args& a) { return a.get<bool>("k").error(); };
    const auto u32 = [](const Args& a) { return a.get<std::uint32_t>("k").error(); };
    const auto u16 = [](const Args& a) { return a.get<std::uint16_t>("k").error(); };
    const auto list = [](const Args& a) { return a.get<std::vector<std::string>>("k").error(); };
    const auto bytes = [](const Args& a) { return a.get<std::vector<std::uint8_t>>("k").error(); };
    // A JSON value of the wrong kind is an invalid type, while an integer that does not fit is an
    // invalid value: 4294967296, 65536 and 256 are each one past the top of u32, u16 and u8. A
    // fraction such as 1.5 counts as the wrong kind. For lists the message describes the offending
    // element, so ["a",2] complains about the 2.
    const Case cases[] = {
        {R"({"k":5})", "invalid args `k` for command `cmd`: invalid type: integer `5`, expected a string", str},
        {R"({"k":null})", "invalid args `k` for command `cmd`: invalid type: null, expected a string", str},
        {R"({"k":"true"})", "invalid args `k` for command `cmd`: invalid type: string \"true\", expected a boolean",
         boolean},
        {R"({"k":1})", "invalid args `k` for command `cmd`: invalid type: integer `1`, expected a boolean", boolean},
        {R"({"k":-1})", "invalid args `k` for command `cmd`: invalid value: integer `-1`, expected u32", u32},
        {R"({"k":4294967296})", "invalid args `k` for command `cmd`: invalid value: integer `4294967296`, expected u32",
         u32},
        {R"({"k":1.5})", "invalid args `k` for command `cmd`: invalid type: floating point `1.5`, expected u32", u32},
        {R"({"k":65536})", "invalid args `k` for command `cmd`: invalid value: integer `65536`, expected u16", u16},
        {R"({"k":{}})", "invalid args `k` for command `cmd`: invalid type: map, expected a sequence", list},
        {R"({"k":["a",2]})", "invalid args `k` for command `cmd`: invalid type: integer `2`, expected a string", list},
        {R"({"k":[1,256]})", "invalid args `k` for command `cmd`: invalid value: integer `256`, expected u8", bytes},
    };
    for (const auto& c : cases) {
        const Json a = obj(c.args);
        EXPECT_EQ(c.read(Args("cmd", a)), c.expected) << c.args;
    }
}

TEST(Args, AcceptsTheEdgesOfTheRanges) {
    // 4294967295 is the largest u32, one below the value refused above. The negative number is
    // fine for a signed type.
    const Json a = obj(R"({"max":4294967295,"zero":0,"t":true,"neg":-5})");
    Args args("cmd", a);
    EXPECT_EQ(*args.get<std::uint32_t>("max"), 4294967295u);
    EXPECT_EQ(*args.get<std::uint32_t>("zero"), 0u);
    EXPECT_TRUE(*args.get<bool>("t"));
    EXPECT_EQ(*args.get<std::int64_t>("neg"), -5);
}

TEST(Args, OptionalArgumentsMayBeMissingOrNullButNotIllTyped) {
    const Json a = obj(R"({"n":null,"s":"x","bad":3})");
    Args args("cmd", a);
    // An optional read has two layers: the outer result says whether the value was well typed, the
    // inner optional whether there was one. The arrow passes the first layer, and has_value() asks
    // the second.
    EXPECT_FALSE(args.opt<std::string>("missing")->has_value());
    EXPECT_FALSE(args.opt<std::string>("n")->has_value());
    EXPECT_EQ(**args.opt<std::string>("s"), "x");
    // A value of the wrong type is an error and is not treated as absent, with the same message a
    // required read gives.
    EXPECT_EQ(args.opt<std::string>("bad").error(),
              "invalid args `bad` for command `cmd`: invalid type: integer `3`, expected a string");
}

}  // namespace
}  // namespace vorn
