/*
 * Checks the parts that turn git's text into change records and records into Json or diff text,
 * without running git. The parsers get hand-written output in three shapes: plain numstat lines,
 * the NUL-separated form, and raw records followed by numstat. The hand-built diffs read real
 * files from a temporary folder, so links, odd bytes and size limits can be tried.
 */
#include <gtest/gtest.h>

#include "files/content.hpp"
#include "support/fixtures.hpp"
#include "worktree/changes.hpp"
#include "worktree/claude_path.hpp"
#include "worktree/diff.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

using test::TempDir;
using test::write_file;

TEST(ParseNumstat, LinesToRecords) {
    struct Case {
        const char* text;
        std::vector<FileChange> expected;
    };
    // Plain numstat has no status letters, so the counts decide: only insertions mean Added, only
    // deletions Deleted, both or neither Modified. A missing final newline and a trailing carriage
    // return do no harm. A count that is not a number becomes 0, text after a third tab is
    // dropped, and a line with fewer than three fields is skipped.
    const Case cases[] = {
        {"3\t0\ta.txt\n", {{"a.txt", 3, 0, FileStatus::Added, false}}},
        {"0\t2\tb.txt", {{"b.txt", 0, 2, FileStatus::Deleted, false}}},
        {"4\t1\tc d.txt\r\n", {{"c d.txt", 4, 1, FileStatus::Modified, false}}},
        {"-\t-\timg.png\n", {{"img.png", 0, 0, FileStatus::Modified, false}}},
        {"0\t0\tmode-only\n", {{"mode-only", 0, 0, FileStatus::Modified, false}}},
        {"+5\tx\tplus\textra\n", {{"plus", 5, 0, FileStatus::Added, false}}},
        {"1\t2\n\n7\t0\tz\n", {{"z", 7, 0, FileStatus::Added, false}}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_numstat(c.text), c.expected) << c.text;
}

TEST(ParseNumstat, NulFormKeepsUnusualNamesAndTakesTheNewNameOfARename) {
    using namespace std::string_literals;
    // The s suffix keeps the NULs inside the literals; a plain literal would end at the first one.
    // A rename has an empty name after its second tab, followed by the old and the new name as
    // separate pieces, and the record takes the new one.
    const std::string bytes =
        "1\t0\ttab\there\0"s
        "2\t2\tline\nbreak\0"s
        "0\t0\t\0old name\0new name\0"s
        "-\t-\t\"quoted\".bin\0"s;
    const std::vector<FileChange> expected = {
        {"tab\there", 1, 0, FileStatus::Added, false},
        {"line\nbreak", 2, 2, FileStatus::Modified, false},
        {"new name", 0, 0, FileStatus::Modified, false},
        {"\"quoted\".bin", 0, 0, FileStatus::Modified, false},
    };
    EXPECT_EQ(parse_numstat_z(bytes), expected);
}

// git's own letters decide the status, not the counts: a file that only gained lines is
// Modified, an emptied one is Modified, a new empty one is Added.
TEST(ParseNumstat, RawAndNumstatInOneRunTakeGitsStatus) {
    using namespace std::string_literals;
    // A raw record is two pieces, the header with the letter and then the name, and the numstat
    // records follow. The last name starts with a colon just like a header, so names have to be
    // taken by position and not told apart by their first character.
    const std::string bytes =
        ":100644 100644 422c2b7 0000000 M\0grew\0"s
        ":100644 100644 587be6b 0000000 M\0emptied\0"s
        ":000000 100644 0000000 e69de29 A\0new\tempty\0"s
        ":100644 000000 8ba3a16 0000000 D\0gone\0"s
        ":100644 100644 1111111 0000000 M\0:colon\nname\0"s
        "3\t0\tgrew\0"s
        "0\t2\temptied\0"s
        "0\t0\tnew\tempty\0"s
        "0\t1\tgone\0"s
        "-\t-\t:colon\nname\0"s;
    const std::vector<FileChange> expected = {
        {"grew", 3, 0, FileStatus::Modified, false},         {"emptied", 0, 2, FileStatus::Modified, false},
        {"new\tempty", 0, 0, FileStatus::Added, false},      {"gone", 0, 1, FileStatus::Deleted, false},
        {":colon\nname", 0, 0, FileStatus::Modified, false},
    };
    EXPECT_EQ(parse_raw_numstat_z(bytes), expected);
    EXPECT_TRUE(parse_raw_numstat_z("").empty());
    // A record cut short gives nothing rather than a wrong list.
    EXPECT_TRUE(parse_raw_numstat_z(":100644 100644 422c2b7 0000000 M").empty());
}

TEST(ClaudePath, OnlyTheTopLevelFolderCounts) {
    // The separator is part of the match, which is why the bare folder name and .claudex fail. A
    // backslash counts as a separator, and case matters.
    EXPECT_TRUE(is_claude_path(".claude/settings.json"));
    EXPECT_TRUE(is_claude_path(".claude\\x"));
    EXPECT_FALSE(is_claude_path("src/.claude/x"));
    EXPECT_FALSE(is_claude_path(".Claude/x"));
    EXPECT_FALSE(is_claude_path(".claude"));
    EXPECT_FALSE(is_claude_path(".claudex/y"));
}

TEST(DiffResult, TotalsAndFieldOrder) {
    // The totals are sums over both records, 2 + 3 insertions and 1 + 0 deletions, whether or not
    // a change is committed.
    auto r =
        make_diff_result("a1", "/w", {{"x", 2, 1, FileStatus::Modified, true}, {"y", 3, 0, FileStatus::Added, false}});
    const Json j = to_json(r);
    // Compared as text because the order of the fields is part of what is checked. The workspace
    // is null as long as nobody sets it.
    EXPECT_EQ(j.dump(), R"({"agent_id":"a1","worktree_path":"/w","workspace_path":null,"changes":[)"
                        R"({"path":"x","insertions":2,"deletions":1,"status":"Modified","committed":true},)"
                        R"({"path":"y","insertions":3,"deletions":0,"status":"Added","committed":false}],)"
                        R"("total_insertions":5,"total_deletions":1})");
}

TEST(UntrackedFileDiff, TextBinaryMissingAndEscapes) {
    TempDir d;
    // Mixed line ends and no final newline: the carriage return is dropped, and the last line
    // still counts, which gives +1,3.
    write_file(d / "three.txt", "one\r\ntwo\nthree");
    write_file(d / "empty.txt", "");
    write_file(d / "bad", std::string("ok\xff\xfe", 4));
    EXPECT_EQ(untracked_file_diff(d.path(), "three.txt"),
              "diff --git a/three.txt b/three.txt\nnew file mode 100644\n--- /dev/null\n+++ b/three.txt\n"
              "@@ -0,0 +1,3 @@\n+one\n+two\n+three\n");
    // An empty file keeps the full header and gets a range of zero lines with nothing after it.
    EXPECT_EQ(
        untracked_file_diff(d.path(), "empty.txt"),
        "diff --git a/empty.txt b/empty.txt\nnew file mode 100644\n--- /dev/null\n+++ b/empty.txt\n@@ -0,0 +1,0 @@\n");
    EXPECT_EQ(untracked_file_diff(d.path(), "bad"),
              "diff --git a/bad b/bad\nnew file mode 100644\nBinary file bad added");
    // A missing file, a path that climbs out of the folder and an absolute path all give an empty
    // text and no error.
    EXPECT_EQ(untracked_file_diff(d.path(), "missing.txt"), "");
    EXPECT_EQ(untracked_file_diff(d.path(), "../three.txt"), "");
    EXPECT_EQ(untracked_file_diff(d.path(), "/etc/passwd"), "");
}

TEST(UntrackedFileDiff, FollowsNoLinkAndObeysTheSizeLimit) {
    TempDir outside;
    write_file(outside / "secret.txt", "secret\n");
    TempDir d;
    // One link is the file itself and the other is a folder on the way to it. Checking just the
    // last part of the path would miss the second.
    fs::create_symlink(outside / "secret.txt", d / "link.txt");
    fs::create_symlink(outside.path(), d / "dirlink");
    EXPECT_EQ(untracked_file_diff(d.path(), "link.txt"), "");
    EXPECT_EQ(untracked_file_diff(d.path(), "dirlink/secret.txt"), "");

    // One byte above the limit, the smallest size that is refused.
    write_file(d / "big.txt", std::string(TEXT_MAX_BYTES + 1, 'a'));
    const std::string big = untracked_file_diff(d.path(), "big.txt");
    // The content is left out and a notice takes its place, so the reader is not shown an empty
    // diff.
    EXPECT_EQ(big.find("+aaaa"), std::string::npos);
    EXPECT_NE(big.find("too large"), std::string::npos) << big;
}

}  // namespace
}  // namespace vorn
