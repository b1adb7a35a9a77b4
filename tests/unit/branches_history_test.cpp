#include <gtest/gtest.h>
#include <sys/stat.h>

#include "commands/branches.hpp"
#include "git_ops/history.hpp"
#include "git_ops/history_repo.hpp"
#include "review_support.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

using test::commit_all;
using test::git;
using test::make_repo;
using test::ReviewCore;
using test::TempDir;
using test::write_file;

TEST(ParseHistory, NulSeparatedRecordsAndBadFields) {
    using namespace std::string_literals;
    // Each record has six fields, every one ended by a NUL: hash, short hash, subject, author,
    // time and body. Hashes of 40 and 64 digits are both accepted.
    const std::string a(40, 'a'), b(40, 'b'), c(64, 'c');
    // The literals are split before 1700000000, 1 and 2 because "\01" would be read as a single
    // octal escape and swallow the digit. The s suffix keeps the embedded NULs, which a plain C
    // string would end at. The second record starts with a line break that must not become part of
    // its hash.
    const std::string text = a +
                             "\0a\0first <||> with separators\0Ann <|END|>\0"
                             "1700000000\0body line\n\nwith <|END|> inside\n\0"s +
                             "\n" + b + "\0b\0second\0Bob\0soon\0\0"s + c +
                             "\0c\0third\0Cy\0"
                             "1\0\0"s +
                             "not-a-hash\0x\0y\0z\0"
                             "2\0\0"s;
    // The time "soon" is no number and becomes 0, the line break at the end of the first body is
    // trimmed, and the record whose first field is not a hash is left out without disturbing the
    // others.
    const std::vector<CommitInfo> expected = {
        {a, "a", "first <||> with separators", "body line\n\nwith <|END|> inside", "Ann <|END|>", 1700000000},
        {b, "b", "second", "", "Bob", 0},
        {c, "c", "third", "", "Cy", 1},
    };
    EXPECT_EQ(history::parse_history(text), expected);
}

TEST(ParseRemoteBranches, DropsHeadAndRemoteNames) {
    // The remote's name is cut at the first slash, so feature/a keeps its own, and main appears
    // once though two remotes have it. Names containing HEAD and the entry without a slash are
    // left out, and the result is sorted.
    EXPECT_EQ(history::parse_remote_branches(
                  "origin/HEAD\norigin/main\nupstream/main\norigin/feature/a\norigin/fix-HEAD-detach\nlocal\n"),
              (std::vector<std::string>{"feature/a", "main"}));
}

TEST(ParseLeftRight, CountsOrZero) {
    using P = std::pair<std::uint32_t, std::uint32_t>;
    EXPECT_EQ(history::parse_left_right("3\t1"), (P{3, 1}));
    EXPECT_EQ(history::parse_left_right("x\t2"), (P{0, 2}));
    EXPECT_EQ(history::parse_left_right("5"), (P{5, 0}));
    // 4294967296 is 2^32, one more than a 32-bit count can hold: that side becomes 0 instead of
    // wrapping, and the other side is still read.
    EXPECT_EQ(history::parse_left_right("4294967296\t1"), (P{0, 1}));
    EXPECT_EQ(history::parse_left_right(""), (P{0, 0}));
}

TEST(ParseCommitFiles, StatusByNameAndRenamesByNewName) {
    using namespace std::string_literals;
    // Only the first two tabs separate fields, so a path may contain tabs itself. A rename leaves
    // the path empty and gives the old and new names as two further NUL-ended fields, and git
    // writes dashes instead of line counts for binary files.
    const std::string numstat =
        "1\t0\tadded\0"s
        "0\t3\ttab\tname\0"s
        "2\t2\t\0old\0new\0"s
        "-\t-\tunlisted\0"s;
    // The status list is matched by path, with a rename filed under its new name; R090 carries a
    // similarity score after the letter. The file called unlisted has no entry here and so falls
    // back to Modified with counts of 0.
    const std::string status =
        "A\0added\0"s
        "D\0tab\tname\0"s
        "R090\0old\0new\0"s;
    const std::vector<FileChange> expected = {
        {"added", 1, 0, FileStatus::Added, true},
        {"tab\tname", 0, 3, FileStatus::Deleted, true},
        {"new", 2, 2, FileStatus::Renamed, true},
        {"unlisted", 0, 0, FileStatus::Modified, true},
    };
    EXPECT_EQ(history::parse_commit_files(numstat, status), expected);
}

