#include "base/raw_json.hpp"

#include <gtest/gtest.h>

#include <random>

#include "base/text.hpp"
#include "files/listing.hpp"
#include "host/bridge.hpp"
#include "worktree/diff.hpp"

namespace vorn {
namespace {

std::string library_dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string written(std::string_view s) {
    std::string out = "prefix:";
    append_json_string(out, s);
    return out.substr(7);
}

TEST(JsonText, StringsAreWrittenExactlyAsTheLibraryDumpsThem) {
    const std::string cases[] = {
        "",
        "plain/path.txt",
        "quote\" and back\\slash",
        std::string("nul\0inside", 10),
        "\x01\x08\x09\x0a\x0b\x0c\x0d\x1f\x7f",
        "esc \x1b[31m red",
        "\xc3\xbcn\xc3\xaf \xe2\x82\xac \xf0\x9f\x98\x80",  // 2, 3 and 4-byte forms
        "lone \x80 continuation",
        "overlong \xc0\x80 and \xe0\x80\x80",
        "surrogate \xed\xa0\x80",
        "beyond \xf4\x90\x80\x80 and \xf5\x80",
        "cut at the end \xe2\x82",
        "\xff\xfe",
    };
    for (const auto& s : cases) {
        EXPECT_EQ(written(s), library_dump(Json(s)))
            << "for " << Json(s).dump(-1, ' ', true, Json::error_handler_t::replace);
    }
    // Random bytes, heavy on the ranges that need care.
    std::mt19937 rng(1234);
    const unsigned char pool[] = {'a',  '"',  '\\', 0x00, 0x1f, 0x20, 0x7f, 0x80, 0xbf,
                                  0xc2, 0xdf, 0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
    for (int n = 0; n < 3000; ++n) {
        std::string s;
        const int len = static_cast<int>(rng() % 8);
        for (int i = 0; i < len; ++i) s.push_back(static_cast<char>(pool[rng() % sizeof pool]));
        ASSERT_EQ(written(s), library_dump(Json(s))) << "case " << n;
    }
}

TEST(JsonText, LossyStringsAreTheLenientDecodingAsTheLibraryDumpsIt) {
    const auto check = [](const std::string& s) {
        std::string out = "prefix:";
        const bool valid = append_json_string_lossy(out, s);
        EXPECT_EQ(out.substr(7), library_dump(Json(utf8_lossy(s)))) << testing::PrintToString(s);
        EXPECT_EQ(valid, utf8_valid(s)) << testing::PrintToString(s);
    };
    for (const std::string s :
         {"", "plain ascii text, longer than one word of eight", "\x1b[32m> \x1b[0mline \xE2\x9D\xAF caf\xC3\xA9\r\n",
          "lone \x80 continuation", "overlong \xc0\x80 and \xe0\x80\x80", "surrogate \xed\xa0\x80 x",
          "beyond \xf4\x90\x80\x80 and \xf5\x80", "cut at the end \xe2\x82", "\xff\xfe"})
        check(s);
    // Every byte that needs care, at every offset of a run longer than the eight-byte steps.
    for (const unsigned char b : {0x00, 0x08, 0x1b, 0x1f, 0x22, 0x5c, 0x7f, 0x80, 0xc3, 0xe2, 0xff}) {
        for (std::size_t at = 0; at < 20; ++at) {
            std::string s(19, 'a');
            s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), static_cast<char>(b));
            check(s);
        }
    }
    // Longer random texts, heavy on the ranges that need care.
    std::mt19937 rng(99);
    const unsigned char pool[] = {'a',  'b',  ' ',  '"',  '\\', 0x00, 0x1b, 0x1f, 0x20, 0x7f, 0x80, 0xa9,
                                  0xbf, 0xc2, 0xc3, 0xdf, 0xe0, 0xe2, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
    for (int n = 0; n < 3000; ++n) {
        std::string s;
        const int len = static_cast<int>(rng() % 48);
        for (int i = 0; i < len; ++i) s.push_back(static_cast<char>(rng() % 3 == 0 ? pool[rng() % sizeof pool] : 'x'));
        check(s);
    }
}

// The lenient literal of `s` as the library writes it, checked against the escaper.
void expect_lossy_matches_library(const std::string& s, const std::string& before = "prefix:") {
    std::string out = before;
    const bool valid = append_json_string_lossy(out, s);
    ASSERT_EQ(out.substr(0, before.size()), before);
    EXPECT_EQ(out.substr(before.size()), library_dump(Json(utf8_lossy(s)))) << testing::PrintToString(s);
    EXPECT_EQ(valid, utf8_valid(s)) << testing::PrintToString(s);
}

TEST(JsonText, LossyStringsHoldAcrossBlockEdgesAndGrowth) {
    // Each tricky piece at every offset across two sixteen-byte steps and the short end,
    // so a sequence or an escape is cut by a step's edge somewhere.
    const std::string pieces[] = {
        std::string("\0", 1),        // NUL
        "\x1b[0m",                   // escape sequence
        "\"\\",                      // quote and backslash together
        "\xE2\x80\xA8\xE2\x80\xA9",  // U+2028 and U+2029, kept as they are
        "\xF0\x9F\x98\x80",          // four-byte form
        "\xE2\x9D",                  // cut three-byte form
        "\xF0\x9F\x98",              // cut four-byte form
        "\xC0\xAF",                  // overlong
        "\xED\xBF\xBF",              // surrogate
        "\xF4\x90\x80\x80",          // above U+10FFFF
        "\x80\xBF",                  // lone continuations
        "\xC3\xA9\x7F\x1F ",         // two-byte form, DEL, last control
    };
    for (const auto& piece : pieces) {
        for (std::size_t at = 0; at <= 36; ++at) {
            std::string s(40, 'x');
            s.insert(at, piece);
            expect_lossy_matches_library(s);
            expect_lossy_matches_library(s.substr(0, at + piece.size()));  // the piece at the very end
        }
    }
    // Output that grows six-fold (every byte a control character) or threefold (every byte
    // ill-formed) outgrows the room made at the start, many times over.
    expect_lossy_matches_library(std::string(70000, '\x01'));
    expect_lossy_matches_library(std::string(70000, '\xFF'));
    std::string mixed;
    for (int i = 0; i < 5000; ++i) mixed += "\x1b[1;34m\xE2\x9D\xAF\xFF\"\r\n";
    expect_lossy_matches_library(mixed);
    // Appended after a long text already in the string, which stays as it was.
    expect_lossy_matches_library("tail \x1b\xC3", std::string(100000, 'p'));
}

// Many bytes that need care in one sixteen-byte step, side by side and in every mix: random
// texts drawn from those bytes and plain ones (a fixed seed, so a failure repeats).
TEST(JsonText, LossyStringsHoldWithManyEscapesAndSequencesInOneStep) {
    const std::string alphabet(
        "ab \x1b\"\\\n\r\t\x01\xC3\xA9\xE2\x9D\xAF\xF0\x9F\x98\x80\x80\xBF\xFF\xC0\xED\xA0\xF4\x90");
    std::uint32_t seed = 12345;
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    for (int t = 0; t < 3000; ++t) {
        std::string s;
        const std::uint32_t len = next() % 80;
        for (std::uint32_t k = 0; k < len; ++k) s += alphabet[next() % alphabet.size()];
        expect_lossy_matches_library(s);
    }
}

TEST(JsonText, ListingAndChangeRecordsMatchTheirTrees) {
    ListFilesResult listing;
    listing.files = {{"dir", true, false},
                     {"dir/a \"quoted\".txt", false, false},
                     {"link", false, true},
                     {"tab\there", false, false}};
    for (const bool truncated : {false, true}) {
        listing.truncated = truncated;
        EXPECT_EQ(to_json_text(listing), library_dump(to_json(listing)));
    }
    EXPECT_EQ(to_json_text(ListFilesResult{}), R"({"files":[],"truncated":false})");
    // Names with every kind of byte a path may hold, long enough to be read eight at a time.
    std::mt19937 names(7);
    const unsigned char bytes[] = {'a',  '/',  ' ',  '"',  '\\', 0x01, 0x08, 0x09, 0x0a, 0x0c,
                                   0x0d, 0x1b, 0x1f, 0x7f, 0xc3, 0xa9, 0xe2, 0x82, 0xac, 0xff};
    for (int n = 0; n < 2000; ++n) {
        std::string name;
        const int len = static_cast<int>(names() % 40) + 1;
        for (int i = 0; i < len; ++i)
            name.push_back(static_cast<char>(names() % 4 == 0 ? bytes[names() % sizeof bytes] : 'x'));
        listing.files = {{name, n % 2 == 0, n % 3 == 0}, {"plain/" + name + "/tail-long-enough", false, false}};
        EXPECT_EQ(to_json_text(listing), library_dump(to_json(listing))) << n;
    }

    std::vector<FileChange> changes;
    for (const FileStatus s :
         {FileStatus::Added, FileStatus::Modified, FileStatus::Deleted, FileStatus::Renamed, FileStatus::Unknown}) {
        FileChange c;
        c.path = std::string("p\\") + file_status_name(s);
        c.insertions = 18446744073709551615u;
        c.deletions = static_cast<std::uint64_t>(s);
        c.status = s;
        c.committed = s == FileStatus::Deleted;
        changes.push_back(c);
    }
    DiffResult d = make_diff_result("agent \"1\"", "/w/tree", changes);
    EXPECT_EQ(to_json_text(d), library_dump(to_json(d)));
    d.workspace_path = "/w";
    EXPECT_EQ(to_json_text(d), library_dump(to_json(d)));
    EXPECT_EQ(to_json_text(make_diff_result("", "", {})), library_dump(to_json(make_diff_result("", "", {}))));
}

TEST(JsonText, BridgeSendsARawAnswerAsTheSameTextAsItsTree) {
    ListFilesResult listing;
    listing.files = {{"a", true, false}, {"a/\xc3\xa9.txt", false, false}};
    const Json tree = to_json(listing);
    const Json raw = raw_json(to_json_text(listing));
    ASSERT_NE(raw_json_text(raw), nullptr);
    EXPECT_EQ(raw_json_text(tree), nullptr);
    EXPECT_EQ(result_message(42, CommandResult(raw)), result_message(42, CommandResult(tree)));
    // Handed over, the text becomes the message itself, with the same bytes.
    for (const std::uint64_t id : {std::uint64_t{1}, std::uint64_t{18446744073709551615u}}) {
        EXPECT_EQ(result_message(id, CommandResult(raw_json(to_json_text(listing)))),
                  result_message(id, CommandResult(tree)));
    }
    EXPECT_EQ(expand_raw_json(raw), tree);
    EXPECT_EQ(expand_raw_json(tree), tree);
    // Binary values that are not answers written as text stay what they are.
    const Json other = Json::binary({1, 2, 3});
    EXPECT_EQ(raw_json_text(other), nullptr);
    for (const Json& answer :
         {Json{{"text", "x"}}, Json::parse(R"({"\u0000raw_json":5})"), Json("{}"), Json::array()}) {
        EXPECT_EQ(raw_json_text(answer), nullptr) << answer.dump();
        EXPECT_EQ(expand_raw_json(answer), answer);
    }
}

}  // namespace
}  // namespace vorn
