/*
 * Drives the creation of agent worktrees against real git repositories in temporary folders:
 * picking a folder name, writing the exclude entries, adding branch and worktree, filling
 * submodules and sorting git's failures into errors. The naming and exclude tests call their
 * functions directly, the CreateWorktree tests wait for the asynchronous call through a shared
 * fixture, and the spawn test sends named commands to a whole core. Results are read back from
 * disk or with git, so a test notices leftovers as well as wrong return values. Setup order
 * matters in several tests, because sources are moved away or settings changed only once the
 * repositories exist.
 */
#include <gtest/gtest.h>

#include <set>

#include "base/runtime.hpp"
#include "support/core_fixture.hpp"
#include "support/fixtures.hpp"
#include "worktree/changes.hpp"
#include "worktree/naming.hpp"
#include "worktree/worktree.hpp"

namespace vorn {
namespace {
namespace fs = std::filesystem;
using test::await;
using test::EnvVar;
using test::must;
using test::read_file;
using test::TempDir;
using test::write_file;

// The bytes outside ASCII are written as hex escapes. The space after the last one ends it; a hex
// digit directly there would be read as part of the escape.
const std::string kComment = "# Vorn runtime files (per-worktree state, logs) \xE2\x80\x94 auto-added\n";
// The first pattern has no leading slash, so git matches it at any depth. The second is anchored
// to the top of the working tree.
const std::string kEntry = kComment + ".vorn/\n/.worktrees/vorn/\n";

// The marker lives in the data folder, so that folder, not the namer object, decides whether a run
// counts as the first.
TEST(Naming, FirstRunGivesTheStarterNamesOnceAndCreatesTheMarker) {
    TempDir data;
    AnimalNamer first_process;
    std::vector<std::string> names;
    for (int i = 0; i < 5; ++i) names.push_back(first_process.pick(data.path()));
    // Only the first four of the five picks have a fixed value. The fifth comes after the starters
    // are used up and is left unchecked.
    EXPECT_EQ((std::vector<std::string>(names.begin(), names.begin() + 4)),
              (std::vector<std::string>{"elephant", "buffalo", "giraffe", "rhino"}));
    EXPECT_TRUE(fs::exists(data / ".starter-names-used"));

    // A later process finds the marker: only random names, and never a fixed sequence.
    std::set<std::string> later;
    // A new namer each round stands for a new process on the same data folder. Twenty sequences of
    // four names are collected in a set, and two different ones are enough to pass, so a chance
    // repeat does no harm.
    for (int round = 0; round < 20; ++round) {
        AnimalNamer next_process;
        std::string seq;
        for (int i = 0; i < 4; ++i) seq += next_process.pick(data.path()) + ",";
        later.insert(seq);
    }
    EXPECT_GT(later.size(), 1u);
}

// Walks down the fallbacks by filling the worktree folder step by step: one name taken, then every
// plain name, then every suffixed one. A folder that merely exists counts as taken; no git
// worktree is needed.
TEST(Naming, TakenNamesFallBackToSuffixesAndThenAUuid) {
    TempDir ws, data;
    AnimalNamer namer;
    fs::create_directories(ws / ".worktrees/vorn/elephant");
    EXPECT_NE(namer.choose(ws.path(), data.path()), "elephant");  // starter taken: a free shuffled name

    for (auto n : ANIMAL_NAMES) fs::create_directories(ws / ".worktrees/vorn" / std::string(n));
    const std::string suffixed = namer.choose(ws.path(), data.path());
    // Split at the last dash, so that what follows is the number and what comes before must be a
    // listed name: "rhino-7" gives "rhino" and 7.
    const auto dash = suffixed.rfind('-');
    ASSERT_NE(dash, std::string::npos);
    EXPECT_NE(std::find(ANIMAL_NAMES.begin(), ANIMAL_NAMES.end(), suffixed.substr(0, dash)), ANIMAL_NAMES.end());
    const int n = std::stoi(suffixed.substr(dash + 1));
    EXPECT_GE(n, 2);
    EXPECT_LE(n, 99);

    // Suffixes run from 2 to 99, so 98 folders for each name leave nothing but the last fallback.
    for (auto name : ANIMAL_NAMES)
        for (int i = 2; i <= 99; ++i)
            fs::create_directories(ws / ".worktrees/vorn" / (std::string(name) + "-" + std::to_string(i)));
    const std::string uuid = namer.choose(ws.path(), data.path());
    ASSERT_EQ(uuid.size(), 36u);
    // In the 8-4-4-4-12 text form the third group starts at index 8 + 1 + 4 + 1 = 14, and its
    // first digit is the version; 4 means a random UUID.
    EXPECT_EQ(uuid[14], '4');
}

// Dashes turn into spaces and only the very first letter is raised: "aaaa" inside a UUID stays as
// it is, and a name that starts with a digit has nothing to raise.
TEST(Naming, DisplayNamesAndPlainFolderNames) {
    EXPECT_EQ(agent_name_from_folder("elephant-2"), "Agent Elephant 2");
    EXPECT_EQ(agent_name_from_folder("rhino"), "Agent Rhino");
    EXPECT_EQ(agent_name_from_folder("0b1c2d3e-aaaa-4bbb-8ccc-123456789abc"),
              "Agent 0b1c2d3e aaaa 4bbb 8ccc 123456789abc");
    EXPECT_EQ(agent_name_from_folder("f1c2d3e4-aaaa-4bbb-8ccc-123456789abc"),
              "Agent F1c2d3e4 aaaa 4bbb 8ccc 123456789abc");
    // A plain name is one path component that starts with a lower-case letter or digit as far as
    // these cases go; empty names, separators, dots alone, capitals and a leading dash are turned
    // down.
    const std::pair<const char*, bool> cases[] = {{"zebra", true},    {"elephant-2", true}, {"", false},
                                                  {"../evil", false}, {"a/b", false},       {"Zebra", false},
                                                  {"-x", false},      {".", false}};
    for (const auto& [name, ok] : cases) EXPECT_EQ(is_plain_folder_name(name), ok) << name;
}

TEST(ExcludeEntry, AddedOnceWithALineFeedBeforeIt) {
    TempDir dir;
    const fs::path repo = test::make_repo(dir / "repo");
    // No line feed at the end: appending straight away would join the new comment to "*.log" and
    // spoil the user's pattern.
    write_file(repo / ".git/info/exclude", "*.log");
    ensure_vorn_excluded(repo);
    EXPECT_EQ(read_file(repo / ".git/info/exclude"), "*.log\n" + kEntry);
    ensure_vorn_excluded(repo);
    EXPECT_EQ(read_file(repo / ".git/info/exclude"), "*.log\n" + kEntry);

    // Spaces around an existing entry don't hide it, so only the missing line is added. The
    // comment goes in with it because this file lacks it; in the next case it is there already and
    // is not written twice.
    write_file(repo / ".git/info/exclude", "  .vorn/  \n");
    ensure_vorn_excluded(repo);
    EXPECT_EQ(read_file(repo / ".git/info/exclude"), "  .vorn/  \n" + kComment + "/.worktrees/vorn/\n");
    // A file written before the worktrees' entry existed gains only that line.
    write_file(repo / ".git/info/exclude", kComment + ".vorn/\n");
    ensure_vorn_excluded(repo);
    EXPECT_EQ(read_file(repo / ".git/info/exclude"), kEntry);
}

// In a linked worktree .git is a file that points to a private folder, but git reads info/exclude
// from the common one. An entry in the private folder would have no effect.
TEST(ExcludeEntry, ALinkedWorktreeWorkspaceWritesToTheCommonFolder) {
    TempDir dir;
    const fs::path main_repo = test::make_repo(dir / "main");
    must({"git", "worktree", "add", "-q", "-b", "side", (dir / "side").string()}, main_repo);
    // git writes an absolute gitdir; make it relative, as some tools do.
    write_file(dir / "side/.git", "gitdir: ../main/.git/worktrees/side\n");
    // With the file gone, the call has to create it, and the result must be exactly the entry with
    // nothing before it.
    fs::remove(main_repo / ".git/info/exclude");
    ensure_vorn_excluded(dir / "side");
    EXPECT_EQ(read_file(main_repo / ".git/info/exclude"), kEntry);
    EXPECT_FALSE(fs::exists(main_repo / ".git/worktrees/side/info/exclude"));
}

// The name marker goes to a data folder outside the repository, so it can't show up in the status
// checks. Members are built in order: repo needs dir to exist first.
class CreateWorktree : public ::testing::Test {
protected:
    Runtime rt{2, 2};
    TempDir dir, data;
    fs::path repo = test::make_repo(dir / "repo");