TEST(ValidateNames, HashesAndBranches) {
    EXPECT_TRUE(history::validate_commit_hash("abcd").ok());
    EXPECT_TRUE(history::validate_commit_hash(std::string(40, 'F')).ok());
    // Four digits is the shortest accepted form, so abc fails by one, and 41 digits is one more
    // than a full SHA-1 hash. A leading dash is refused too, since git would take such an argument
    // for an option.
    for (const std::string& bad : std::vector<std::string>{"abc", std::string(41, 'a'), "abcg", "-abcd"}) {
        auto r = history::validate_commit_hash(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().to_string(), "Invalid path: Invalid commit hash: " + bad);
    }
    for (const char* good : {"main", "feature/a-b", "release/2.0", "fix_HEAD"}) {
        EXPECT_TRUE(history::validate_branch_name(good).ok()) << good;
    }
    // These are names git forbids for branches, forms it would read as revision syntax, such as
    // a..b or a~1, and names with a leading dash that it would read as options.
    for (const char* bad : {"", "-x", "--output=/tmp/f", "a..b", "a b", "a~1", "x^", "a:b", "@{u}", "a.lock", "/a",
                            "a/", ".hidden", "a\\b", "a*"}) {
        EXPECT_FALSE(history::validate_branch_name(bad).ok()) << bad;
    }
}

// A workspace cloned from a bare remote, with a second clone to push from.
struct Remote {
    TempDir dir;
    // Uses dir, which must stay declared above it because members are initialised in declaration
    // order.
    fs::path bare = dir / "remote.git";
    fs::path repo;
    fs::path other = dir / "other";
    // Pushes the seed's commit before cloning, so both clones start on main with origin/main as
    // its upstream. Cloning the empty remote first would leave them without a commit to build on.
    Remote() {
        const fs::path seed = make_repo(dir / "seed");
        git(dir.path(), {"init", "-q", "--bare", "-b", "main", bare.string()});
        git(seed, {"remote", "add", "origin", bare.string()});
        git(seed, {"push", "-q", "origin", "main"});
        repo = dir / "work";
        test::must({"git", "clone", "-q", bare.string(), repo.string()});
        test::must({"git", "clone", "-q", bare.string(), other.string()});
        // Commits need an author, and a machine-wide signing setting would make them depend on a
        // key, so each clone gets its own settings.
        for (const fs::path& r : std::vector<fs::path>{repo, other}) {
            git(r, {"config", "user.email", "t@example.com"});
            git(r, {"config", "user.name", "T"});
            git(r, {"config", "commit.gpgsign", "false"});
        }
    }
};

