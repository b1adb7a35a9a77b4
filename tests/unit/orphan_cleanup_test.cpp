// Orphaned agent worktrees and stale agent branches in real repositories: what is kept as
// recoverable, what is removed, and what the user may remove by hand.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/core_fixture.hpp"
#include "support/fake_agent.hpp"
#include "unit/merge_test_support.hpp"
#include "worktree/claims.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// The full refs/heads/ name keeps a tag or a commit that happens to match from counting as the
// branch.
bool branch_exists(const fs::path& repo, const std::string& b) {
    return test::run_cmd({"git", "-C", repo.string(), "rev-parse", "--verify", "-q", "refs/heads/" + b}).exit_code == 0;
}

// Each test puts worktrees under .worktrees/vorn on branches named vorn/<name>, runs a cleanup
// command, and then checks the answer against the disk and the branches. A worktree made here has
// no owner until add_live_agent, a claim or an argument to scan gives it one.
class OrphanCleanup : public ::testing::Test {
protected:
    // Members are built before the constructor body runs, so root_ already exists when the
    // repository is created inside it.
    OrphanCleanup() { test::make_repo(ws()); }

    fs::path ws() const { return root_.path() / "ws"; }
    fs::path vorn_dir() const { return ws() / ".worktrees" / "vorn"; }

    fs::path add_worktree(const std::string& name) {
        const fs::path p = vorn_dir() / name;
        // No start point is given, so the branch begins at whatever the workspace has checked out,
        // and holds no commits of its own until commit_in adds some.
        test::must({"git", "-C", ws().string(), "worktree", "add", "-q", "-b", "vorn/" + name, p.string()});
        return p;
    }
    void commit_in(const fs::path& wt, const std::string& file, const std::string& text) {
        test::write_file(wt / file, text);
        // Stages the named file alone, so other files in the worktree stay uncommitted.
        test::must({"git", "-C", wt.string(), "add", file});
        test::must({"git", "-C", wt.string(), "commit", "-q", "-m", "work"});
    }
    // Path and branch are optional apart from each other, so a test can show that either one is
    // enough to mark a worktree as in use.
    void add_live_agent(const std::string& id, std::optional<fs::path> worktree, std::optional<std::string> branch) {
        auto agent = std::make_shared<test::FakeAgent>(id, id);
        agent->set_worktree_path(std::move(worktree));
        agent->set_worktree_branch(std::move(branch));
        // The guard keeps the agent list locked until this function returns, and so is gone before
        // a scan needs the list.
        auto agents = test::await(f_.core().runtime, f_.core().state.agents.lock());
        agents->push_back(agent);
    }
    Json scan(Json extra = Json::object()) {
        // No agent is reported as active by default, so protection has to come from the agents in
        // the core, from claims, or from extra, whose keys replace these.
        Json args{{"workspacePaths", Json::array({ws().string()})}, {"activeAgentIds", Json::array()}};
        for (auto& [k, v] : extra.items()) args[k] = v;
        auto r = f_.call("cleanup_orphan_worktrees", args);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
        return r.ok() ? *r : Json();
    }
    // The pointer leads into result, so the scan's answer must be kept in a variable while it is
    // used. A null pointer means the worktree was not listed as recoverable.
    const Json* find(const Json& result, const fs::path& wt) {
        for (const auto& r : result["recoverable"])
            if (r["worktree_path"] == wt.string()) return &r;
        return nullptr;
    }

    // Declared before f_ and therefore destroyed after it: the core is gone before the folders it
    // worked on are deleted.
    test::TempDir root_;
    test::CoreFixture f_;
};

TEST_F(OrphanCleanup, CleanOrphanIsRemovedWithItsBranch) {
    // Nothing is written or committed here: the branch still points at the workspace's commit, so
    // removing both loses nothing.
    const fs::path wt = add_worktree("otter");
    const Json r = scan();
    EXPECT_EQ(r["deleted_count"], 1);
    EXPECT_EQ(r["recoverable"], Json::array());
    EXPECT_FALSE(fs::exists(wt));
    EXPECT_FALSE(branch_exists(ws(), "vorn/otter"));
}

// The program's own files (the agent tool's untracked state) are not work: judged as the
// change list judges them, such an orphan goes.
TEST_F(OrphanCleanup, TheProgramsOwnFilesDoNotKeepAnOrphan) {
    const fs::path wt = add_worktree("lynx");
    test::write_file(wt / ".claude" / "settings.local.json", "{}\n");
    const Json r = scan();
    EXPECT_EQ(r["deleted_count"], 1) << r.dump();
    EXPECT_FALSE(fs::exists(wt));
    EXPECT_FALSE(branch_exists(ws(), "vorn/lynx"));
}

