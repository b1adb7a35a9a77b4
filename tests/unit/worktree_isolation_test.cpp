/*
 * Runs write_isolation_files against real temporary worktrees and compares what lands on disk,
 * then checks merge_json by itself. The isolation tests seed a worktree with files or links where
 * needed, pass pairs of relative path and text, and read the results back. A recorder passed to
 * the call collects emitted events, so a clean run shows an empty list and a failed one shows a
 * single payload. Files that do not exist yet take the text as given, while existing ones are
 * merged as JSON or given a marked block.
 */
#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "unit/worktree_test_support.hpp"
#include "worktree/isolation.hpp"

namespace vorn {
namespace {
namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::WorktreeEventRecorder;
using test::write_file;

const std::string kNotice = "IMPORTANT: stay inside this worktree.";
// Here defaultMode stands before allow, while merged output sorts its keys. The order therefore
// shows whether a file was written verbatim or went through the JSON serialiser.
const std::string kSettings =
    "{\n  \"permissions\": {\n    \"defaultMode\": \"acceptEdits\",\n    \"allow\": [\n      \"Read\",\n      "
    "\"Glob\",\n"
    "      \"Grep\"\n    ]\n  }\n}";

std::vector<std::pair<std::string, std::string>> claude_files() {
    return {{".claude/CLAUDE.md", kNotice}, {".claude/settings.local.json", kSettings}};
}

Json failure_payload(const std::string& id) {
    return Json::parse(
        R"({"agent_id":")" + id +
        R"(","event":{"message":"Worktree isolation could not be written \u2014 agent may modify files outside the worktree.","type":"IsolationWriteFailed"}})");
}

TEST(Isolation, FreshFilesHoldExactlyTheKindsTexts) {
    TempDir wt;
    WorktreeEventRecorder em;
    write_isolation_files("a1", wt.path(), claude_files(), em);
    // With no earlier file there is nothing to preserve, so the text carries no marker lines and
    // no added newline.
    EXPECT_EQ(read_file(wt / ".claude/CLAUDE.md"), kNotice);
    EXPECT_EQ(read_file(wt / ".claude/settings.local.json"), kSettings);
    EXPECT_TRUE(em.events().empty());
}

TEST(Isolation, TextGetsOneMarkedBlockAndJsonIsMerged) {
    TempDir wt;
    WorktreeEventRecorder em;
    // The trailing blank lines, one of them holding spaces, are trimmed before the block is added,
    // which leaves exactly one empty line between the rules and the start marker.
    write_file(wt / ".claude/CLAUDE.md", "# Project rules\n\n\n  \n");
    write_file(wt / ".claude/settings.local.json",
               R"({"zeta": true, "permissions": {"allow": ["Bash", "Read"], "defaultMode": "ask"}})");
    write_isolation_files("a1", wt.path(), claude_files(), em);
    const std::string block =
        "# Project rules\n\n<!-- VORN-ISOLATION-START -->\n" + kNotice + "\n<!-- VORN-ISOLATION-END -->\n";
    EXPECT_EQ(read_file(wt / ".claude/CLAUDE.md"), block);
    // The allow list keeps its own order and gains only what it lacks: Bash, Read plus Read, Glob,
    // Grep gives Bash, Read, Glob, Grep. The scalar "ask" gives way to "acceptEdits", and the
    // unrelated key zeta survives.
    EXPECT_EQ(
        read_file(wt / ".claude/settings.local.json"),
        "{\n  \"permissions\": {\n    \"allow\": [\n      \"Bash\",\n      \"Read\",\n      \"Glob\",\n      \"Grep\"\n"
        "    ],\n    \"defaultMode\": \"acceptEdits\"\n  },\n  \"zeta\": true\n}");

    // A second preparation changes nothing.
    write_isolation_files("a1", wt.path(), claude_files(), em);
    // The existing block is recognised by its markers; appending another one would break this
    // equality.
    EXPECT_EQ(read_file(wt / ".claude/CLAUDE.md"), block);
    EXPECT_TRUE(em.events().empty());
}