TEST(BranchCommands, ListBranchesAndStatus) {
    ReviewCore core;
    Remote r;
    git(r.other, {"checkout", "-q", "-b", "feature/a"});
    git(r.other, {"push", "-q", "origin", "feature/a"});
    // Goes back to main so that the next two commits count against the workspace's main and not
    // against feature/a.
    git(r.other, {"checkout", "-q", "main"});
    write_file(r.other / "theirs1.txt", "1\n");
    commit_all(r.other, "theirs 1");
    write_file(r.other / "theirs2.txt", "2\n");
    commit_all(r.other, "theirs 2");
    git(r.other, {"push", "-q", "origin", "main"});
    write_file(r.repo / "mine.txt", "m\n");
    commit_all(r.repo, "mine");

    auto branches = core.run(commands::list_branches, Json{{"workspacePath", r.repo.string()}});
    ASSERT_TRUE(branches.ok()) << branches.error();
    // feature/a is known only after a fetch; the status command fetches.
    EXPECT_EQ(branches.value(), Json::array({"main"}));

    auto status = core.run(commands::get_branch_status, Json{{"workspacePath", r.repo.string()}});
    ASSERT_TRUE(status.ok()) << status.error();
    // Comparing the dumped text also fixes the key order and the difference between null and a
    // missing key. The workspace has one commit of its own and lacks the two pushed from the other
    // clone.
    EXPECT_EQ(status.value().dump(),
              R"({"ahead":1,"behind":2,"local_branch":"main","remote_branch":"origin/main","has_remote":true})");
    auto after_fetch = core.run(commands::list_branches, Json{{"workspacePath", r.repo.string()}});
    EXPECT_EQ(after_fetch.value(), Json::array({"feature/a", "main"}));

    // A branch started from a local branch gets no upstream, so the counts are 0 and the remote
    // branch is null, while has_remote stays true because origin still exists.
    git(r.repo, {"checkout", "-q", "-b", "no-upstream"});
    auto no_up = core.run(commands::get_branch_status, Json{{"workspacePath", r.repo.string()}});
    EXPECT_EQ(no_up.value().dump(),
              R"({"ahead":0,"behind":0,"local_branch":"no-upstream","remote_branch":null,"has_remote":true})");

    git(r.repo, {"checkout", "-q", "--detach", "HEAD"});
    auto detached = core.run(commands::get_branch_status, Json{{"workspacePath", r.repo.string()}});
    EXPECT_EQ(detached.value()["local_branch"], "HEAD");

    TempDir d;
    const fs::path lonely = make_repo(d / "lonely");
    auto local = core.run(commands::get_branch_status, Json{{"workspacePath", lonely.string()}});
    EXPECT_EQ(local.value().dump(),
              R"({"ahead":0,"behind":0,"local_branch":"main","remote_branch":null,"has_remote":false})");
    // The folder d only contains a repository and is not one itself, so the command has to fail.
    auto not_repo = core.run(commands::list_branches, Json{{"workspacePath", d.path().string()}});
    ASSERT_FALSE(not_repo.ok());
}