    // Takes the requested name before the start point, the reverse of create_worktree's own order,
    // since most tests give only a name. Keep the two swapped in the call below.
    AppResult<CreatedWorktree> create(std::string id, std::optional<std::string> requested = std::nullopt,
                                      std::optional<std::string> start = std::nullopt) {
        return await(rt, create_worktree(rt, repo, std::move(id), data.path(), std::nullopt, std::move(start),
                                         std::move(requested)));
    }
};

TEST_F(CreateWorktree, MakesTheFolderAndBranchAndExcludesVorn) {
    auto made = create("agent-1", "zebra");
    ASSERT_TRUE(made.ok()) << made.error().debug();
    EXPECT_EQ(made->path, repo / ".worktrees/vorn/zebra");
    EXPECT_EQ(made->branch, "vorn/agent-1");
    EXPECT_EQ(must({"git", "rev-parse", "--abbrev-ref", "HEAD"}, made->path), "vorn/agent-1");
    EXPECT_NE(read_file(repo / ".git/info/exclude").find(".vorn/\n"), std::string::npos);
    // .vorn inside the worktree is ignored by git.
    write_file(made->path / ".vorn/state", "x");
    // The worktree has no exclude file of its own that git would read; the entry in the main
    // repository's file covers it too.
    EXPECT_EQ(must({"git", "status", "--porcelain"}, made->path), "");
    // The workspace's own status stays clean, and adding everything adds no worktree.
    EXPECT_EQ(must({"git", "status", "--porcelain", "--untracked-files=all"}, repo), "");
    // Without the exclude entry, git would stage the worktree as an embedded repository, and the
    // next commit in the workspace would carry it.
    must({"git", "add", "-A"}, repo);
    EXPECT_EQ(must({"git", "diff", "--cached", "--name-only"}, repo), "");
}

// A requested name is only a wish: when it can't be used, creation goes on with a name of its own
// choosing rather than failing.
TEST_F(CreateWorktree, RequestedNamesThatAreTakenOrNotPlainAreIgnored) {
    ASSERT_TRUE(create("a1", "zebra").ok());
    for (const char* requested : {"zebra", "../../escape", "x/y", ""}) {
        // The id becomes part of the branch name, so it is made from a number; text such as
        // "../../escape" would not be a valid branch and the add would fail for the wrong reason.
        auto made =
            create(std::string("id-") + std::to_string(std::hash<std::string>{}(requested) % 100000), requested);
        ASSERT_TRUE(made.ok()) << requested << " " << made.error().debug();
        EXPECT_EQ(made->path.parent_path(), repo / ".worktrees/vorn") << requested;
        EXPECT_TRUE(is_plain_folder_name(made->path.filename().string()) ||
                    made->path.filename().string().size() == 36);
    }
    EXPECT_FALSE(fs::exists(dir / "escape"));
}

TEST_F(CreateWorktree, FailuresMapToTheirErrors) {
    TempDir plain;
    // Called directly because create() is tied to the fixture's repository.
    auto not_repo =
        await(rt, create_worktree(rt, plain.path(), "a", data.path(), std::nullopt, std::nullopt, std::nullopt));
    ASSERT_FALSE(not_repo.ok());
    EXPECT_EQ(not_repo.error(), err::NotGitRepo(plain.path().string()));

    // The same id gives the same branch, vorn/dup, while the folders differ, so the second add can
    // fail only over the branch.
    ASSERT_TRUE(create("dup", "yak").ok());
    auto again = create("dup", "moose");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind(), ErrorKind::GitCommandFailed);
    EXPECT_EQ(again.error().text().rfind("git worktree add failed: ", 0), 0u) << again.error().text();
    // The branch was there before the failed add: it and its worktree stay.
    EXPECT_EQ(must({"git", "rev-parse", "--abbrev-ref", "HEAD"}, repo / ".worktrees/vorn/yak"), "vorn/dup");
    EXPECT_FALSE(fs::exists(repo / ".worktrees/vorn/moose"));