TEST_F(OrphanCleanup, OrphansWithWorkAreKeptAndDescribed) {
    const fs::path untracked = add_worktree("heron");
    test::write_file(untracked / "notes.txt", "draft\n");
    // The file's own time is read before the scan and serves as the lower bound for last_activity
    // below.
    struct stat st {};
    ASSERT_EQ(::stat((untracked / "notes.txt").c_str(), &st), 0);
    const fs::path committed = add_worktree("lynx");
    // Three added lines in a new file, which is where insertions 3 and deletions 0 come from
    // further down.
    commit_in(committed, "feature.txt", "a\nb\nc\n");

    const Json r = scan();
    EXPECT_EQ(r["deleted_count"], 0);
    ASSERT_EQ(r["recoverable"].size(), 2u);
    const Json* h = find(r, untracked);
    ASSERT_TRUE(h);
    EXPECT_EQ((*h)["workspace_path"], ws().string());
    EXPECT_EQ((*h)["animal_slug"], "heron");
    EXPECT_EQ((*h)["branch"], "vorn/heron");
    EXPECT_TRUE((*h)["has_uncommitted"].get<bool>());
    // The two kinds of work are reported apart: heron has a new file but no commit, lynx a commit
    // but a clean tree.
    EXPECT_FALSE((*h)["has_unmerged_commits"].get<bool>());
    EXPECT_GE((*h)["last_activity"].get<std::int64_t>(), st.st_mtim.tv_sec);
    const Json* l = find(r, committed);
    ASSERT_TRUE(l);
    EXPECT_FALSE((*l)["has_uncommitted"].get<bool>());
    EXPECT_TRUE((*l)["has_unmerged_commits"].get<bool>());
    EXPECT_EQ((*l)["insertions"], 3);
    EXPECT_EQ((*l)["deletions"], 0);
    EXPECT_GT((*l)["last_activity"].get<std::int64_t>(), 0);
    // Key order of the record.
    std::vector<std::string> keys;
    for (auto it = l->begin(); it != l->end(); ++it) keys.push_back(it.key());
    // Holds as long as the Json type keeps insertion order; a type that sorts its keys would put
    // animal_slug first.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"worktree_path", "workspace_path", "animal_slug", "branch", "last_activity",
                                        "has_uncommitted", "has_unmerged_commits", "insertions", "deletions"}));
    EXPECT_TRUE(fs::exists(untracked / "notes.txt"));
    EXPECT_TRUE(branch_exists(ws(), "vorn/lynx"));
}