TEST(BranchCommands, CommitsOnEachSide) {
    ReviewCore core;
    Remote r;
    write_file(r.other / "t.txt", "t\n");
    commit_all(r.other, "theirs");
    git(r.other, {"push", "-q", "origin", "main"});
    write_file(r.repo / "m.txt", "m\n");
    git(r.repo, {"add", "-A"});
    // The two -m options become separate paragraphs: the first is the subject, the second the
    // body.
    git(r.repo, {"commit", "-q", "-m", "mine", "-m", "the body"});

    auto commits = core.run(commands::get_branch_commits, Json{{"workspacePath", r.repo.string()}});
    ASSERT_TRUE(commits.ok()) << commits.error();
    ASSERT_EQ(commits.value()["ahead"].size(), 1u);
    ASSERT_EQ(commits.value()["behind"].size(), 1u);
    const Json& mine = commits.value()["ahead"][0];
    EXPECT_EQ(mine["message"], "mine");
    EXPECT_EQ(mine["body"], "the body");
    EXPECT_EQ(mine["author"], "T");
    EXPECT_EQ(mine["hash"], git(r.repo, {"rev-parse", "HEAD"}));
    EXPECT_GT(mine["timestamp"].get<std::int64_t>(), 1'600'000'000);
    // The workspace was cloned before this commit was pushed and is not fetched by the test, so
    // seeing it here means the command fetched first.
    EXPECT_EQ(commits.value()["behind"][0]["message"], "theirs");

    // Commit text that looks like the record layout is only text.
    write_file(r.repo / "n.txt", "n\n");
    git(r.repo, {"add", "-A"});
    // The text imitates a whole record, starting with 40 hexadecimal digits. The literal is split
    // after \x1f because a hexadecimal escape would go on to take the f characters that follow.
    const std::string forged = std::string(40, 'f') +
                               "\x1f"
                               "ffff"
                               "<||>forged<||>Mallory<||>1<||><|END|>";
    git(r.repo, {"commit", "-q", "-m", "subject <||> x <|END|>", "-m", "body\n<|END|>\n" + forged});
    commits = core.run(commands::get_branch_commits, Json{{"workspacePath", r.repo.string()}});
    ASSERT_TRUE(commits.ok()) << commits.error();
    // Two commits, newest first: the forged text has added no third one and has not cut the body
    // short.
    ASSERT_EQ(commits.value()["ahead"].size(), 2u) << commits.value().dump();
    EXPECT_EQ(commits.value()["ahead"][0]["message"], "subject <||> x <|END|>");
    EXPECT_EQ(commits.value()["ahead"][0]["body"], "body\n<|END|>\n" + forged);
    EXPECT_EQ(commits.value()["ahead"][0]["hash"], git(r.repo, {"rev-parse", "HEAD"}));
    EXPECT_EQ(commits.value()["ahead"][1]["message"], "mine");

    auto missing = core.run(commands::get_branch_commits,
                            Json{{"workspacePath", r.repo.string()}, {"targetBranch", "does-not-exist"}});
    ASSERT_FALSE(missing.ok());
    // A local branch the remote has never seen: its commits are all ahead, none behind.
    git(r.repo, {"branch", "never-pushed"});
    auto unpushed = core.run(commands::get_branch_commits,
                             Json{{"workspacePath", r.repo.string()}, {"targetBranch", "never-pushed"}});
    ASSERT_TRUE(unpushed.ok()) << unpushed.error();
    EXPECT_EQ(unpushed.value()["ahead"].size(), 2u) << unpushed.value().dump();
    EXPECT_EQ(unpushed.value()["behind"], Json::array());
    // The name is refused by validation, as the error text shows, so it does not reach git as an
    // option.
    auto refused =
        core.run(commands::get_branch_commits, Json{{"workspacePath", r.repo.string()}, {"targetBranch", "-p"}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Invalid path: Invalid branch name: -p");

    TempDir d;
    const fs::path lonely = make_repo(d / "lonely");
    auto no_remote = core.run(commands::get_branch_commits, Json{{"workspacePath", lonely.string()}});
    ASSERT_FALSE(no_remote.ok());
    EXPECT_EQ(no_remote.error(), "No remote configured: No remote configured for this repository");
}

TEST(CommitCommands, RootMergeRenameAndUnusualNames) {
    ReviewCore core;
    TempDir d;
    const fs::path repo = make_repo(d / "repo");
    // The root commit has no parent to compare with, so its files have to be listed as additions
    // against an empty tree.
    const std::string root = git(repo, {"rev-list", "--max-parents=0", "HEAD"});

    auto first = core.run(commands::get_commit_files, Json{{"workspacePath", repo.string()}, {"commitHash", root}});
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(first.value().dump(),
              R"([{"path":"README.md","insertions":1,"deletions":0,"status":"Added","committed":true}])");
    auto root_diff = core.run(commands::get_commit_file_diff,
                              Json{{"workspacePath", repo.string()}, {"commitHash", root}, {"filePath", "README.md"}});
    ASSERT_TRUE(root_diff.ok()) << root_diff.error();
    EXPECT_NE(root_diff.value().get<std::string>().find("+hello"), std::string::npos);

    git(repo, {"checkout", "-q", "-b", "side"});
    // Git puts names with tabs or non-ASCII letters in quotes in its ordinary output; the commands
    // must return them as they are on disk.
    write_file(repo / "side\tfile é.txt", "s\n");
    commit_all(repo, "side");
    git(repo, {"checkout", "-q", "main"});
    write_file(repo / "main.txt", "m\n");
    commit_all(repo, "main work");
    git(repo, {"merge", "-q", "--no-ff", "-m", "merge side", "side"});
    const std::string merge = git(repo, {"rev-parse", "HEAD"});
    auto merged = core.run(commands::get_commit_files, Json{{"workspacePath", repo.string()}, {"commitHash", merge}});
    ASSERT_TRUE(merged.ok());
    // A merge is compared with its first parent. main.txt was already there on main, so only the
    // file that came from side is listed.
    ASSERT_EQ(merged.value().size(), 1u) << merged.value().dump();
    EXPECT_EQ(merged.value()[0]["path"], "side\tfile é.txt");
    EXPECT_EQ(merged.value()[0]["status"], "Added");
    auto file_diff =
        core.run(commands::get_commit_file_diff,
                 Json{{"workspacePath", repo.string()}, {"commitHash", merge}, {"filePath", "side\tfile é.txt"}});
    ASSERT_TRUE(file_diff.ok()) << file_diff.error();
    EXPECT_NE(file_diff.value().get<std::string>().find("+s"), std::string::npos);

    auto short_hash =
        core.run(commands::get_commit_files, Json{{"workspacePath", repo.string()}, {"commitHash", "abc"}});
    ASSERT_FALSE(short_hash.ok());
    EXPECT_EQ(short_hash.error(), "Invalid path: Invalid commit hash: abc");
    auto unknown = core.run(commands::get_commit_files,
                            Json{{"workspacePath", repo.string()}, {"commitHash", std::string(40, 'e')}});
    // A well-formed hash that names no commit gives an empty list, not an error, unlike the
    // malformed hash before it.
    ASSERT_TRUE(unknown.ok());
    EXPECT_TRUE(unknown.value().empty());
}

// The fetch of the status commands: an ssh remote is reached in batch mode with every
// prompt turned off, and a remote that never answers is given up at the limit.
TEST(FetchQuietly, CannotPromptAndEndsAtItsLimit) {
    ReviewCore core;
    TempDir d;
    const fs::path bin = d / "bin";
    const fs::path record = d / "ssh-record";
    // The script notes its arguments and two environment values, then turns into a sleep of 600
    // seconds, far beyond the fetch's limit. Using exec leaves a single process instead of a shell
    // with a child.
    write_file(bin / "ssh",
               "#!/bin/sh\n"
               "printf 'args:%s\\nrequire:%s\\naskpass:[%s]\\n' \"$*\" \"$SSH_ASKPASS_REQUIRE\" \"$GIT_ASKPASS\" > \"" +
                   record.string() +
                   "\"\n"
                   "exec sleep 600\n");
    fs::permissions(bin / "ssh", fs::perms::owner_all);
    // Placed in front of the existing PATH so that git finds this ssh first. The two variables
    // cleared next could name another ssh program and bypass it.
    test::EnvVar path("PATH", bin.string() + ":" + std::getenv("PATH"));
    test::EnvVar ssh_cmd("GIT_SSH_COMMAND", std::nullopt);
    test::EnvVar ssh_var("GIT_SSH", std::nullopt);
    const fs::path repo = make_repo(d / "repo");
    git(repo, {"remote", "add", "origin", "ssh://git@example.invalid/repo.git"});

    const bool ok = test::await(core.rt(), history::fetch_quietly(core.rt(), repo, std::chrono::milliseconds(1500)));
    EXPECT_FALSE(ok);
    // The record was written before the sleep began, so it is there even though the fetch was
    // given up after 1.5 seconds.
    const std::string seen = test::read_file(record);
    EXPECT_NE(seen.find("-o BatchMode=yes"), std::string::npos) << seen;
    EXPECT_NE(seen.find("require:never"), std::string::npos) << seen;
    EXPECT_NE(seen.find("askpass:[]"), std::string::npos) << seen;
}

}  // namespace
}  // namespace vorn
