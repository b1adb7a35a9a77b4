/*
 * Checks the file listing of a git working tree from the bottom up. First NUL-separated output is
 * turned into entries, whole and in pieces; then real repositories are listed and compared with
 * git's own ignore answers and with the link state on disk; last come the commands built on top. A
 * listing may keep what it read from a folder that has been quiet for a while, so the
 * repeated-listing test waits for the folders to settle, lists once to fill what is kept, changes
 * the tree and lists again. Expected values come from git or the file system where possible.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "commands/files.hpp"
#include "files/listing.hpp"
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

// Puts the flags into the text, "/" for a folder and "@" for a link, so one comparison covers
// path, order and both flags.
std::vector<std::string> paths_of(const ListFilesResult& r) {
    std::vector<std::string> out;
    for (const auto& e : r.files) out.push_back(e.path + (e.is_dir ? "/" : "") + (e.is_symlink ? "@" : ""));
    return out;
}

TEST(EntriesFromListing, DirectoriesFirstDuplicatesOnceAndTheCap) {
    using namespace std::string_literals;
    auto no_links = [](std::string_view) { return false; };
    // The s suffix keeps the embedded NULs; a plain literal would end at the first one. Of the
    // four records, the first brings src, src/lib and the file, the second README, the third is a
    // duplicate and the fourth is dropped as invalid UTF-8. That leaves four entries, sorted by
    // byte, so README comes before src.
    const std::string bytes = "src/lib/a.rs\0README\0src/lib/a.rs\0bad\xff\0"s;
    auto r = entries_from_listing(bytes, 100, no_links);
    EXPECT_EQ(paths_of(r), (std::vector<std::string>{"README", "src/", "src/lib/", "src/lib/a.rs"}));
    EXPECT_FALSE(r.truncated);

    // Exactly at the cap counts as truncated; past it stops reading.
    auto exact = entries_from_listing(bytes, 4, no_links);
    EXPECT_EQ(exact.files.size(), 4u);
    EXPECT_TRUE(exact.truncated);
    auto cut = entries_from_listing(bytes, 2, no_links);
    // Parent folders go in before their file, so the first record alone fills a cap of 2. README
    // comes later in the output and is not reached, although it would sort first.
    EXPECT_EQ(paths_of(cut), (std::vector<std::string>{"src/", "src/lib/"}));
    EXPECT_TRUE(cut.truncated);
}

// git's output arrives in pieces of any size, split anywhere: inside a path, between a path
// and its NUL, in a multi-byte character. Fed piece by piece, within its reserved room or
// past it, the listing must be exactly the one built from the whole output.
TEST(StreamedOutput, PiecesSplitAnywhereGiveTheWholeOutputsListing) {
    using namespace std::string_literals;
    std::string bytes;
    for (int i = 0; i < 300; ++i) {
        bytes += fmt::format("pkg{}/m{}/f{}.txt", i % 7, i % 3, i);
        bytes.push_back('\0');
        // Multi-byte characters in a folder and a file name, so that small pieces cut through the
        // middle of a character; the next line adds names that are not valid UTF-8.
        if (i % 50 == 0) bytes += "na\xc3\xafve/\xe2\x82\xac"s + std::to_string(i) + '\0';
        if (i % 90 == 0) bytes += "bad\xff"s + std::to_string(i) + '\0';
        if (i == 120) bytes += "pkg1/m0/f1.txt"s + '\0';  // listed twice, as an unmerged path is
    }
    // The last record has no NUL after it, so it is still pending when the pieces run out and
    // finish() has to treat it as the whole-output path does.
    bytes += "no-final-nul";
    // Any rule that depends on the path will do: a path handed over cut short or joined wrongly
    // would change a flag and show up in the comparison.
    auto link = [](std::string_view path) { return path.ends_with("5.txt"); };
    const auto shown = [](const ListedEntries& r) {
        std::vector<std::string> out;
        for (const auto& e : r.files)
            out.push_back(std::string(e.path) + (e.is_dir ? "/" : "") + (e.is_symlink ? "@" : ""));
        return out;
    };

    struct Case {
        // Bytes handed over in each take(); the last piece may be shorter.
        std::size_t chunk;
        // Bytes the output may hold before it outgrows its reserved space.
        std::size_t room;
        // Largest number of entries in the listing, folders included.
        std::size_t cap;
    };
    // The built output is roughly 5,000 bytes, so a room of 3000 is outgrown part way through
    // while 1 << 20 is not. A chunk of 1 splits at every possible place, and 4096 puts many
    // records into one piece.
    const std::vector<Case> cases = {
        {1, 1 << 20, 100'000},       {7, 1 << 20, 100'000},
        {4096, 1 << 20, 100'000},    {13, 1 << 20, 40},  // the cap is reached part way
        {13, 3000, 100'000},                             // the output outgrows its room
        {bytes.size(), 16, 100'000},                     // one piece larger than the room
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("chunk {} room {} cap {}", c.chunk, c.room, c.cap));
        // The reference listing has a scratch of its own, so the streamed run cannot overwrite
        // anything the reference still uses.
        ListingScratch whole_scratch;
        const ListedEntries whole = listed_entries(bytes, c.cap, link, whole_scratch);

        ListingScratch scratch;
        ListingBuilder<decltype(link)> builder(c.cap, link, scratch);
        StreamedOutput<decltype(builder)> output(builder, c.room);
        for (std::size_t at = 0; at < bytes.size(); at += c.chunk)
            output.take(std::string_view(bytes).substr(at, c.chunk));
        // Streaming may be given up just when the room is smaller than the output, and then
        // bytes() must hold everything taken so far, including what came before the switch.
        if (!output.streamed()) {
            EXPECT_LT(c.room, bytes.size());
            EXPECT_EQ(output.bytes(), bytes);
        }
        // finish() is called on an rvalue and uses the output up, so the checks on streamed() and
        // bytes() have to come first.
        const ListedEntries streamed = std::move(output).finish();
        EXPECT_EQ(shown(streamed), shown(whole));
        EXPECT_EQ(streamed.truncated, whole.truncated);
        EXPECT_EQ(streamed.truncated, c.cap == 40);
    }
}

TEST(ListFiles, HonoursGitignoreLikeGitItself) {
    ReviewCore core;
    TempDir d;
    const fs::path repo = make_repo(d / "repo");
    // Each rule has a candidate below: keep.log is taken back in after *.log, build/ matches at
    // any depth and so hides deep/build/y, and /rooted.txt holds at the top alone, leaving
    // sub/rooted.txt listed. The second file's local-* applies beneath sub.
    write_file(repo / ".gitignore", "*.log\nbuild/\n!keep.log\n/rooted.txt\n");
    write_file(repo / "sub" / ".gitignore", "local-*\n");
    commit_all(repo, "ignore rules");
    const std::vector<std::string> candidates = {"a.log",       "keep.log",         "build/out.o", "sub/local-x",
                                                 "sub/other",   "sub/rooted.txt",   "rooted.txt",  "deep/build/y",
                                                 "naïve é.txt", "space name/f.txt", "x.txt"};
    for (const auto& c : candidates) write_file(repo / c, "x\n");
    fs::create_symlink("/etc/passwd", repo / "link");

    auto r = test::await(core.rt(), list_files(core.rt(), repo, false));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    std::set<std::string> listed;
    for (const auto& e : r->files) {
        if (!e.is_dir) listed.insert(e.path);
    }
    for (const auto& c : candidates) {
        // git check-ignore exits 0 for an ignored path, 1 otherwise.
        const int ignored = test::run_cmd({"git", "-C", repo.string(), "check-ignore", "-q", c}).exit_code;
        EXPECT_EQ(listed.contains(c), ignored == 1) << c;
    }
    // The order is by the bytes of the path, folders and files mixed, not folders first.
    EXPECT_TRUE(std::is_sorted(r->files.begin(), r->files.end(),
                               [](const FileEntry& a, const FileEntry& b) { return a.path < b.path; }));
    auto link = std::find_if(r->files.begin(), r->files.end(), [](const FileEntry& e) { return e.path == "link"; });
    ASSERT_NE(link, r->files.end());
    EXPECT_TRUE(link->is_symlink);

    // With the last argument true, ignored files must show as well, so every candidate is expected
    // whatever the rules say.
    auto hidden = test::await(core.rt(), list_files(core.rt(), repo, true));
    ASSERT_TRUE(hidden.ok());
    std::set<std::string> all;
    for (const auto& e : hidden->files) all.insert(e.path);
    for (const auto& c : candidates) EXPECT_TRUE(all.contains(c)) << c;
}

TEST(ListFiles, MarksLinksExactlyAsLstatDoes) {
    ReviewCore core;
    TempDir d;
    const fs::path repo = make_repo(d / "repo");
    write_file(repo / "moved" / "inner.txt", "x\n");
    fs::create_symlink("inner.txt", repo / "moved" / "inner-link");
    write_file(repo / "gone.txt", "x\n");
    commit_all(repo, "tracked");
    // A tracked folder replaced by a link: its files are judged through the link.
    fs::remove_all(repo / "moved");
    // The names are the reverse of what was committed: inner-link is now a plain file and
    // inner.txt a link. Through the new link, moved/inner.txt must therefore be marked and
    // moved/inner-link must not, which modes taken from git's index would get wrong.
    write_file(repo / "elsewhere" / "inner-link", "now a file\n");
    fs::create_symlink("inner-link", repo / "elsewhere" / "inner.txt");
    fs::create_symlink("elsewhere", repo / "moved");
    // Still in the index, so it is still listed; with nothing on disk it counts as no link.
    fs::remove(repo / "gone.txt");
    write_file(repo / "sub" / "plain.txt", "x\n");
    fs::create_symlink("../README.md", repo / "sub" / "link-file");
    fs::create_directories(repo / "sub" / "deeper");
    fs::create_symlink("/tmp", repo / "sub" / "deeper" / "link-dir");
    fs::create_symlink("missing", repo / "dangling");
    // A repository inside the repository is one entry, "nested/", with the slash in its path and
    // is_dir not set, which is why the loop below keeps it.
    fs::create_directories(repo / "nested");
    git(repo / "nested", {"init", "-q"});

    auto r = test::await(core.rt(), list_files(core.rt(), repo, false));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    std::map<std::string, bool> link_of;
    for (const auto& e : r->files) {
        if (e.is_dir) continue;
        link_of[e.path] = e.is_symlink;
        std::error_code ec;
        EXPECT_EQ(e.is_symlink, fs::is_symlink(fs::symlink_status(repo / e.path, ec))) << e.path;
    }
    // The loop above compares just what was listed; this table also demands that these paths are
    // there, and fixes their flags by hand.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"moved", true},
        {"moved/inner.txt", true},
        {"moved/inner-link", false},
        {"elsewhere/inner.txt", true},
        {"elsewhere/inner-link", false},
        {"gone.txt", false},
        {"sub/plain.txt", false},
        {"sub/link-file", true},
        {"sub/deeper/link-dir", true},
        {"dangling", true},
        {"nested/", false},
        {"README.md", false},
    };
    for (const auto& [path, link] : cases) {
        // Asked first because link_of[path] would insert false for a missing path, and a lost
        // plain file would then pass.
        ASSERT_TRUE(link_of.contains(path)) << path;
        EXPECT_EQ(link_of[path], link) << path;
    }
}

// The command writes its answer straight from git's output; it must be the very text of
// the entries list_files gives, in every state a user leaves a repository in.
TEST(ListFiles, TheCommandsTextIsTheListingInEveryRepositoryState) {
    ReviewCore core;
    TempDir d;
    struct State {
        const char* name;
        // Takes a freshly committed repository and leaves it in the state named.
        std::function<void(const fs::path&)> leave;
    };
    const std::vector<State> states = {
        {"clean", [](const fs::path&) {}},
        {"dirty, untracked, ignored and linked",
         [](const fs::path& repo) {
             write_file(repo / "README.md", "changed\n");
             // Quotes, a tab and non-ASCII letters need care twice: git must not quote them in its
             // output, and the JSON text must escape them just as the entries' own text does.
             write_file(repo / "new dir" / "na\xc3\xafve \"q\".txt", "x\n");
             write_file(repo / "tab\there.txt", "x\n");
             write_file(repo / "x.log", "ignored\n");
             fs::create_symlink("README.md", repo / "a-link");
             fs::create_directories(repo / "nested");
             git(repo / "nested", {"init", "-q"});
         }},
        {"merge stopped on a conflict",
         [](const fs::path& repo) {
             git(repo, {"checkout", "-q", "-b", "other"});
             write_file(repo / "src" / "both.txt", "theirs\n");
             commit_all(repo, "theirs");
             // "-" goes back to the branch checked out before, whatever name git gave it.
             git(repo, {"checkout", "-q", "-"});
             write_file(repo / "src" / "both.txt", "ours\n");
             commit_all(repo, "ours");
             // This merge is meant to stop with a conflict, so its exit code is left unread.
             test::run_cmd({"git", "-C", repo.string(), "merge", "-q", "other"});
         }},
    };
    int n = 0;
    for (const auto& state : states) {
        const fs::path repo = make_repo(d / fmt::format("repo{}", n++));
        write_file(repo / ".gitignore", "*.log\n");
        write_file(repo / "src" / "deep" / "er" / "f.txt", "x\n");
        write_file(repo / "src" / "both.txt", "base\n");
        commit_all(repo, "base");
        state.leave(repo);
        for (const bool hidden : {false, true}) {
            auto entries = test::await(core.rt(), list_files(core.rt(), repo, hidden));
            ASSERT_TRUE(entries.ok()) << state.name << ": " << entries.error().to_string();
            auto text = test::await(core.rt(), list_files_json_text(core.rt(), repo, hidden));
            ASSERT_TRUE(text.ok()) << state.name << ": " << text.error().to_string();
            // Compared as text, so key order and escaping count; the command's answer further down
            // is compared as a JSON value.
            EXPECT_EQ(text.value(), to_json_text(entries.value())) << state.name;
            const auto both = std::count_if(entries->files.begin(), entries->files.end(),
                                            [](const FileEntry& e) { return e.path == "src/both.txt"; });
            // During a conflict git lists the path once for each stage, base, ours and theirs, and
            // the listing must fold the three into one.
            EXPECT_EQ(both, 1) << state.name;
            auto command = core.run(commands::list_workspace_files,
                                    Json{{"workspacePath", repo.string()}, {"showHidden", hidden}});
            ASSERT_TRUE(command.ok()) << command.error();
            EXPECT_EQ(command.value(), to_json(entries.value())) << state.name;
        }
    }
}

// Every folder of the tree, the tree itself included, has gone unchanged long enough for a
// listing to keep what it read from it.
void wait_until_folders_settle(const fs::path& root) {
    auto newest_change = [&] {
        struct stat st {};
        std::int64_t newest = 0;
        auto note = [&](const fs::path& p) {
            // stat follows links, so a link to a folder counts with that folder's times; other
            // files are passed over, since making or removing a name changes the times of its
            // folder.
            if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                // Both times are needed: mtime can be set back by a program, while ctime moves
                // forward with any change to the folder.
                for (const timespec& t : {st.st_mtim, st.st_ctim})
                    newest = std::max(newest, std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec);
            }
        };
        note(root);
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
            // The .git folder's own times count, but nothing inside it does.
            if (it->path().filename() == ".git") it.disable_recursion_pending();
            note(it->path());
        }
        return newest;
    };
    // 200 ms on top of the settle time, so that a folder is not judged right on the boundary.
    const std::int64_t settle = std::chrono::nanoseconds(LIST_FILES_FOLDER_SETTLE).count() + 200'000'000;
    for (;;) {
        // File times are wall-clock times, so the wall clock is what they must be compared with,
        // not a steady one.
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        if (std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec - newest_change() > settle) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// A listing does not read again the folders that have not changed since the last listing
// of the same tree; whatever changed in between must still show, each way a link can come
// or go.
TEST(ListFiles, ARepeatedListingSeesEveryLinkMadeOrRemovedSinceTheLast) {
    ReviewCore core;
    TempDir d;
    const fs::path repo = make_repo(d / "repo");
    for (const char* f : {"swap/file.txt", "swap/other.txt", "unlink/plain.txt", "renamed/plain.txt", "from/plain.txt",
                          "moved/inner.txt", "moved/inner-link", "still/plain.txt", "deep/er/est/f.txt"}) {
        write_file(repo / f, "x\n");
    }
    fs::create_symlink("plain.txt", repo / "unlink" / "link");
    fs::create_symlink("plain.txt", repo / "from" / "link");
    fs::create_symlink("plain.txt", repo / "still" / "link");
    fs::create_symlink("f.txt", repo / "deep" / "er" / "est" / "link");
    commit_all(repo, "tree");

    struct Change {
        const char* what;
        std::function<void()> make;
    };
    // The changes run in this order on one repository and add up. Each touches different folders:
    // the rename alters two at once, and the deep one changes the times of est alone, not of deep
    // or er, so looking at the upper folders would not reveal it.
    const std::vector<Change> changes = {
        {"a file replaced by a link",
         [&] {
             fs::remove(repo / "swap" / "file.txt");
             fs::create_symlink("other.txt", repo / "swap" / "file.txt");
         }},
        {"a link replaced by a file",
         [&] {
             fs::remove(repo / "unlink" / "link");
             write_file(repo / "unlink" / "link", "now a file\n");
         }},
        {"a link moved from one folder to another",
         [&] { fs::rename(repo / "from" / "link", repo / "renamed" / "link"); }},
        {"a folder replaced by a link to a folder whose names are links",
         [&] {
             write_file(repo / "elsewhere" / "inner-link", "a file here\n");
             fs::create_symlink("inner-link", repo / "elsewhere" / "inner.txt");
             fs::remove_all(repo / "moved");
             fs::create_symlink("elsewhere", repo / "moved");
         }},
        {"a link made deep down", [&] { fs::create_symlink("f.txt", repo / "deep" / "er" / "est" / "new-link"); }},
    };

    auto matches_the_tree = [&](const char* when) {
        auto r = test::await(core.rt(), list_files(core.rt(), repo, false));
        ASSERT_TRUE(r.ok()) << when << ": " << r.error().to_string();
        std::size_t links = 0;
        for (const auto& e : r->files) {
            if (e.is_dir) continue;
            std::error_code ec;
            EXPECT_EQ(e.is_symlink, fs::is_symlink(fs::symlink_status(repo / e.path, ec))) << when << ": " << e.path;
            links += e.is_symlink;
        }
        // Without at least one link, a listing that marked nothing could pass unnoticed.
        EXPECT_GT(links, 0u) << when;
    };
    for (const auto& change : changes) {
        // The order matters: a folder changed too recently is not kept, so without the wait the
        // second listing would read everything afresh and prove nothing about stale entries.
        wait_until_folders_settle(repo);
        matches_the_tree(change.what);  // the folders as they were, kept
        change.make();
        matches_the_tree(change.what);
    }
    // And every change undone at once: the kept folders are all stale again.
    wait_until_folders_settle(repo);
    matches_the_tree("before the reset");
    // The link goes first, so that checkout builds moved as a real folder again with its two plain
    // files.
    fs::remove(repo / "moved");
    git(repo, {"checkout", "-q", "--", "."});
    // Removes what was never committed: elsewhere, the link moved into renamed, and new-link.
    git(repo, {"clean", "-qfd"});
    matches_the_tree("after the reset");
    auto r = test::await(core.rt(), list_files(core.rt(), repo, false));
    ASSERT_TRUE(r.ok());
    std::vector<std::string> now;
    for (const auto& e : r->files) {
        if (e.is_symlink) now.push_back(e.path);
    }
    // Exactly the four links of the commit: swap/file.txt is a file again, and from/link and
    // unlink/link are back.
    EXPECT_EQ(now, (std::vector<std::string>{"deep/er/est/link", "from/link", "still/link", "unlink/link"}));
}

TEST(ListFiles, EmptyRepositoryNonRepositoryAndCommands) {
    ReviewCore core;
    TempDir d;
    fs::create_directories(d / "empty");
    git(d / "empty", {"init", "-q"});
    auto empty = core.run(commands::list_workspace_files, Json{{"workspacePath", (d / "empty").string()}});
    ASSERT_TRUE(empty.ok()) << empty.error();
    // A repository without a single commit gives an empty listing, not an error.
    EXPECT_EQ(empty.value().dump(), R"({"files":[],"truncated":false})");

    fs::create_directories(d / "plain");
    auto plain = core.run(commands::list_workspace_files, Json{{"workspacePath", (d / "plain").string()}});
    ASSERT_FALSE(plain.ok());
    EXPECT_NE(plain.error().find("not a git repository"), std::string::npos) << plain.error();

    const fs::path repo = make_repo(d / "repo");
    core.add_agent("with-tree", repo);
    // This agent has no worktree, just the repository it belongs to.
    core.add_agent("no-tree", std::nullopt, repo);
    // A null showHidden is accepted like a missing one.
    auto listed = core.run(commands::list_worktree_files, Json{{"agentId", "with-tree"}, {"showHidden", nullptr}});
    ASSERT_TRUE(listed.ok()) << listed.error();
    EXPECT_EQ(listed.value()["files"][0]["path"], "README.md");
    auto none = core.run(commands::list_worktree_files, Json{{"agentId", "no-tree"}});
    ASSERT_TRUE(none.ok());
    // Listing for an agent without a worktree answers an empty list, while reading a file for the
    // same agent, further down, is an error.
    EXPECT_EQ(none.value().dump(), R"({"files":[],"truncated":false})");
    auto unknown = core.run(commands::list_worktree_files, Json{{"agentId", "x"}});
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error(), "Agent x not found");

    auto read = core.run(commands::read_file, Json{{"agentId", "with-tree"}, {"relPath", "README.md"}});
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read.value()["kind"], "text");
    auto no_tree = core.run(commands::read_file, Json{{"agentId", "no-tree"}, {"relPath", "README.md"}});
    ASSERT_FALSE(no_tree.ok());
    EXPECT_EQ(no_tree.error(), "Agent has no worktree");
    auto ws = core.run(commands::read_workspace_file, Json{{"workspacePath", repo.string()}, {"relPath", "../x"}});
    ASSERT_FALSE(ws.ok());
    // The reader's own error text comes through the command unchanged.
    EXPECT_EQ(ws.error(), "Path escapes worktree: escape via ..: ../x");
    auto bad_arg = core.run(commands::read_workspace_file, Json{{"workspacePath", repo.string()}});
    ASSERT_FALSE(bad_arg.ok());
    // A missing argument is reported under the key the caller has to send, relPath, together with
    // the command's name.
    EXPECT_EQ(bad_arg.error(), "command read_workspace_file missing required key relPath");
}

}  // namespace
}  // namespace vorn
