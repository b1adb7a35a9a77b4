/*
 * Pins how an agent record is written as JSON and read back. Writing is compared with exact text,
 * so key order and explicit nulls count. Reading goes by two routes: agent_info_from_text, whose
 * errors end in a line and column, and agent_info_from_json, which takes a parsed value and has no
 * position to give. RFC 3339 times are also tested on their own. Many of the parameterised cases
 * build their input with with(), so their expected columns depend on the exact length of its text.
 */
#include <gtest/gtest.h>

#include "agent/records.hpp"

namespace vorn {
namespace {
using namespace std::chrono;

// Gives five keys and leaves out the other eleven, so reading it shows the defaults: ClaudeCode
// for agent_type, None for git_status and null for the rest.
const char* kMinimal =
    R"({"id":"a1","name":"Agent","state":{"type":"Init"},"started_at":"2025-01-02T12:00:01.500Z","files_changed":3})";

TEST(AgentInfoJson, WritesAllSixteenKeysInOrder) {
    auto info = agent_info_from_text(kMinimal);
    ASSERT_TRUE(info.ok()) << info.error();
    auto j = agent_info_to_json(*info);
    ASSERT_TRUE(j.ok());
    EXPECT_EQ(j->dump(),
              R"({"id":"a1","name":"Agent","state":{"type":"Init"},"agent_type":"ClaudeCode","workspace_path":null,)"
              R"("worktree_path":null,"started_at":"2025-01-02T12:00:01.500Z","files_changed":3,"source_branch":null,)"
              R"("worktree_branch":null,"git_status":"None","commit_hash":null,"pr_url":null,"pre_merge_hash":null,)"
              R"("merge_timestamp":null,"post_merge_worktree_hash":null})");
}

TEST(AgentInfoJson, FullRecordRoundTrips) {
    AgentInfo a;
    a.id = "x";
    a.name = "n";
    a.state = AgentState{AgentState::Type::Error, "boom"};
    a.agent_type = AgentType::KimiCode;
    a.workspace_path = "/w";
    a.worktree_path = "/w/t";
    // Compiles only where the system clock counts in nanoseconds, as in libstdc++; a coarser clock
    // would need a cast. The 123 ns force all nine fraction digits below.
    a.started_at = system_clock::time_point(seconds(1700000000) + nanoseconds(123));
    a.files_changed = 7;
    a.source_branch = "main";
    a.worktree_branch = "vorn/fox";
    a.git_status = GitStatus::PrCreated;
    a.commit_hash = "abc";
    a.pr_url = "https://x/pr/1";
    a.pre_merge_hash = "def";
    a.merge_timestamp = 1700000001;
    a.post_merge_worktree_hash = "0123";
    auto j = agent_info_to_json(a);
    ASSERT_TRUE(j.ok());
    EXPECT_EQ((*j)["state"].dump(), R"({"type":"Error","message":"boom"})");
    EXPECT_EQ((*j)["started_at"], "2023-11-14T22:13:20.000000123Z");
    auto back = agent_info_from_text(j->dump(2));
    ASSERT_TRUE(back.ok()) << back.error();
    // Compared as text after a trip from struct to JSON to indented text and back, so a field the
    // reader drops or alters shows up as a difference.
    EXPECT_EQ(agent_info_to_json(*back)->dump(), j->dump());
}

TEST(AgentInfoJson, InvalidUtf8PathCannotBeWritten) {
    AgentInfo a;
    a.worktree_path = std::string("/tmp/\xFF");
    auto j = agent_info_to_json(a);
    ASSERT_FALSE(j.ok());
    EXPECT_EQ(j.error(), "path contains invalid UTF-8 characters");
}

struct TimeCase {
    std::int64_t nanos;
    const char* text;
};
TEST(StartedAt, FractionDigitsFollowTheValue) {
    // The fraction comes in groups of three digits, the fewest that lose nothing: 0 ns gives none,
    // 250,000,000 ns gives 3, 1,000 ns gives 6 and 123 ns gives 9.
    const TimeCase cases[] = {{0, "2025-01-02T12:00:01Z"},
                              {1000, "2025-01-02T12:00:01.000001Z"},
                              {123, "2025-01-02T12:00:01.000000123Z"},
                              {250'000'000, "2025-01-02T12:00:01.250Z"}};
    const auto base = system_clock::time_point(seconds(1735819201));
    for (const auto& c : cases) {
        EXPECT_EQ(format_rfc3339_utc(base + nanoseconds(c.nanos)), c.text);
        auto parsed = parse_rfc3339(c.text);
        ASSERT_TRUE(parsed.ok()) << c.text;
        EXPECT_EQ(*parsed, base + nanoseconds(c.nanos));
    }
}

TEST(StartedAt, OffsetsAreHeldAsUtc) {
    auto t = parse_rfc3339("2025-01-02T14:00:01+02:00");
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(format_rfc3339_utc(*t), "2025-01-02T12:00:01Z");
    // Half a second before the epoch is a negative count. The seconds must round down to 23:59:59
    // with 0.5 left over; rounding towards zero would leave a negative fraction.
    EXPECT_EQ(format_rfc3339_utc(*parse_rfc3339("1969-12-31T23:59:59.5Z")), "1969-12-31T23:59:59.500Z");
}

// The fixed part ends in a comma, so extra_fields needs at least one member and no trailing comma.
// It is 86 characters long, and expected columns build on that: `"files_changed":-1` adds 18,
// which puts its error at column 104.
std::string with(const std::string& extra_fields) {
    return std::string(R"({"id":"a1","name":"Agent","state":{"type":"Init"},"started_at":"2025-01-02T12:00:01Z",)") +
           extra_fields + "}";
}

struct ReadCase {
    const char* name;
    std::string text;
    std::string expect;  // the error; empty: success
};

class ReadRecord : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadRecord, FromText) {
    auto r = agent_info_from_text(GetParam().text);
    if (GetParam().expect.empty()) {
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), GetParam().expect);
    }
}

