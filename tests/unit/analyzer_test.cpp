/*
 * Checks how terminal output that arrives in arbitrary pieces is turned into plain text and
 * events. strip_ansi() and SkillDetector both keep an unfinished tail between calls, the first in
 * a string owned by the caller and the second inside the object, so chunks must be fed in order to
 * the same carry. The tables cut sequences and names at awkward places, and separate tests hold
 * both carries under kAnalysisCarryCap. The last test fixes the JSON text of the events.
 */
#include <gtest/gtest.h>

#include "agent/analyzer.hpp"

namespace vorn {
namespace {

struct StripCase {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> texts;  // one per chunk
    // What must still be waiting after the last chunk; an empty string means that nothing was left
    // unfinished.
    std::string final_carry;
};

class StripAnsi : public ::testing::TestWithParam<StripCase> {};

TEST_P(StripAnsi, GivesPlainTextPerChunk) {
    const auto& c = GetParam();
    // One carry serves all the chunks of a case. In csi_split the first call returns "ab" and
    // keeps the started sequence, and the second completes it with "1m" and returns "X".
    std::string carry;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) EXPECT_EQ(strip_ansi(carry, c.chunks[i]), c.texts[i]) << i;
    EXPECT_EQ(carry, c.final_carry);
}

// Some literals are cut in two because a hex escape takes in every hex digit that follows: "\x07b"
// would be read as one escape, not as a bell and a "b". Bytes that are not valid UTF-8, including
// a lone \x9b, come out as the replacement character EF BF BD, while bell, tab and line ends
// outside a sequence are kept. In lone_esc the "7" belongs to the escape from the chunk before, so
// only "y" remains.
INSTANTIATE_TEST_SUITE_P(Cases, StripAnsi,
                         ::testing::Values(StripCase{"colour", {"\x1b[31mred\x1b[0m"}, {"red"}, ""},
                                           StripCase{"csi_split", {"ab\x1b[3", "1mX"}, {"ab", "X"}, ""},
                                           StripCase{"csi_split_carry", {"ab\x1b[3"}, {"ab"}, "\x1b[3"},
                                           StripCase{"osc_bel",
                                                     {"a\x1b]0;my title\x07"
                                                      "b"},
                                                     {"ab"},
                                                     ""},
                                           StripCase{"osc_st", {"a\x1b]0;t\x1b\\b"}, {"ab"}, ""},
                                           StripCase{"osc_split_in_st", {"a\x1b]0;t\x1b", "\\b"}, {"a", "b"}, ""},
                                           StripCase{"lone_esc", {"x\x1b", "7y"}, {"x", "y"}, ""},
                                           StripCase{"two_byte",
                                                     {"a\x1b"
                                                      "7b\x1b"
                                                      "8c"},
                                                     {"abc"},
                                                     ""},
                                           StripCase{"controls_kept",
                                                     {"a\r\n\tb\x07\x9b"
                                                      "c"},
                                                     {"a\r\n\tb\x07\xEF\xBF\xBD"
                                                      "c"},
                                                     ""},
                                           StripCase{"utf8_kept", {"\x1b[1m\xE2\x9D\xAF ok"}, {"\xE2\x9D\xAF ok"}, ""},
                                           StripCase{"invalid_utf8",
                                                     {"a\xFF"
                                                      "b"},
                                                     {"a\xEF\xBF\xBD"
                                                      "b"},
                                                     ""}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(StripAnsiCarry, UnterminatedStringCommandCannotGrowTheCarry) {
    std::string carry;
    EXPECT_EQ(strip_ansi(carry, "before\x1b]0;"), "before");
    // Each piece is three times the cap, so a carry that stored the title text would break the
    // limit on the first round.
    const std::string body(3 * kAnalysisCarryCap, 'x');
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(strip_ansi(carry, body), "");
        EXPECT_LE(carry.size(), kAnalysisCarryCap);
    }
    // Still inside the string command: its end and the text after it come out right.
    EXPECT_EQ(strip_ansi(carry, "tail\x07visible"), "visible");
    EXPECT_EQ(carry, "");
}

struct SkillCase {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> skills_found;
};

class Skills : public ::testing::TestWithParam<SkillCase> {};

TEST_P(Skills, DetectsSlashCommandsAtThePrompt) {
    // Only these two names are known, so /deploy gives no event although it is typed at a prompt.
    SkillDetector d({"review", "test"});
    std::vector<std::string> found;
    // Chunks go through one detector, so a name begun in one can be finished in the next. std::get
    // throws if an event is of another type, which fails the test.
    for (const auto& c : GetParam().chunks)
        for (const auto& ev : d.detect(c)) found.push_back(std::get<SkillInvoked>(ev).skill);
    EXPECT_EQ(found, GetParam().skills_found);
}

// A skill counts when a single marker starts the line, and a carriage return starts a line too. A
// dash continues the name, so /review-pr is a different skill, while an underscore ends it and
// /review_pr counts as review. A name at the end of a chunk has to wait, since the next piece may
// be "-pr". Repeats are reported each time.
INSTANTIATE_TEST_SUITE_P(
    Cases, Skills,
    ::testing::Values(SkillCase{"plain_prompt", {"> /review\n"}, {"review"}},
                      SkillCase{"fancy_marker", {"  \xE2\x9D\xAF  /test and more words\n"}, {"test"}},
                      SkillCase{"after_cr", {"junk\r> /review\n"}, {"review"}},
                      SkillCase{"text_before", {"see /review\n"}, {}}, SkillCase{"no_marker", {"/review\n"}, {}},
                      SkillCase{"two_markers", {"> > /review\n"}, {}}, SkillCase{"upper_case", {"> /Review\n"}, {}},
                      SkillCase{"longer_name", {"> /review-pr\n"}, {}},
                      SkillCase{"underscore_ends_name", {"> /review_pr\n"}, {"review"}},
                      SkillCase{"unknown_skill", {"> /deploy\n"}, {}}, SkillCase{"digits_only", {"> /123\n"}, {}},
                      SkillCase{"name_at_end_waits", {"> /review"}, {}},
                      SkillCase{"same_line_twice", {"> /review\n", "> /review\n"}, {"review", "review"}},
                      SkillCase{"split_name", {"> /rev", "iew\n"}, {"review"}},
                      SkillCase{"split_name_without_prompt", {"x /rev", "iew\n"}, {}},
                      SkillCase{"split_longer_name", {"> /review", "-pr\n"}, {}},
                      SkillCase{"two_lines_one_chunk", {"> /review\n> /test\n"}, {"review", "test"}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(SkillCarry, KeepsOnlyTheSlashAndNameAndStaysBounded) {
    SkillDetector d({"review"});
    EXPECT_TRUE(d.detect("> /rev").empty());
    // The marker is not kept: the prompt was already seen when the name was cut off, so "/rev" is
    // enough to finish it.
    EXPECT_EQ(d.carry(), "/rev");
    d.detect("iew\n");
    EXPECT_EQ(d.carry(), "");
    // A name that never ends must not be stored whole; this one is twice the cap.
    const std::string long_name = "> /" + std::string(2 * kAnalysisCarryCap, 'a');
    EXPECT_TRUE(d.detect(long_name).empty());
    EXPECT_LE(d.carry().size(), kAnalysisCarryCap);
}

TEST(PtyEventJson, VariantNameComesFirst) {
    // The comparison is on the dumped text, so the order of the keys counts as well as their
    // values, and the port must be a number without quotes.
    EXPECT_EQ(pty_event_to_json(SkillInvoked{"review"}).dump(), R"({"type":"SkillInvoked","skill":"review"})");
    EXPECT_EQ(pty_event_to_json(UrlDetected{"http://x", 80}).dump(),
              R"({"type":"UrlDetected","url":"http://x","port":80})");
    EXPECT_EQ(pty_event_to_json(TitleInferred{"t"}).dump(), R"({"type":"TitleInferred","title":"t"})");
}

}  // namespace
}  // namespace vorn
