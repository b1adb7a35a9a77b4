/*
 * Checks that page_receive_script wraps a JSON frame in a single call whose argument is pure ASCII
 * yet parses to the same JSON value. The tests cut the argument out of the script, look at its
 * bytes, then parse it and compare it with the input frame. Malformed UTF-8 gets its own test,
 * since such a frame cannot be compared with itself.
 */
#include "host/page_script.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>

namespace vorn {
namespace {

constexpr std::string_view kHead = "window.__vornBridge.receive(";

// The argument of the call, checked to be the whole script's only content.
std::string argument_of(const std::string& script) {
    EXPECT_TRUE(script.starts_with(kHead)) << script;
    EXPECT_TRUE(script.ends_with(")")) << script;
    // Drops the prefix and the closing parenthesis, leaving just the JSON text.
    return script.substr(kHead.size(), script.size() - kHead.size() - 1);
}

bool all_ascii(const std::string& s) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the comparison without
    // the cast.
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

TEST(PageScript, CarriesTheSameJsonValueInAsciiText) {
    struct Case {
        const char* what;
        std::string frame;
        std::string expect_inside;  // what the argument must contain
    };
    // For the surrogate pair, U+1F600 minus 0x10000 is 0xF600: its top ten bits give d83d, its low
    // ten de00. The line separator literal is split because "b" is a hex digit and would otherwise
    // join the \xA8 escape.
    const Case cases[] = {
        {"plain ASCII is kept byte for byte",
         R"({"kind":"event","event":"agent-activity","payload":{"agent_id":"a1"}})",
         R"({"kind":"event","event":"agent-activity","payload":{"agent_id":"a1"}})"},
        {"two-byte character", "{\"data\":\"caf\xC3\xA9\"}", R"(caf\u00e9)"},
        {"three-byte character and terminal escapes", "{\"data\":\"\\u001b[32m\xE2\x9D\xAF go\"}",
         R"(\u001b[32m\u276f go)"},
        {"character beyond the basic plane becomes a surrogate pair", "{\"data\":\"x\xF0\x9F\x98\x80y\"}",
         R"(x\ud83d\ude00y)"},
        {"line separators that older script parsers refuse",
         "{\"data\":\"a\xE2\x80\xA8"
         "b\"}",
         R"(a\u2028b)"},
        {"long ASCII runs around a character, across word boundaries",
         "{\"data\":\"" + std::string(13, 'a') + "\xC3\xA9" + std::string(21, 'b') + "\"}",
         std::string(13, 'a') + R"(\u00e9)" + std::string(21, 'b')},
        {"a batch of several messages",
         "{\"kind\":\"batch\",\"messages\":[{\"kind\":\"result\",\"id\":1,\"ok\":true,\"value\":\"\xC3\xA9\"},"
         "{\"kind\":\"event\",\"event\":\"e\",\"payload\":null}]}",
         R"("value":"\u00e9"},{"kind":"event")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string arg = argument_of(page_receive_script(c.frame));
        EXPECT_TRUE(all_ascii(arg)) << arg;
        EXPECT_NE(arg.find(c.expect_inside), std::string::npos) << arg;
        // Comparing parsed values accepts the changed spelling but catches a lost, doubled or
        // misplaced character.
        EXPECT_EQ(nlohmann::json::parse(arg), nlohmann::json::parse(c.frame)) << arg;
    }
}

TEST(PageScript, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    // The web engine turns script text with such bytes into nothing at all: the frame would be lost.
    const std::string frame =
        "{\"data\":\"a\xFF"
        "b\xC3\"}";
    const std::string arg = argument_of(page_receive_script(frame));
    EXPECT_TRUE(all_ascii(arg)) << arg;
    // One U+FFFD (EF BF BD) for each bad byte. The cut-off C3 must not swallow the quote after it,
    // or the JSON would no longer parse.
    EXPECT_EQ(nlohmann::json::parse(arg)["data"],
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vorn