// A fault is reported as soon as it is met, at the last character read. In duplicate_id the second
// key closes at column 14, before its value is looked at. A missing field is noticed only at the
// closing brace, so missing_files_changed ends at 86 + 19 + 1 = 106. This is why the short state
// and started_at cases can omit other required keys: their own fault comes first. The names become
// part of the test names and must stay unique.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadRecord,
    ::testing::Values(
        ReadCase{"minimal", kMinimal, ""},
        ReadCase{"unknown_key_skipped", with(R"("files_changed":0,"extra":{"deep":[1,2]})"), ""},
        ReadCase{"duplicate_id", R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
        ReadCase{"duplicate_unknown_is_fine", with(R"("files_changed":0,"x":1,"x":2)"), ""},
        ReadCase{"missing_files_changed", with(R"("git_status":"None")"),
                 "missing field `files_changed` at line 1 column 106"},
        ReadCase{"negative_files_changed", with(R"("files_changed":-1)"),
                 "invalid value: integer `-1`, expected u64 at line 1 column 104"},
        ReadCase{"fractional_files_changed", with(R"("files_changed":1.5)"),
                 "invalid type: floating point `1.5`, expected u64 at line 1 column 105"},
        ReadCase{"git_status_null", with(R"("files_changed":0,"git_status":null)"),
                 "invalid type: null, expected a string at line 1 column 121"},
        ReadCase{"agent_type_null", with(R"("files_changed":0,"agent_type":null)"),
                 "invalid type: null, expected string or map at line 1 column 121"},
        ReadCase{"agent_type_unknown", with(R"("files_changed":0,"agent_type":"Claude")"),
                 "unknown variant `Claude`, expected one of `ClaudeCode`, `Codex`, `KimiCode` at line 1 column 125"},
        ReadCase{"state_unknown", R"({"state":{"type":"Busy"}})",
                 "unknown variant `Busy`, expected one of `Init`, `Idle`, `Error` at line 1 column 23"},
        ReadCase{"state_error_without_message", R"({"state":{"type":"Error"}})",
                 "missing field `message` at line 1 column 25"},
        ReadCase{"state_without_type", R"({"state":{"message":"m"}})", "missing field `type` at line 1 column 24"},
        ReadCase{"state_duplicate_type", R"({"state":{"type":"Idle","type":"Init"}})",
                 "duplicate field `type` at line 1 column 30"},
        ReadCase{"started_at_not_string", R"({"started_at":5})",
                 "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 column 15"},
        ReadCase{"started_at_bad", R"({"started_at":"yesterday"})",
                 "input contains invalid characters at line 1 column 25"},
        ReadCase{"not_an_object", "[]", "invalid type: sequence, expected struct AgentInfo at line 1 column 2"},
        ReadCase{"second_line", "{\n\"id\": \"a\",\n\"id\": 1}", "duplicate field `id` at line 3 column 4"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(ReadRecordValue, DefaultsAndLenientStatus) {
    auto v = Json::parse(with(R"("files_changed":2,"git_status":"Rebasing","pr_url":null)"));
    auto r = agent_info_from_json(v);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->agent_type, AgentType::ClaudeCode);
    // An unrecognised status is not an error: it becomes Unknown, and the original word is lost
    // when the record is written again. An unrecognised agent_type is refused instead.
    EXPECT_EQ(r->git_status, GitStatus::Unknown);
    EXPECT_EQ(r->pr_url, std::nullopt);
    EXPECT_EQ((*agent_info_to_json(*r))["git_status"], "Unknown");

    // The message stands before the type here, so the reader may not rely on the order of keys
    // inside state.
    auto e = agent_info_from_json(Json::parse(R"({"id":"a","name":"n","state":{"message":"m","type":"Error"},)"
                                              R"("started_at":"2025-01-02T12:00:01Z","files_changed":0})"));
    ASSERT_TRUE(e.ok()) << e.error();
    EXPECT_EQ(e->state, (AgentState{AgentState::Type::Error, "m"}));
    auto idle = agent_info_from_json(Json::parse(R"({"id":"a","name":"n","state":{"type":"Idle","message":null},)"
                                                 R"("started_at":"2025-01-02T12:00:01Z","files_changed":0})"));
    ASSERT_TRUE(idle.ok());
    EXPECT_EQ(idle->state.type, AgentState::Type::Idle);
    auto missing = agent_info_from_json(Json::parse(R"({"id":"a"})"));
    ASSERT_FALSE(missing.ok());
    // Several keys are absent, and the error names the first one missing in the order in which
    // records are written.
    EXPECT_EQ(missing.error(), "missing field `name`");
}

}  // namespace
}  // namespace vorn
