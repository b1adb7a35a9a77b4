/*
 * Checks the linking of dependency folders such as node_modules or target into a worktree, and
 * their removal. A folder is linked when the marker files belonging to it, for example
 * package.json and the lock files, are the same in workspace and worktree. Both tests write the
 * two sides first, link, and then look at the entries without following them.
 */
#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "worktree/dep_links.hpp"

namespace vorn {
namespace {
namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

TEST(DepLinks, LinksOnlyRowsWhoseMarkersAgree) {
    TempDir ws, wt;
    write_file(ws / "node_modules/left-pad/index.js", "x");
    write_file(ws / "package.json", "{}");
    write_file(wt / "package.json", "{}");
    write_file(ws / "package-lock.json", "lock-1");
    write_file(wt / "package-lock.json", "lock-1");
    write_file(ws / "target/debug/app", "bin");  // no Cargo markers on either side: agrees
    write_file(ws / ".venv/bin/python", "py");
    write_file(ws / "requirements.txt", "a==1");
    write_file(wt / "requirements.txt", "a==2");  // drift
    write_file(ws / "venv/bin/python", "py");
    write_file(ws / "yarn.lock", "only here");  // present in the workspace only: drift for node
    write_file(ws / "vendor/bundle/gem", "g");
    write_file(ws / "Gemfile", "g");
    write_file(wt / "Gemfile", "g");

    apply_dep_links(ws.path(), wt.path());

    // package.json and package-lock.json agree, but the extra yarn.lock in the workspace is enough
    // to block the link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(wt / "node_modules")));
    EXPECT_TRUE(fs::is_symlink(wt / "target"));
    EXPECT_EQ(fs::read_symlink(wt / "target"), ws / "target");
    EXPECT_FALSE(fs::exists(fs::symlink_status(wt / ".venv")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(wt / "venv")));
    EXPECT_TRUE(fs::is_symlink(wt / "vendor/bundle"));
    // Only bundle is linked; its parent vendor is a real folder created for it.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(wt / "vendor")));

    fs::remove(ws / "yarn.lock");
    // A second run picks up the row that now agrees and copes with the links already made by the
    // first.
    apply_dep_links(ws.path(), wt.path());
    EXPECT_TRUE(fs::is_symlink(wt / "node_modules"));
}

TEST(DepLinks, RemovalTakesLinksOnlyAndLeavesRealFoldersAndTheirTargets) {
    TempDir ws, wt;
    write_file(ws / "node_modules/m/index.js", "x");
    write_file(ws / "target/app", "bin");
    apply_dep_links(ws.path(), wt.path());
    ASSERT_TRUE(fs::is_symlink(wt / "node_modules"));
    // The user replaced one link by a real folder.
    fs::remove(wt / "target");
    // The link has to be removed first, because writing through it would put this file into the
    // workspace's target folder.
    write_file(wt / "target/own", "mine");

    remove_dep_links(wt.path());

    EXPECT_FALSE(fs::exists(fs::symlink_status(wt / "node_modules")));
    EXPECT_TRUE(fs::exists(ws / "node_modules/m/index.js"));
    EXPECT_TRUE(fs::exists(wt / "target/own"));
    EXPECT_TRUE(fs::exists(ws / "target/app"));
}

}  // namespace
}  // namespace vorn