// A submodule filled in an orphan: a new file inside it is work and keeps the orphan; a
// clean one does not, and its orphan goes with the submodule's copy.
TEST_F(OrphanCleanup, ChangesInsideASubmoduleKeepTheOrphan) {
    const fs::path lib = test::make_repo(root_.path() / "lib");
    // Git refuses to clone a submodule from a local path by default, so the file protocol is
    // allowed for this one command.
    test::must({"git", "-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.string(), "lib"}, ws());
    test::must({"git", "commit", "-q", "-m", "submodule"}, ws());
    // Hidden by the user's configuration, still work.
    test::must({"git", "config", "submodule.lib.ignore", "all"}, ws());
    // Both worktrees are added after the submodule commit, so their branches contain it.
    const fs::path dirty = add_worktree("heron");
    const fs::path clean = add_worktree("lynx");
    // "git worktree add" leaves submodule folders empty, so each worktree has to fill its own
    // copy.
    for (const fs::path& wt : {dirty, clean})
        test::must({"git", "-c", "protocol.file.allow=always", "submodule", "update", "-q", "--init"}, wt);
    // The new file lies inside the submodule's repository, so the worktree's own files and commits
    // are unchanged; with ignore set to "all", a plain status would show nothing.
    test::write_file(dirty / "lib/notes.txt", "draft\n");

    const Json r = scan();
    EXPECT_EQ(r["deleted_count"], 1) << r.dump();
    ASSERT_EQ(r["recoverable"].size(), 1u) << r.dump();
    const Json* h = find(r, dirty);
    ASSERT_TRUE(h);
    EXPECT_TRUE((*h)["has_uncommitted"].get<bool>());
    EXPECT_EQ(test::read_file(dirty / "lib/notes.txt"), "draft\n");
    // Git refuses to remove a worktree with a filled submodule unless forced, so this also covers
    // that the clean orphan does not get stuck there.
    EXPECT_FALSE(fs::exists(clean));
    EXPECT_FALSE(branch_exists(ws(), "vorn/lynx"));
}

// The user's configuration hides new files from "git status": they are still work.
TEST_F(OrphanCleanup, NewFilesHiddenFromStatusKeepTheOrphan) {
    // Linked worktrees read the repository's shared configuration, so setting this in the
    // workspace also affects the orphan.
    test::must({"git", "config", "status.showUntrackedFiles", "no"}, ws());
    const fs::path wt = add_worktree("heron");
    test::write_file(wt / "notes/draft.txt", "draft\n");
    const Json r = scan();
    EXPECT_EQ(r["deleted_count"], 0) << r.dump();
    const Json* h = find(r, wt);
    ASSERT_TRUE(h) << r.dump();
    EXPECT_TRUE((*h)["has_uncommitted"].get<bool>());
    EXPECT_EQ(test::read_file(wt / "notes/draft.txt"), "draft\n");
    EXPECT_TRUE(branch_exists(ws(), "vorn/heron"));
}

TEST_F(OrphanCleanup, LiveWorktreesAreLeftAlone) {
    const fs::path by_agent = add_worktree("agent-owned");
    const fs::path by_branch = add_worktree("same-branch");
    const fs::path by_arg = add_worktree("protected");
    add_live_agent("a1", by_agent, std::nullopt);
    add_live_agent("a2", std::nullopt, "vorn/same-branch");
    // The three worktrees are protected in three ways: by an agent's path, by an agent's branch,
    // and by this argument. The trailing slash checks that the same folder written differently is
    // still recognised.
    const Json r = scan(Json{{"activeWorktreePaths", Json::array({by_arg.string() + "/"})}});
    EXPECT_EQ(r["deleted_count"], 0);
    // Looking for .git rather than the folder shows that the worktree is intact and not just an
    // emptied directory.
    for (const auto& p : {by_agent, by_branch, by_arg}) EXPECT_TRUE(fs::exists(p / ".git")) << p;
    EXPECT_TRUE(branch_exists(ws(), "vorn/same-branch"));
}

TEST_F(OrphanCleanup, WorktreesBeingPreparedAreNotOrphans) {
    const fs::path wt = add_worktree("fresh");
    {
        // The claim lasts until the end of this block; both the scan and the single cleanup run
        // while it is held.
        auto claim = claim_worktree(wt);
        const Json r = scan();
        EXPECT_EQ(r["deleted_count"], 0);
        EXPECT_TRUE(fs::exists(wt / ".git"));
        EXPECT_TRUE(branch_exists(ws(), "vorn/fresh"));
        // Asking for this folder by name does not get past the claim either, and the refusal reads
        // the same as for a live agent.
        auto single = f_.call("cleanup_single_orphan_worktree",
                              Json{{"workspacePath", ws().string()}, {"worktreePath", wt.string()}});
        ASSERT_FALSE(single.ok());
        EXPECT_EQ(single.error(), "refusing to cleanup worktree owned by a live agent: " + wt.string());
    }
    // Once the claim is let go, it is an ordinary orphan.
    EXPECT_EQ(scan()["deleted_count"], 1);
    // The same folder that survived the first scan goes in the second, so the claim was the one
    // thing keeping it.
    EXPECT_FALSE(fs::exists(wt));
}

// A folder git does not know as a worktree of this repository is nobody's orphan, whatever
// it holds: it may be the user's. One git knows whose .git is gone is judged by its content.
TEST_F(OrphanCleanup, FoldersWithoutGitAreJudgedByTheirContent) {
    // Stands for data outside the workspace that the links below point to; it must outlast the
    // removal of those links.
    test::TempDir shared;
    test::write_file(shared.path() / "big.db", "precious");
    // Made by hand and never added as a worktree. It holds nothing but empty folders, yet it is
    // neither removed nor listed.
    const fs::path unknown = vorn_dir() / "users-folder";
    fs::create_directories(unknown / "empty" / "tree");
    const fs::path links_only = add_worktree("empty-shell");
    // Deleting the folder leaves git's worktree entry in place, so the folder made again below is
    // still one that git knows.
    fs::remove_all(links_only);
    // What goes back in is a state file under .vorn and two links, none of which counts as work.
    fs::create_directories(links_only / ".vorn");
    test::write_file(links_only / ".vorn" / "worktree-state.json", "{}");
    fs::create_symlink(shared.path() / "big.db", links_only / "big.db");
    fs::create_directory_symlink(shared.path(), links_only / "shared");
    // Also known to git and without .git, but it holds a real source file, so it has to be kept.
    const fs::path with_files = add_worktree("left-files");
    fs::remove_all(with_files);
    test::write_file(with_files / "src" / "work.rs", "fn main() {}\n");

    const Json r = scan();
    // The one removal is empty-shell and the one recoverable entry is left-files; users-folder
    // appears in neither count.
    EXPECT_EQ(r["deleted_count"], 1) << r.dump();
    EXPECT_EQ(r["recoverable"].size(), 1u) << r.dump();
    EXPECT_TRUE(fs::is_directory(unknown / "empty" / "tree"));
    EXPECT_FALSE(fs::exists(links_only));
    // Removal has to unlink the symlinks rather than follow them, or this file would be gone.
    EXPECT_EQ(test::read_file(shared.path() / "big.db"), "precious");
    const Json* kept = find(r, with_files);
    ASSERT_TRUE(kept);
    // With no .git there is nothing to read a branch from, so it is reported as null and not
    // guessed.
    EXPECT_TRUE((*kept)["branch"].is_null());
    EXPECT_TRUE((*kept)["has_uncommitted"].get<bool>());
    EXPECT_GT((*kept)["last_activity"].get<std::int64_t>(), 0);
    EXPECT_TRUE(fs::exists(with_files / "src" / "work.rs"));
    // git in such a folder would have answered for the workspace: its branch survives.
    EXPECT_TRUE(branch_exists(ws(), "main"));
}

TEST_F(OrphanCleanup, BrokenGitEntryCountsAsWork) {
    const fs::path broken = add_worktree("broken");
    // In a linked worktree .git is a small file naming the real git folder. Pointing it at a
    // missing path makes git fail there, although the entry exists.
    test::write_file(broken / ".git", "gitdir: /nowhere/at/all\n");
    const Json r = scan();
    const Json* kept = find(r, broken);
    ASSERT_TRUE(kept);
    EXPECT_TRUE((*kept)["branch"].is_null());
    // When git cannot tell, both flags are set: an unanswered question counts as work, so the
    // folder is kept for the user to decide.
    EXPECT_TRUE((*kept)["has_uncommitted"].get<bool>());
    EXPECT_TRUE((*kept)["has_unmerged_commits"].get<bool>());
    EXPECT_TRUE(fs::exists(broken / ".git"));
}

TEST_F(OrphanCleanup, LinksInTheWorktreeFolderAreNotOrphans) {
    test::TempDir elsewhere;
    test::write_file(elsewhere.path() / "keep.txt", "mine");
    // No worktree is added in this test, so the parent folder has to be made by hand.
    fs::create_directories(vorn_dir());
    fs::create_directory_symlink(elsewhere.path(), vorn_dir() / "pointer");
    const Json r = scan();
    EXPECT_EQ(r["deleted_count"], 0);
    // The link itself must survive, not just its target: it is neither deleted nor followed.
    EXPECT_TRUE(fs::is_symlink(vorn_dir() / "pointer"));
    EXPECT_EQ(test::read_file(elsewhere.path() / "keep.txt"), "mine");
}

TEST_F(OrphanCleanup, OnlyAgentBranchesGoWithTheirOrphan) {
    // Git will not check out one branch in two worktrees, so the workspace moves to dev first and
    // leaves main free for the orphan.
    test::must({"git", "-C", ws().string(), "checkout", "-q", "-b", "dev"});
    const fs::path wt = add_worktree("switched");
    test::must({"git", "-C", wt.string(), "checkout", "-q", "main"});
    // No longer on an agent branch: not an orphan of this program's, left to the user.
    const Json r = scan();
    EXPECT_EQ(r["deleted_count"], 0);
    EXPECT_TRUE(fs::exists(wt / ".git"));
    EXPECT_TRUE(branch_exists(ws(), "main"));
}

TEST_F(OrphanCleanup, StaleAgentBranchesArePrunedEvenWithoutWorktreeFolder) {
    // Created at the workspace's commit and so without commits of its own; no agent or worktree
    // uses it.
    test::must({"git", "-C", ws().string(), "branch", "vorn/stale"});
    test::must({"git", "-C", ws().string(), "branch", "vorn/live"});
    test::must({"git", "-C", ws().string(), "branch", "other"});
    const fs::path wt = add_worktree("owns-work");
    commit_in(wt, "x.txt", "x\n");
    // Removing a worktree leaves its branch, so vorn/owns-work remains with a commit found nowhere
    // else.
    test::must({"git", "-C", ws().string(), "worktree", "remove", "--force", wt.string()});
    // With the folder gone, a scan that gave up when there are no worktrees to list would never
    // reach the branches.
    fs::remove_all(ws() / ".worktrees");
    add_live_agent("a", std::nullopt, "vorn/live");
    const Json r = scan();
    // deleted_count is about worktrees: it stays 0 although vorn/stale is pruned in this scan.
    EXPECT_EQ(r["deleted_count"], 0);
    EXPECT_FALSE(branch_exists(ws(), "vorn/stale"));
    EXPECT_TRUE(branch_exists(ws(), "vorn/live"));
    EXPECT_TRUE(branch_exists(ws(), "vorn/owns-work"));
    // Has no commits of its own either, but lies outside the vorn/ names and is left to the user.
    EXPECT_TRUE(branch_exists(ws(), "other"));
}

// A worktree folder deleted by hand leaves git an entry ("prunable") that keeps its branch
// checked out: the scan drops the entry, and the branch goes when it holds nothing of its own.
TEST_F(OrphanCleanup, EntriesOfWorktreeFoldersDeletedByHandAreDropped) {
    const fs::path empty = add_worktree("deleted-empty");
    const fs::path worked = add_worktree("deleted-with-work");
    commit_in(worked, "w.txt", "w\n");
    // Deleting the folders directly, not through "git worktree remove", is what leaves the stale
    // entries behind.
    fs::remove_all(empty);
    fs::remove_all(worked);
    // Checks the starting point: without a prunable entry the assertions after the scan would pass
    // without proving anything.
    ASSERT_NE(test::must({"git", "-C", ws().string(), "worktree", "list", "--porcelain"}).find("prunable"),
              std::string::npos);
    scan();
    const std::string listed = test::must({"git", "-C", ws().string(), "worktree", "list", "--porcelain"});
    // Both folder names start with "deleted-", so one search covers the two entries. The one with
    // work loses its entry as well; just its branch is kept.
    EXPECT_EQ(listed.find("deleted-"), std::string::npos) << listed;
    EXPECT_FALSE(branch_exists(ws(), "vorn/deleted-empty"));
    EXPECT_TRUE(branch_exists(ws(), "vorn/deleted-with-work"));
}

// Removing an agent says what of it is left and why; what can be cleaned is cleaned.
TEST_F(OrphanCleanup, RemovingAnAgentTellsWhatWasLeft) {
    // Adds the worktree and an agent that owns it, spawned in the workspace with main as its
    // source branch.
    auto place = [&](const std::string& id) {
        const fs::path wt = add_worktree(id);
        test::place_agent(f_.core(), id, "Agent " + id, ws(), wt, std::string("main"), "vorn/" + id);
        return wt;
    };
    // The folder deleted under the running agent: its branch and git's entry go all the same.
    const fs::path gone = place("gone1");
    fs::remove_all(gone);
    auto r = f_.call("remove_agent", {{"agentId", "gone1"}});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    EXPECT_FALSE(branch_exists(ws(), "vorn/gone1"));
    EXPECT_EQ(test::must({"git", "-C", ws().string(), "worktree", "list", "--porcelain"}).find("gone1"),
              std::string::npos);

    // A repository git cannot write to: the answer names the worktree with its uncommitted
    // work and the branch, each with git's reason.
    const fs::path kept = place("ro1");
    test::write_file(kept / "draft.txt", "unsaved work\n");
    {
        test::EnvVar path("PATH", std::string(VORN_FAKES_DIR) + "/refusing-git:" + std::getenv("PATH"));
        test::EnvVar at("VORN_REFUSE_AT", "worktree remove|branch -D");
        test::EnvVar why("VORN_REFUSE_STDERR", "fatal: cannot lock ref: Read-only file system");
        r = f_.call("remove_agent", {{"agentId", "ro1"}});
    }
    // The command answers with an error even though the agent was removed, because the leftovers
    // have to reach the user.
    ASSERT_FALSE(r.ok());
    const std::string& text = r.error();
    EXPECT_NE(text.find("was removed, but"), std::string::npos) << text;
    EXPECT_NE(text.find("The worktree " + kept.string() + " with uncommitted changes is still there"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("The branch vorn/ro1 is still there"), std::string::npos) << text;
    EXPECT_NE(text.find("Read-only file system"), std::string::npos) << text;
    // The failed removal must not have emptied the folder on its way: the uncommitted file is
    // still whole.
    EXPECT_EQ(test::read_file(kept / "draft.txt"), "unsaved work\n");
    EXPECT_TRUE(branch_exists(ws(), "vorn/ro1"));
    // The agent itself is gone.
    EXPECT_EQ(f_.call("remove_agent", {{"agentId", "ro1"}}).error(), "Agent ro1 not found");
}

TEST_F(OrphanCleanup, SingleCleanupRefusesAnythingButAnOrphanFolder) {
    const fs::path live = add_worktree("live-one");
    add_live_agent("a", live, "vorn/live-one");
    const fs::path real = add_worktree("real");
    // A folder inside an orphan is not an orphan itself, so naming it must not remove it or its
    // parent.
    fs::create_directories(real / "nested");
    test::TempDir elsewhere;
    test::write_file(elsewhere.path() / "keep.txt", "mine");
    fs::create_directory_symlink(elsewhere.path(), vorn_dir() / "link");
    // A link to a sibling orphan is not that orphan.
    fs::create_directory_symlink(real, vorn_dir() / "alias");
    const std::string outside_prefix = "refusing to cleanup path outside workspace's .worktrees: ";
    // Each pair is a path and the start of the refusal expected for it. The accepted form is a
    // real folder directly below .worktrees/vorn, so the parents, a nested folder, links, and a
    // path that climbs out with ".." are all turned down. The last case has the right form but
    // belongs to a live agent.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {(ws() / ".worktrees").string(), outside_prefix},
        {vorn_dir().string(), outside_prefix},
        {(real / "nested").string(), outside_prefix},
        {(vorn_dir() / "link").string(), outside_prefix},
        {(vorn_dir() / "alias").string(), outside_prefix},
        {(vorn_dir() / "alias").string() + "/", outside_prefix},
        {elsewhere.path().string(), outside_prefix},
        {(vorn_dir() / ".." / ".." / ".." / "outside").string(), outside_prefix},
        {live.string(), "refusing to cleanup worktree owned by a live agent: "},
    };
    for (const auto& [path, prefix] : cases) {
        auto r =
            f_.call("cleanup_single_orphan_worktree", Json{{"workspacePath", ws().string()}, {"worktreePath", path}});
        ASSERT_FALSE(r.ok()) << path;
        // The path is repeated exactly as it was given, including the trailing slash of the second
        // alias case.
        EXPECT_EQ(r.error(), prefix + path);
    }
    EXPECT_EQ(test::read_file(elsewhere.path() / "keep.txt"), "mine");
    EXPECT_TRUE(fs::exists(live / ".git"));
    EXPECT_TRUE(fs::exists(real / "nested"));
    // The alias cases pointed at this orphan, which could have been removed under its own name; it
    // has to survive being reached through a link.
    EXPECT_TRUE(fs::exists(real / ".git"));
    EXPECT_TRUE(branch_exists(ws(), "vorn/real"));
}

TEST_F(OrphanCleanup, SingleCleanupRemovesAnOrphanWithWork) {
    const fs::path wt = add_worktree("precious");
    commit_in(wt, "f.txt", "f\n");
    // Together with the commit above this gives the orphan both kinds of work. A scan would keep
    // it, but the single cleanup is an explicit request and removes it.
    test::write_file(wt / "dirty.txt", "d");
    auto r = f_.call("cleanup_single_orphan_worktree",
                     Json{{"workspacePath", ws().string()}, {"worktreePath", wt.string()}});
    ASSERT_TRUE(r.ok()) << r.error();
    // Success carries no data: the answer is null rather than a count or a record.
    EXPECT_TRUE(r->is_null());
    EXPECT_FALSE(fs::exists(wt));
    EXPECT_FALSE(branch_exists(ws(), "vorn/precious"));
    // Already gone: nothing to do.
    auto again = f_.call("cleanup_single_orphan_worktree",
                         Json{{"workspacePath", ws().string()}, {"worktreePath", wt.string()}});
    // A repeated request, such as a second click, succeeds instead of reporting a missing folder.
    EXPECT_TRUE(again.ok());
}

}  // namespace
}  // namespace vorn