    // A start point that looks like a switch must come back as a git failure and not be acted on.
    auto bad_start = create("s1", "gaur", "--orphan");
    ASSERT_FALSE(bad_start.ok());
    EXPECT_EQ(bad_start.error().kind(), ErrorKind::GitCommandFailed);
}

// A checkout that fails half-way (a required filter that fails) leaves no branch, no
// registered worktree and no folder behind.
TEST_F(CreateWorktree, AFailedAddTakesBackTheBranchAndFolderItMade) {
    // The clean filter passes content through, so add and commit work here. The smudge filter runs
    // on checkout and exits with an error, and "required" makes that fatal; without it git would
    // write the unfiltered content and the add would succeed.
    must({"git", "config", "filter.broken.clean", "cat"}, repo);
    must({"git", "config", "filter.broken.smudge", "false"}, repo);
    must({"git", "config", "filter.broken.required", "true"}, repo);
    write_file(repo / ".gitattributes", "*.dat filter=broken\n");
    write_file(repo / "data.dat", "payload\n");
    must({"git", "add", ".gitattributes", "data.dat"}, repo);
    must({"git", "commit", "-q", "-m", "filtered"}, repo);
    // Taken before the attempt, so that a registration left behind shows up as a difference in the
    // comparison at the end.
    const std::string worktrees = must({"git", "worktree", "list", "--porcelain"}, repo);

    auto made = create("agent-9", "ibex");
    ASSERT_FALSE(made.ok());
    EXPECT_NE(
        test::run_cmd({"git", "-C", repo.string(), "rev-parse", "-q", "--verify", "refs/heads/vorn/agent-9"}).exit_code,
        0);
    EXPECT_FALSE(fs::exists(repo / ".worktrees/vorn/ibex"));
    EXPECT_EQ(must({"git", "worktree", "list", "--porcelain"}, repo), worktrees);
}

// A workspace with two submodules, one checked out and one not; the address they were
// added from is gone afterwards, so only the workspace's own copies can fill a worktree.
TEST_F(CreateWorktree, SubmodulesTheWorkspaceHasAreFilledFromItsCopiesAndTheirChangesCount) {
    // The layout is two levels deep: the workspace holds lib twice, and lib holds inner. Git
    // refuses file-path submodule clones by default, hence the protocol setting on each command
    // that clones.
    const fs::path inner = test::make_repo(dir / "inner");
    const fs::path lib = test::make_repo(dir / "lib");
    write_file(lib / "src/lib.c", "int lib;\n");
    must({"git", "-c", "protocol.file.allow=always", "submodule", "add", "-q", inner.string(), "inner"}, lib);
    must({"git", "add", "src/lib.c"}, lib);
    must({"git", "commit", "-q", "-m", "lib"}, lib);
    for (const char* name : {"deps/lib", "other"})
        must({"git", "-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.string(), name}, repo);
    must({"git", "commit", "-q", "-m", "submodules"}, repo);
    // Adding a submodule doesn't check out the ones nested in it; this fills deps/lib/inner, which
    // the worktree is later expected to have.
    must({"git", "-c", "protocol.file.allow=always", "submodule", "update", "-q", "--init", "--recursive"}, repo);
    // Empties the folder of "other" but leaves it recorded in the commit, which gives the
    // submodule that is not checked out.
    must({"git", "submodule", "deinit", "-q", "-f", "other"}, repo);
    fs::rename(lib, dir / "lib-moved");
    fs::rename(inner, dir / "inner-moved");
    const std::string recorded_url = must({"git", "config", "submodule.deps/lib.url"}, repo);

    auto made = create("agent-s", "koala");
    ASSERT_TRUE(made.ok()) << made.error().debug();
    const fs::path wt = made->path;
    EXPECT_EQ(read_file(wt / "deps/lib/src/lib.c"), "int lib;\n");
    EXPECT_EQ(must({"git", "rev-parse", "HEAD"}, wt / "deps/lib"),
              must({"git", "rev-parse", "HEAD"}, repo / "deps/lib"));
    // Nested ones as well.
    EXPECT_EQ(read_file(wt / "deps/lib/inner/README.md"), "hello\n");
    // Registered in the copy, so a later update there includes it ("-" marks one that is not).
    EXPECT_EQ(test::run_cmd({"git", "submodule", "status"}, wt / "deps/lib").out.substr(0, 1), " ");
    // Not checked out in the workspace: not in the worktree either.
    EXPECT_TRUE(fs::is_empty(wt / "other"));
    // The shared configuration still names the user's address.
    EXPECT_EQ(must({"git", "config", "submodule.deps/lib.url"}, repo), recorded_url);
    EXPECT_EQ(must({"git", "status", "--porcelain"}, wt), "");

    // Asks afresh on each call. A failed query is reported and yields an empty list, since
    // EXPECT_TRUE goes on and the result must not be read then.
    auto changes = [&] {
        auto r = await(rt, uncommitted_changes(rt, wt));
        EXPECT_TRUE(r.ok());
        std::vector<std::string> paths;
        if (r.ok())
            for (const auto& c : *r) paths.push_back(c.path);
        return paths;
    };
    EXPECT_EQ(changes(), std::vector<std::string>{});
    // A new file inside the submodule, an edit of one of its files, and a commit made in it.
    const std::vector<std::string> want{"deps/lib"};
    // Each kind of change is listed as the submodule's own path, not the file inside it. The steps
    // undo or absorb one another, so each check sees one kind: the note is removed before the
    // edit, and the commit takes the edit, leaving only a moved HEAD.
    write_file(wt / "deps/lib/notes.txt", "mine\n");
    EXPECT_EQ(changes(), want);
    fs::remove(wt / "deps/lib/notes.txt");
    write_file(wt / "deps/lib/src/lib.c", "int lib2;\n");
    EXPECT_EQ(changes(), want);
    must({"git", "-c", "user.name=T", "-c", "user.email=t@e", "commit", "-q", "-am", "sub work"}, wt / "deps/lib");
    EXPECT_EQ(changes(), want);
    // Even when the user's configuration hides submodule changes.
    must({"git", "config", "diff.ignoreSubmodules", "all"}, repo);
    EXPECT_EQ(changes(), want);

    // Removal takes the worktree with its submodule's git data; the workspace's copy stays.
    ASSERT_TRUE(await(rt, remove_worktree(rt, wt)).ok());
    EXPECT_FALSE(fs::exists(wt));
    EXPECT_FALSE(fs::exists(repo / ".git/worktrees/koala"));
    EXPECT_EQ(read_file(repo / "deps/lib/src/lib.c"), "int lib;\n");
    EXPECT_EQ(must({"git", "status", "--porcelain"}, repo), "");
}

// The user's workspace is a clone made with or without its submodules, and the repositories
// it was cloned from are gone: an agent spawned there has the submodule the workspace has,
// and what it writes inside it is in its change list (what removal and merge protect).
TEST(SpawnWithSubmodules, AClonedWorkspacesSubmoduleIsFilledWhenTheWorkspaceHasItAndItsChangesAreWork) {
    EnvVar path("PATH", std::string(VORN_FAKES_DIR) + "/agents:" + std::getenv("PATH"));
    for (const bool recursive : {true, false}) {
        SCOPED_TRACE(recursive ? "cloned with its submodules" : "cloned without them");
        TempDir dir;
        const fs::path lib = test::make_repo(dir / "lib");
        const fs::path up = test::make_repo(dir / "up");
        must({"git", "-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.string(), "lib"}, up);
        must({"git", "commit", "-q", "-m", "submodule"}, up);
        std::vector<std::string> clone = {"git", "-c", "protocol.file.allow=always", "clone", "-q"};
        if (recursive) clone.push_back("--recurse-submodules");
        clone.insert(clone.end(), {up.string(), (dir / "ws").string()});
        must(clone);
        const fs::path ws = dir / "ws";
        fs::rename(lib, dir / "lib-gone");
        fs::rename(up, dir / "up-gone");
        const std::string gitmodules = read_file(ws / ".gitmodules");
        // Git exits with an error when no key matches, as in the clone without submodules, so the
        // exit code is left unchecked and empty output is a valid result.
        auto submodule_config = [&] {
            return test::run_cmd({"git", "config", "--get-regexp", "^submodule\\."}, ws).out;
        };
        const std::string config = submodule_config();

        // Declared after dir, so it is destroyed first, while the repositories it works on still
        // exist.
        test::CoreFixture f;
        auto spawned =
            f.call("spawn_agent",
                   {{"workspace", ws.string()}, {"instruction", ""}, {"name", "Heron"}, {"agentType", "claude"}});
        ASSERT_TRUE(spawned.ok()) << spawned.error();
        const std::string id = (*spawned)["id"];
        const fs::path wt = (*spawned)["worktree_path"].get<std::string>();
        auto listed = [&] {
            std::vector<std::string> paths;
            auto diff = f.call("get_diff", {{"agentId", id}});
            EXPECT_TRUE(diff.ok()) << diff.error();
            if (diff.ok())
                for (const auto& c : (*diff)["changes"]) paths.push_back(c["path"]);
            return paths;
        };
        EXPECT_EQ(listed(), std::vector<std::string>{});
        if (recursive) {
            EXPECT_EQ(read_file(wt / "lib/README.md"), "hello\n");
            write_file(wt / "lib/notes.txt", "the agent's notes\n");
            EXPECT_EQ(listed(), std::vector<std::string>{"lib"});
            // The merge refuses to go ahead over it.
            auto merged = f.call("merge_agent", {{"agentId", id}});
            ASSERT_TRUE(merged.ok()) << merged.error();
            // The refusal is part of a successful reply: the call itself is ok, and "success" and
            // "error" tell how the merge went.
            EXPECT_EQ((*merged)["success"], false) << merged->dump();
            EXPECT_NE((*merged)["error"].get<std::string>().find("uncommitted changes"), std::string::npos)
                << merged->dump();
            // A commit made inside the submodule is work the commit takes and the branch then
            // holds, also where the user's configuration hides submodules from diffs.
            must({"git", "config", "diff.ignoreSubmodules", "all"}, ws);
            // The commit command runs git in the worktree, which takes its identity from this
            // shared configuration. The submodule is a repository with its own configuration, so
            // the commit made in it gets the identity on the command line.
            must({"git", "config", "user.name", "T"}, ws);
            must({"git", "config", "user.email", "t@e"}, ws);
            // With the note gone and an empty commit made, the submodule's files are unchanged and
            // only its HEAD differs from what the branch records.
            fs::remove(wt / "lib/notes.txt");
            must(
                {"git", "-c", "user.name=T", "-c", "user.email=t@e", "commit", "-q", "--allow-empty", "-m", "sub work"},
                wt / "lib");
            const std::string sub_head = must({"git", "rev-parse", "HEAD"}, wt / "lib");
            EXPECT_EQ(listed(), std::vector<std::string>{"lib"});
            auto committed = f.call("commit_changes", {{"agentId", id}});
            ASSERT_TRUE(committed.ok()) << committed.error();
            // The tree entry of a submodule is the id of a commit, so finding sub_head there
            // proves that the new commit was recorded, not the old one.
            EXPECT_NE(must({"git", "ls-tree", "HEAD", "lib"}, wt).find(sub_head.substr(0, 40)), std::string::npos);
            auto branch = f.call("get_branch_diff", {{"agentId", id}});
            ASSERT_TRUE(branch.ok()) << branch.error();
            std::vector<std::string> on_branch;
            for (const auto& c : (*branch)["changes"]) on_branch.push_back(c["path"]);
            EXPECT_EQ(on_branch, std::vector<std::string>{"lib"});
            // Left in place, the setting would also hide submodule changes from the status check
            // on the workspace below.
            must({"git", "config", "--unset", "diff.ignoreSubmodules"}, ws);
        } else {
            // Git makes an empty folder for a submodule that isn't checked out, so the folder
            // exists but nothing is in it.
            EXPECT_TRUE(fs::is_directory(wt / "lib"));
            EXPECT_TRUE(fs::is_empty(wt / "lib"));
        }
        // The user's files are as they were.
        EXPECT_EQ(read_file(ws / ".gitmodules"), gitmodules);
        EXPECT_EQ(submodule_config(), config);
        EXPECT_EQ(must({"git", "status", "--porcelain"}, ws), "");
        (void)f.call("shutdown_agents", {{"preserveWorktrees", true}});
    }
}

TEST_F(CreateWorktree, GitStderrIsClassifiedFirstMatchWins) {
    const std::string path = std::string(VORN_FAKES_DIR) + "/failing-git:" + std::getenv("PATH");
    // The fixture has already built its repository with the real git by now; from here on the
    // failing one is found first.
    EnvVar path_var("PATH", path);
    struct Case {
        std::string stderr_text;
        AppError expected;
    };
    // Order decides where a text fits more than one class: the first says both "is locked" and
    // "already checked out" and must count as locked. The last fits none and gets the general
    // error with its prefix, while the others keep git's text unchanged.
    const Case cases[] = {
        {"fatal: 'x' is locked; already checked out", err::GitLocked("fatal: 'x' is locked; already checked out")},
        {"error: No space left on device", err::DiskFull("error: No space left on device")},
        {"fatal: 'main' is already checked out at '/r'",
         err::BranchAlreadyCheckedOut("fatal: 'main' is already checked out at '/r'")},
        {"fatal: something else", err::GitCommandFailed("git worktree add failed: fatal: something else")},
    };
    int i = 0;
    for (const auto& c : cases) {
        EnvVar text("VORN_FAKE_GIT_STDERR", c.stderr_text);
        auto r = create("c" + std::to_string(i++), "zebra");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.expected);
    }
}

}  // namespace
}  // namespace vorn
