// Values from callers, stored files and forges that reach git's command line: the one check,
// and every command that takes such a value refusing option-shaped ones without writing.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "git_ops/git_values.hpp"
#include "merge_test_support.hpp"
#include "support/core_fixture.hpp"
#include "support/fixtures.hpp"

namespace vorn::test {
namespace {

// One row of the table below: a value, the kind it is judged as, and the verdict both check
// functions must give.
struct ValueCase {
    GitValue kind;
    std::string value;
    bool accepted;
};

TEST(GitValues, AcceptsNamesAndRefusesOptionsAndMalformedValues) {
    // Made up only of letters a branch name may have, so its refusal can come only from its
    // length.
    const std::string long_name(1025, 'a');
    // The verdict depends on the kind: a tab is refused in a Ref but accepted in a Path, and a
    // leading dash is refused everywhere except in a Path. Commit takes 8 and 40 hex digits here,
    // but not 3 or 41. The value with a NUL is built with an explicit length of 3, because a plain
    // literal would stop at the NUL and test just "a".
    const std::vector<ValueCase> cases = {
        {GitValue::Branch, "main", true},
        {GitValue::Branch, "vorn/3f2c-agent_1", true},
        {GitValue::Branch, "feature/x.y", true},
        {GitValue::Branch, "--output=/tmp/x", false},
        {GitValue::Branch, "-D", false},
        {GitValue::Branch, "", false},
        {GitValue::Branch, "a..b", false},
        {GitValue::Branch, "a b", false},
        {GitValue::Branch, "a\nb", false},
        {GitValue::Branch, "x.lock", false},
        {GitValue::Branch, "x@{1}", false},
        {GitValue::Branch, "a:b", false},
        {GitValue::Branch, "/abs", false},
        {GitValue::Branch, long_name, false},
        {GitValue::Remote, "origin", true},
        {GitValue::Remote, "--receive-pack=touch x", false},
        {GitValue::Ref, "origin/main", true},
        {GitValue::Ref, "HEAD~2", true},
        {GitValue::Ref, "@{u}", true},
        {GitValue::Ref, "--output=x", false},
        {GitValue::Ref, "main..HEAD", false},
        {GitValue::Ref, "HEAD:secret.txt", false},
        {GitValue::Ref, "a\tb", false},
        {GitValue::Commit, "0123abcd", true},
        {GitValue::Commit, std::string(40, 'f'), true},
        {GitValue::Commit, "abc", false},
        {GitValue::Commit, "-abcdef0", false},
        {GitValue::Commit, "HEAD", false},
        {GitValue::Commit, std::string(41, 'e'), false},
        {GitValue::Path, "src/main.cpp", true},
        {GitValue::Path, "-leading-dash.txt", true},  // a file name: paths always follow "--"
        {GitValue::Path, "../outside", false},
        {GitValue::Path, "a/../../b", false},
        {GitValue::Path, "/etc/passwd", false},
        {GitValue::Path, "", false},
        {GitValue::Path, std::string("a\0b", 3), false},
        {GitValue::Path, "side\tfile.txt", true},
    };
    for (const auto& c : cases) {
        // The expectations don't stop the loop, so the trace is what tells which row failed.
        SCOPED_TRACE(c.value);
        EXPECT_EQ(is_git_value(c.kind, c.value), c.accepted);
        // The yes/no form and the Result form are held to the same verdict, so one can't be
        // changed without the other.
        const auto checked = check_git_value(c.kind, c.value);
        EXPECT_EQ(checked.ok(), c.accepted);
        if (!checked.ok()) {
            // Every kind reports InvalidPath, branches and commits included; callers can't tell
            // the kind of value from the error kind.
            EXPECT_EQ(checked.error().kind(), ErrorKind::InvalidPath);
        }
    }
}

TEST(GitValues, ErrorQuotesABoundedPartOfTheValue) {
    // 100001 characters against a limit of 400 for the whole message: quoting the value in full
    // would fail the test.
    const std::string huge = "-" + std::string(100000, 'x');
    const auto checked = check_git_value(GitValue::Branch, huge);
    ASSERT_FALSE(checked.ok());
    EXPECT_LT(checked.error().to_string().size(), 400u);
}

// A repository with an "origin" the branch commands can compare with, and a fake agent
// program so generation commands get as far as git.
class OptionInjection : public ::testing::Test {
protected:
    // The order of these members matters: repo and bin are built from tmp, and path_var from bin.
    // The core fixture comes last, so it starts with the changed PATH and is destroyed before the
    // others.
    TempDir tmp;
    fs::path repo = make_repo(tmp / "repo");
    fs::path bin = tmp / "bin";
    // The fakes' folder goes first, so they win over installed programs of the same names. It need
    // not exist yet, since the constructor creates it. The fallback is needed because a
    // std::string can't be built from a null getenv result.
    EnvVar path_var{"PATH", bin.string() + ":" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")};
    CoreFixture fx;

    OptionInjection() {
        must({"git", "init", "-q", "--bare", (tmp / "origin.git").string()});
        must({"git", "-C", repo.string(), "remote", "add", "origin", (tmp / "origin.git").string()});
        // Pushing also creates origin/main in the repository, which gives the branch commands a
        // remote branch to compare with.
        must({"git", "-C", repo.string(), "push", "-q", "origin", "main"});
        fs::create_directories(bin);
        // The three agent names lead to the same fake program.
        for (auto name : {"claude", "codex", "kimi"})
            fs::create_symlink(fs::path(VORN_FAKES_DIR) / "fake-gen-chatty", bin / name);
        // Left uncommitted: the generation test below commits it with -a, which takes in changes
        // to tracked files only.
        write_file(repo / "README.md", "changed\n");
    }
};

TEST_F(OptionInjection, EveryCommandRefusesOptionShapedValuesAndWritesNothing) {
    // The file that exists only if git acted on one of the values below.
    const fs::path planted = tmp / "planted";
    // A real commit, so that in the path checks further down the path is the only odd argument.
    const std::string head = must({"git", "-C", repo.string(), "rev-parse", "HEAD"});
    // The first two name a file for git to write, the other three a command for it to run. Each
    // would leave the same file behind, so one existence check covers all five.
    const std::vector<std::string> hostile = {
        "--output=" + planted.string(),
        "-o" + planted.string(),
        "--receive-pack=touch " + planted.string(),
        "--upload-pack=touch " + planted.string(),
        "--exec=touch " + planted.string(),
    };
    struct Row {
        std::string cmd;
        std::string key;  // the argument that takes the hostile value
        Json args;
    };
    const std::string ws = repo.string();
    // Apart from the key under test the arguments are ordinary ones, so a refusal points at the
    // hostile value. push_branch has two rows because both its branch and its remote reach git.
    // Nine rows with five values make 45 calls.
    const std::vector<Row> rows = {
        {"generate_workspace_pr_description", "targetBranch", {{"workspacePath", ws}, {"agentType", "ClaudeCode"}}},
        {"get_branch_commits", "targetBranch", {{"workspacePath", ws}}},
        {"get_workspace_branch_diff", "targetBranch", {{"workspacePath", ws}}},
        {"get_workspace_branch_file_diff", "targetBranch", {{"workspacePath", ws}, {"filePath", "README.md"}}},
        {"get_commit_files", "commitHash", {{"workspacePath", ws}}},
        {"get_commit_file_diff", "commitHash", {{"workspacePath", ws}, {"filePath", "README.md"}}},
        {"push_branch", "branch", {{"workspacePath", ws}}},
        {"push_branch", "remote", {{"workspacePath", ws}}},
        {"create_workspace_pr", "targetBranch", {{"workspacePath", ws}, {"title", "t"}}},
    };
    for (const auto& row : rows) {
        for (const auto& value : hostile) {
            SCOPED_TRACE(row.cmd + " " + row.key + "=" + value);
            Json args = row.args;
            args[row.key] = value;
            const auto r = fx.call(row.cmd, args);
            // The message is built only when the expectation fails, which is when r holds an
            // answer that can be dumped.
            EXPECT_FALSE(r.ok()) << "answered " << r->dump();
            EXPECT_FALSE(fs::exists(planted));
            // Clears a planted file so that one failing command doesn't fail the rows after it;
            // removing a missing file is no error.
            fs::remove(planted);
        }
    }
    // A path always follows "--": an option-shaped one is a (missing) file, never an option.
    for (const auto& value : hostile) {
        // The answers are dropped on purpose: what counts here is that nothing was planted, not
        // how a missing file is reported.
        SCOPED_TRACE(value);
        (void)fx.call("get_commit_file_diff", {{"workspacePath", ws}, {"commitHash", head}, {"filePath", value}});
        (void)fx.call("get_workspace_branch_file_diff", {{"workspacePath", ws}, {"filePath", value}});
        EXPECT_FALSE(fs::exists(planted));
    }
    // A path that climbs out of the repository is refused before git or a file read sees it.
    write_file(tmp / "outside.txt", "secret\n");
    // The first value names the file just written, so a read without the check would find
    // something to return. The second hides the climb behind a folder: one step down, two up.
    for (const std::string value : {"../outside.txt", "a/../../outside.txt", "/etc/hostname"}) {
        SCOPED_TRACE(value);
        const auto branch_diff =
            fx.call("get_workspace_branch_file_diff", {{"workspacePath", ws}, {"filePath", value}});
        ASSERT_FALSE(branch_diff.ok()) << branch_diff->dump();
        // Failing is not enough, as git would also fail on an unknown path; the text shows that
        // the path check gave the answer.
        EXPECT_NE(branch_diff.error().find("Invalid path"), std::string::npos) << branch_diff.error();
        EXPECT_FALSE(
            fx.call("get_commit_file_diff", {{"workspacePath", ws}, {"commitHash", head}, {"filePath", value}}).ok());
    }
}

// The checked form still reaches git: a plain target branch gives a description.
TEST_F(OptionInjection, GenerationWithAPlainTargetStillRuns) {
    // Attached before the command runs, so that its event can't be missed.
    auto events = std::make_shared<EventLog>();
    fx.core().emitter.attach(events);
    // One commit ahead of main, so there is a difference to describe.
    must({"git", "-C", repo.string(), "checkout", "-q", "-b", "feature"});
    must({"git", "-C", repo.string(), "commit", "-q", "-am", "Change the readme"});
    const auto r = fx.call("generate_workspace_pr_description",
                           {{"workspacePath", repo.string()}, {"targetBranch", "main"}, {"agentType", "ClaudeCode"}});
    ASSERT_TRUE(r.ok()) << r.error();
    std::vector<Json> seen;
    // The description arrives as an event, not in the answer, so this polls for up to 1500 times
    // 20 ms, 30 seconds, and stops at the first one seen.
    for (int i = 0; i < 1500 && seen.empty(); ++i) {
        seen = events->named("agent-event");
        if (seen.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["event"]["type"], "WorkspacePrDescriptionGenerated") << seen[0].dump();
}

}  // namespace
}  // namespace vorn::test
