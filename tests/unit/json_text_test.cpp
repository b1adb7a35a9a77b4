/*
 * Checks helpers that handle JSON text too deep, too broken or too long to use as it stands. The
 * depth tests feed texts straight to the depth count, then to the two parse functions and the
 * error text function, which must refuse the same nesting. Later tests read a number member out of
 * texts that do not parse, and cut long texts for messages. The tests share no state, only the two
 * builders of nested text, so they can run in any order.
 */
#include "base/json_text.hpp"

#include <gtest/gtest.h>

#include "base/emitter.hpp"
#include "error/app_error.hpp"

namespace vorn {
namespace {

// Depth 3 gives [[[]]], with nothing inside the innermost pair.
std::string nested(std::size_t depth, char open = '[', char close = ']') {
    return std::string(depth, open) + std::string(depth, close);
}

// Objects nested `depth` deep: {"a":{"a":...{}...}}.
std::string nested_objects(std::size_t depth) {
    // The innermost {} is itself one level, so the loop adds only depth - 1 wrappers: depth 3
    // gives {"a":{"a":{}}}. The depth must be at least 1, as depth - 1 wraps around at 0.
    std::string text;
    for (std::size_t i = 1; i < depth; ++i) text += R"({"a":)";
    text += "{}";
    text += std::string(depth - 1, '}');
    return text;
}

TEST(JsonDepth, CountsArraysAndObjectsButNotBracketsInStrings) {
    struct Case {
        std::string name;
        std::string text;
        // The limit is inclusive: [1,2] is within 1, [[1]] is not.
        std::size_t limit;
        bool within;
    };
    // The count is of levels open at once, not of brackets: [[1],[2],{"a":3}] opens four but never
    // holds more than two. In ["\\", [[1]]] the second backslash is the escaped one, so the next
    // quote ends the string and the brackets after it reach 3. In ]]]][[ the leading closings must
    // leave the count at zero, so the two openings reach exactly 2.
    const std::vector<Case> cases = {
        {"scalar", "17", 0, true},
        {"one level at limit 1", "[1,2]", 1, true},
        {"two levels at limit 1", "[[1]]", 1, false},
        {"siblings do not add up", "[[1],[2],{\"a\":3}]", 2, true},
        {"objects count too", R"({"a":{"b":1}})", 1, false},
        {"brackets in strings", R"(["[[[[{{{{", "]]]]"])", 1, true},
        {"escaped quote keeps the string open", R"(["\"[[[[", 1])", 1, true},
        {"escaped backslash closes the string", R"(["\\", [[1]]])", 2, false},
        {"closing before opening does not go negative", "]]]][[", 2, true},
        {"exactly at the bound", nested(kMaxJsonDepth), kMaxJsonDepth, true},
        {"one beyond the bound", nested(kMaxJsonDepth + 1), kMaxJsonDepth, false},
        {"objects one beyond the bound", nested_objects(kMaxJsonDepth + 1), kMaxJsonDepth, false},
        {"far beyond", nested(100000), kMaxJsonDepth, false},
        {"unterminated string", R"(["[[[)", 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json_depth_within(c.text, c.limit), c.within);
    }
}

TEST(JsonDepth, ParsersRefuseDeepTextsAndKeepTheRest) {
    const std::string deep = R"({"v":)" + nested(100000) + "}";
    const std::string deep_objects = nested_objects(100000);
    // Pointers keep the list from copying the two long strings.
    for (const std::string* text : {&deep, &deep_objects}) {
        auto checked = parse_json_checked<nlohmann::json>(*text);
        // An ASSERT leaves the test at once, so error() is read only from a result that failed.
        ASSERT_FALSE(checked.ok());
        EXPECT_EQ(checked.error(), "JSON nested deeper than 512 levels");
        EXPECT_TRUE(parse_json_bounded<Json>(*text).is_discarded());
        EXPECT_EQ(json_parse_error_text(*text), "JSON nested deeper than 512 levels");
    }

    // The deepest value allowed parses whole, and serialises (which recurses) back to the same text.
    const std::string at_bound = nested(kMaxJsonDepth);
    // The bound is inclusive here too: 512 levels parse, and the text has no spaces, so the
    // compact dump can match it byte for byte.
    auto ok = parse_json_checked<Json>(at_bound);
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(ok->dump(), at_bound);

    auto broken = parse_json_checked<nlohmann::json>(R"({"a":"abc\ud83d"})");
    ASSERT_FALSE(broken.ok());
    EXPECT_TRUE(broken.error().starts_with("[json.exception.parse_error.101]")) << broken.error();
    EXPECT_NE(broken.error().find("surrogate"), std::string::npos) << broken.error();
}

TEST(JsonDepth, ParseErrorsQuoteABoundedPartOfTheText) {
    // The bad escape comes after a mebibyte of y, so a message quoting all that was read would be
    // as long as the text.
    const std::string text = R"({"a":")" + std::string(1u << 20, 'y') + R"(\ud800"})";
    const std::string why = json_parse_error_text(text);
    // The 64 bytes leave room for the note on how much was left out.
    EXPECT_LE(why.size(), kMaxErrorTextBytes + 64);
    EXPECT_NE(why.find("yyyy"), std::string::npos);
    EXPECT_NE(why.find(" more bytes)"), std::string::npos);
}

TEST(PeekJsonMember, ReadsATopLevelIdFromTextsThatDoNotParse) {
    struct Case {
        std::string name;
        std::string text;
        // No value means that no usable number was found, which differs from an id of 0.
        std::optional<std::uint64_t> id;
    };
    // A number counts only once something after it shows that it is complete: {"id":5, gives 5,
    // but {"id":7 gives none, since more digits could have followed. The largest accepted value is
    // 18446744073709551615, and one more overflows to none. An id inside args or an array element
    // is not top level.
    const std::vector<Case> cases = {
        {"valid", R"({"kind":"invoke","id":17,"cmd":"x"})", 17},
        {"spaces", "{ \"id\" :\t42 \n}", 42},
        {"after a broken string", R"({"cmd":"abc\ud83d","id":9,"args":{}})", 9},
        {"after nested values with brackets in strings",
         R"({"a":[{"b":"]},{"}],"c":[1,[2]],"n":-1.5e3,"t":true,"id":3})", 3},
        {"before a cut", R"({"kind":"invoke","id":5,"args":{"x":[)", 5},
        {"max", R"({"id":18446744073709551615,"x":"\ud800"})", UINT64_MAX},
        {"zero", R"({"id":0})", 0},
        {"only nested", R"({"args":{"id":7}})", std::nullopt},
        {"string id", R"({"id":"7"})", std::nullopt},
        {"negative", R"({"id":-7})", std::nullopt},
        {"fraction", R"({"id":7.5})", std::nullopt},
        {"leading zero", R"({"id":07})", std::nullopt},
        {"overflow", R"({"id":18446744073709551616})", std::nullopt},
        {"cut in the number", R"({"id":7)", std::nullopt},
        {"array", R"([{"id":7}])", std::nullopt},
        {"key cut", R"({"i)", std::nullopt},
        {"value cut before the id", R"({"a":"abc)", std::nullopt},
        {"empty", "", std::nullopt},
        {"garbage between members", R"({"a":1 x "id":7})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(peek_json_uint_member(c.text, "id"), c.id);
    }
}

TEST(ClipText, CutsLongTextsAtACharacterBoundaryAndSaysHowMuchIsLeftOut) {
    struct Case {
        std::string name;
        std::string text;
        // The bound covers the bytes kept from the text. The ellipsis and the count come on top of
        // it.
        std::size_t max;
        std::string clipped;
    };
    // Sizes are in bytes. In the two-byte case the text has 4 + 2 + 2 = 8 bytes and the cut at 5
    // falls inside the é, so it moves back to 4 and leaves 4 out. The four-byte case moves back
    // from 4 to 2 and leaves out 6 of 8.
    const std::vector<Case> cases = {
        {"short", "abc", 5, "abc"},
        {"exactly the bound", "abcde", 5, "abcde"},
        {"ascii", "abcdefgh", 5, "abcde\u2026 (3 more bytes)"},
        // "é" is two bytes; cutting after its first byte would leave invalid UTF-8.
        {"inside a two-byte character", "abcd\u00e9fg", 5, "abcd\u2026 (4 more bytes)"},
        {"inside a four-byte character", "ab\U0001F600cd", 4, "ab\u2026 (6 more bytes)"},
        {"after a whole character", "abc\u00e9fg", 5, "abc\u00e9\u2026 (2 more bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clip_text(c.text, c.max), c.clipped);
    }
    // This is 10485760 bytes, and keeping 300 leaves the 10485460 named below. Only the sizes are
    // compared, so a failure does not print megabytes.
    const std::string huge(10u << 20, '/');
    EXPECT_EQ(clip_text(huge).size(), kMaxQuotedBytes + std::string("\u2026 (10485460 more bytes)").size());
}

}  // namespace
}  // namespace vorn