TEST(Isolation, BrokenJsonIsReplacedAndUpperCaseExtensionsMerge) {
    TempDir wt;
    WorktreeEventRecorder em;
    write_file(wt / "a.json", "{ not json");
    // If the extension were compared case-sensitively, this file would be handled as text and get
    // a marker block instead of a merged key.
    write_file(wt / "B.JSON", R"({"own": 1})");
    write_isolation_files("a1", wt.path(), {{"a.json", R"({"k": 2})"}, {"B.JSON", R"({"k": 2})"}}, em);
    // Unparsable content leaves nothing to merge into, so the supplied text is stored in its own
    // compact form. The merged file below is indented by two spaces instead.
    EXPECT_EQ(read_file(wt / "a.json"), R"({"k": 2})");
    EXPECT_EQ(read_file(wt / "B.JSON"), "{\n  \"k\": 2,\n  \"own\": 1\n}");
    EXPECT_TRUE(em.events().empty());
}

TEST(Isolation, LinksLeadingOutOfTheWorktreeAreNeverWrittenThrough) {
    TempDir wt, outside;
    WorktreeEventRecorder em;
    write_file(outside / "AGENTS.md", "theirs");
    write_file(outside / "settings.local.json", R"({"theirs": true})");
    fs::create_symlink(outside / "AGENTS.md", wt / "AGENTS.md");
    fs::create_symlink(outside / "KIMI.md", wt / "KIMI.md");  // dangling, pointing out
    // Here the folder is the link, so .claude/settings.local.json would resolve to the outside
    // settings file although its last component is no link.
    fs::create_symlink(outside.path(), wt / ".claude");
    write_file(wt / "docs/RULES.md", "inside");
    fs::create_symlink("docs/RULES.md", wt / "RULES.md");  // inside: written through

    write_isolation_files("k1", wt.path(),
                          {{"AGENTS.md", kNotice},
                           {"KIMI.md", kNotice},
                           {".claude/settings.local.json", kSettings},
                           {"RULES.md", kNotice},
                           {"../escape.md", kNotice}},
                          em);

    EXPECT_EQ(read_file(outside / "AGENTS.md"), "theirs");
    // Opening the dangling link for writing would have created this file.
    EXPECT_FALSE(fs::exists(outside / "KIMI.md"));
    EXPECT_EQ(read_file(outside / "settings.local.json"), R"({"theirs": true})");
    EXPECT_FALSE(fs::exists(wt.path().parent_path() / "escape.md"));
    // The link itself must survive: the block goes into its target, and the link is not replaced
    // by a regular file.
    EXPECT_TRUE(fs::is_symlink(wt / "RULES.md"));
    EXPECT_NE(read_file(wt / "docs/RULES.md").find("<!-- VORN-ISOLATION-START -->"), std::string::npos);
    const auto events = em.events();
    // Four of the five entries are refused, yet the call reports once. The good RULES.md entry is
    // still written, so a refusal does not stop the rest.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "agent-event");
    EXPECT_EQ(events[0].second, failure_payload("k1"));
    // Comparing the dumps also pins the serialised text, beyond equality of the parsed values.
    EXPECT_EQ(events[0].second.dump(), failure_payload("k1").dump());
}

TEST(Isolation, UnwritableEntriesGiveExactlyOneFailureEvent) {
    TempDir wt;
    WorktreeEventRecorder em;
    // A regular file in the folder's place makes both entries fail, because neither can have
    // .claude as its parent directory.
    write_file(wt / ".claude", "a file where the folder should be");
    write_isolation_files("k2", wt.path(), claude_files(), em);
    EXPECT_EQ(read_file(wt / ".claude"), "a file where the folder should be");
    ASSERT_EQ(em.events().size(), 1u);
    EXPECT_EQ(em.events()[0].second, failure_payload("k2"));
}

TEST(MergeJson, ObjectsMergeArraysUnionScalarsReplace) {
    auto base = nlohmann::json::parse(R"({"a":{"x":1,"l":[1,{"o":1}]},"s":"old","t":[1]})");
    // Array elements are compared by value, so {"o":1} is not added again and the repeated 2 goes
    // in once. Where the kinds differ, the new value wins: s turns from string to object, t from
    // array to string.
    merge_json(base, nlohmann::json::parse(R"({"a":{"y":2,"l":[{"o":1},2,2]},"s":{"new":true},"t":"flat"})"));
    EXPECT_EQ(base, nlohmann::json::parse(R"({"a":{"x":1,"y":2,"l":[1,{"o":1},2]},"s":{"new":true},"t":"flat"})"));
}

}  // namespace
}  // namespace vorn
