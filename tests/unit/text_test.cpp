/*
 * Checks text helpers byte by byte: UTF-8 repair and validation, JSON string writing and trimming
 * of white space. Tables pair raw bytes with exact results. Where a second judge exists the two
 * are compared: utf8_valid with utf8_lossy, append_json_string with nlohmann::json.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "base/raw_json.hpp"
#include "base/text.hpp"

namespace vorn {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedPart) {
    struct Case {
        std::string in;
        std::string out;
    };
    // U+FFFD, the replacement character, as UTF-8.
    const std::string R = "\xEF\xBF\xBD";
    // The number of R's is the number of ill-formed parts. F0 9F 98 is a proper start of a longer
    // sequence and gives one; ED A0 80 gives three, because A0 may not follow ED. The literal
    // after \xFF is split because b is a hex digit and would join the escape.
    const Case cases[] = {
        {"plain ascii", "plain ascii"},
        {"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {std::string("nul\0in", 6), std::string("nul\0in", 6)},
        {"a\xFF"
         "b",
         "a" + R + "b"},
        {"\xF0\x9F\x98"
         "A",
         R + "A"},                            // truncated 4-byte sequence: one replacement
        {"\xE2\x82", R},                      // truncated at the end
        {"\xC0\xAF", R + R},                  // overlong lead byte: each byte
        {"\xE0\x80\xAF", R + R + R},          // overlong 3-byte form
        {"\xED\xA0\x80", R + R + R},          // a surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
        {"\x80\x80", R + R},                  // lone continuation bytes
        {"\xE2\x28\xA1", R + "(" + R},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(Utf8Valid, AgreesWithTheLenientDecoderAndFindsCutOffTails) {
    struct Case {
        std::string in;
        bool valid;
        std::size_t tail;  // bytes of a cut-off sequence at the end
    };
    // A tail counts only if more bytes could complete it: E2 82 lacks one byte, so 2, while E2 28
    // can never become valid, so 0.
    const Case cases[] = {
        {"", true, 0},
        {"sixteen ascii ok", true, 0},
        {"eight by\xC3\xA9", true, 0},
        {"\xF0\x9F\x98\x80", true, 0},
        {"ab\xF0\x9F\x98", false, 3},
        {"ab\xE2\x82", false, 2},
        {"ab\xE2", false, 1},
        {"ab\xE2\x28", false, 0},      // not a prefix of anything valid
        {"ab\xF5", false, 0},          // never a lead byte
        {"ab\x80\x80\x80", false, 0},  // only continuation bytes
        {"0123456789\xED\xA0\x80", false, 0},
        {"0123456789abcdef\xC0\xAF", false, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_valid(c.in), c.valid) << testing::PrintToString(c.in);
        // Text is valid exactly when the lossy decoder has nothing to replace, so the two must not
        // drift apart.
        EXPECT_EQ(utf8_valid(c.in), utf8_lossy(c.in) == c.in) << testing::PrintToString(c.in);
        EXPECT_EQ(utf8_incomplete_tail(c.in), c.tail) << testing::PrintToString(c.in);
    }
}

TEST(Utf8Lossy, LongValidRunsAroundBadBytesSurviveWhole) {
    // Runs longer than the eight-byte steps, with bad bytes at word edges and inside words.
    const std::string R = "\xEF\xBF\xBD";
    // Twenty bytes are two eight-byte steps and four over, so a bad byte right after them sits
    // inside a word.
    const std::string ascii = "0123456789abcdefghij";
    const std::string multi = "caf\xC3\xA9 \xE2\x9D\xAF ";
    EXPECT_EQ(utf8_lossy(ascii + "\xFF" + ascii), ascii + R + ascii);
    EXPECT_EQ(utf8_lossy("\xFF" + multi + ascii + "\xC3"), R + multi + ascii + R);
    // FF is byte 7, the last of the first word, and FE is byte 8, the first of the next.
    EXPECT_EQ(utf8_lossy("1234567\xFF\xFE" + multi), "1234567" + R + R + multi);
}

TEST(JsonString, WritesWhatTheJsonLibraryWrites) {
    std::string every_control;
    for (int c = 0; c < 0x20; ++c) every_control += static_cast<char>(c);
    const std::string cases[] = {
        "",
        "plain text that is longer than a word",
        every_control,
        "quote \" and backslash \\ and slash / and DEL \x7F",
        "\x1b[32mgreen\x1b[0m\r\n\x1b]0;title\x07",
        "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80 \xE2\x80\xA8",
        std::string("nul\0inside", 11),
    };
    for (const auto& text : cases) {
        // The seven-character prefix shows that the function appends and keeps what was there;
        // substr(7) below skips it.
        std::string out = "prefix:";
        append_json_string(out, text);
        EXPECT_EQ(out, "prefix:" + nlohmann::json(text).dump()) << testing::PrintToString(text);
        EXPECT_EQ(nlohmann::json::parse(out.substr(7)).get<std::string>(), text);
    }
}

TEST(TrimWhitespace, RemovesUnicodeWhiteSpaceAtBothEnds) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Trimming goes by whole characters, as NO-BREAK SPACE is the two bytes C2 A0. Inner blanks
    // stay, and text of nothing but white space becomes empty.
    const Case cases[] = {
        {"  main\n", "main"},
        {"\t\r\n\v\f x y \n", "x y"},
        {"\xC2\xA0"
         "nbsp\xE3\x80\x80",
         "nbsp"},  // NO-BREAK SPACE, IDEOGRAPHIC SPACE
        {"\xE2\x80\xA8"
         "a\xE2\x80\x89",
         "a"},  // LINE SEPARATOR, THIN SPACE
        {"\xE2\x80\x8B"
         "zw",
         "\xE2\x80\x8B"
         "zw"},  // ZERO WIDTH SPACE is not white space
        {"\xC3\xA9", "\xC3\xA9"},
        {" \n ", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_whitespace(c.in), c.out) << testing::PrintToString(c.in);
}

}  // namespace
}  // namespace vorn
