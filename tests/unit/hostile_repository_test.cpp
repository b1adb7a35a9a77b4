// Repositories built to harm whoever opens them: links where the program makes or searches
// folders, devices, FIFOs and huge files where it reads, control characters in what programs
// answer. Each case checks what stays untouched outside the repository, that the answer
// comes (a FIFO would hold a blocking reader for ever), and that memory stays bounded.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "agent/analyzer.hpp"
#include "agent/generate.hpp"
#include "agent/run_project.hpp"
#include "agent/title.hpp"
#include "platform/bounded_read.hpp"
#include "platform/file_edit.hpp"
#include "platform/launch.hpp"
#include "support/core_fixture.hpp"
#include "todos/inline.hpp"
#include "todos/store.hpp"
#include "unit/merge_test_support.hpp"
#include "unit/worktree_test_support.hpp"
#include "worktree/asset_links.hpp"
#include "worktree/changes.hpp"
#include "worktree/isolation.hpp"
#include "worktree/links.hpp"
#include "worktree/worktree.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::must;
using test::read_file;
using test::TempDir;
using test::tree_digest;
using test::write_file;

constexpr std::uint64_t kMiB = 1ull << 20;

// ---- what a hostile repository puts where a file is read ----

enum class Planted { Fifo, DevZero, Huge };

std::string planted_name(Planted p) {
    switch (p) {
        case Planted::Fifo: return "fifo";
        case Planted::DevZero: return "link to /dev/zero";
        case Planted::Huge: return "300 MB file";
    }
    return "?";
}

// A FIFO nobody writes to, a link to an endless device, or a sparse file of 300 MB with a
// line of text in its middle.
void plant_hostile(const fs::path& p, Planted what, std::string_view middle = {}) {
    fs::create_directories(p.parent_path());
    std::error_code ec;
    fs::remove(p, ec);
    if (what == Planted::Fifo) {
        ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0) << p;
    } else if (what == Planted::DevZero) {
        fs::create_symlink("/dev/zero", p);
    } else {
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(300 * kMiB)), 0);
        if (!middle.empty()) {
            ASSERT_EQ(::pwrite(fd, middle.data(), middle.size(), static_cast<off_t>(150 * kMiB)),
                      static_cast<ssize_t>(middle.size()));
        }
        ::close(fd);
    }
}

long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(field)) return std::stol(line.substr(std::strlen(field)));
    }
    return -1;
}

// Runs `check` in a child process, which answers 0 when the outcome was right. The child is
// ended when it takes longer than `seconds` (a read held by a FIFO), and fails when its
// resident memory grew by more than `max_growth` while it ran.
struct ChildRun {
    bool ended = false;
    int code = -1;
};
ChildRun run_bounded(const std::function<int()>& check, unsigned seconds = 20, std::uint64_t max_growth = 64 * kMiB) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(seconds);
        {
            // The peak is counted from here on.
            std::ofstream reset("/proc/self/clear_refs");
            reset << "5";
        }
        long before = status_kib("VmRSS:");
        // Where the peak cannot be reset, memory goes unmeasured rather than misjudged.
        if (status_kib("VmHWM:") > before + 16 * 1024) before = -1;
        int code = check();
        const long peak = status_kib("VmHWM:");
        if (code == 0 && before >= 0 && peak >= 0 && static_cast<std::uint64_t>(peak - before) * 1024 > max_growth)
            code = 99;
        ::_exit(code);
    }
    ChildRun out;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return out;
    out.ended = WIFEXITED(status);
    out.code = out.ended ? WEXITSTATUS(status) : -WTERMSIG(status);
    return out;
}

// Runs a task of the program on its runtime; false when it gave no answer within the limit
// (the waiting thread is then left behind; the FIFOs are opened once to set it free).
bool answers_within(const std::function<void()>& fn, std::chrono::seconds limit, const std::vector<fs::path>& fifos) {
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    std::thread([fn, done] {
        fn();
        done->set_value();
    }).detach();
    if (fut.wait_for(limit) == std::future_status::ready) return true;
    for (const auto& f : fifos) {
        const int fd = ::open(f.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    }
    return false;
}

TEST(BoundedRead, RegularFilesUpToTheLimitOnlyAndNeverBlocking) {
    TempDir dir;
    write_file(dir / "small", "hello");
    plant_hostile(dir / "fifo", Planted::Fifo);
    plant_hostile(dir / "zero", Planted::DevZero);
    plant_hostile(dir / "huge", Planted::Huge);
    fs::create_symlink(dir / "small", dir / "link");
    struct Case {
        std::string name;
        BoundedRead opt;
        std::optional<std::string> content;
        std::error_code error;
    };
    const std::vector<Case> cases = {
        {"small", {5, true}, "hello", {}},
        {"small", {4, true}, std::nullopt, ReadRefusal::TooLarge},
        {"fifo", {kMiB, true}, std::nullopt, ReadRefusal::NotRegular},
        {"zero", {kMiB, true}, std::nullopt, ReadRefusal::NotRegular},
        {"huge", {kMiB, true}, std::nullopt, ReadRefusal::TooLarge},
        {"link", {kMiB, true}, "hello", {}},
        {"link", {kMiB, false}, std::nullopt, std::make_error_code(std::errc::too_many_symbolic_link_levels)},
        {"missing", {kMiB, true}, std::nullopt, std::make_error_code(std::errc::no_such_file_or_directory)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " limit " + std::to_string(c.opt.limit));
        auto r = read_file_bounded(dir / c.name, c.opt);
        if (c.content) {
            ASSERT_TRUE(r.ok()) << r.error().message();
            EXPECT_EQ(*r, *c.content);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.error) << r.error().message();
        }
    }
    bool cut = false;
    auto head = read_file_head(dir / "huge", 10, &cut);
    ASSERT_TRUE(head.ok());
    EXPECT_EQ(head->size(), 10u);
    EXPECT_TRUE(cut);
}

// Every place that reads a file the repository (or its agent) controls, with each kind of
// hostile file put there: each answers, within bounded memory, with nothing read whole.
TEST(HostileRepository, EveryReadOfRepositoryContentIsBoundedAndNeverBlocks) {
    struct Reader {
        std::string name;
        std::string rel;  // where the hostile file goes, in the workspace
        // Answers 0 when the outcome is right for the planted file.
        std::function<int(const fs::path& ws, const fs::path& wt, Planted)> check;
    };
    const std::vector<Reader> readers = {
        {"asset link manifest", ".vorn/worktree-links.json",
         [](const fs::path& ws, const fs::path& wt, Planted) {
             if (load_manifest(ws / ".vorn/worktree-links.json")) return 2;
             apply_asset_links(ws, wt);
             return 0;
         }},
        {"package.json", "package.json",
         [](const fs::path& ws, const fs::path&, Planted) { return detect_project(ws).scripts.empty() ? 0 : 2; }},
        {"Cargo.toml", "Cargo.toml",
         [](const fs::path& ws, const fs::path&, Planted) {
             const auto info = detect_project(ws);
             for (const auto& s : info.scripts)
                 if (s.name == "tauri dev") return 2;
             return 0;
         }},
        {"AGENTS.md at spawn", "AGENTS.md",
         [](const fs::path&, const fs::path& wt, Planted what) {
             test::WorktreeEventRecorder em;
             const auto written = write_isolation_files("a1", wt, {{"AGENTS.md", "Stay in your worktree."}}, em);
             if (!written.empty()) return 2;
             // Left as it was: still the FIFO, the link, the file of its size.
             struct stat st {};
             if (::lstat((wt / "AGENTS.md").c_str(), &st) != 0) return 3;
             if (what == Planted::Fifo && !S_ISFIFO(st.st_mode)) return 4;
             if (what == Planted::DevZero && !S_ISLNK(st.st_mode)) return 4;
             if (what == Planted::Huge && static_cast<std::uint64_t>(st.st_size) != 300 * kMiB) return 4;
             return 0;
         }},
        {".claude/CLAUDE.md at spawn", ".claude/CLAUDE.md",
         [](const fs::path&, const fs::path& wt, Planted) {
             test::WorktreeEventRecorder em;
             return write_isolation_files("a1", wt, {{".claude/CLAUDE.md", "Stay."}}, em).empty() ? 0 : 2;
         }},
        {"TODOS.md", "TODOS.md",
         [](const fs::path& ws, const fs::path&, Planted) { return read_todos_file_sync(ws).ok() ? 2 : 0; }},
        {"an edited list file", "list.txt",
         [](const fs::path& ws, const fs::path&, Planted) {
             const FileEdit add = [](const std::optional<std::string>& old) {
                 return std::optional<std::string>(old.value_or("") + "line\n");
             };
             if (edit_file_atomic(ws / "list.txt", add).error) return 0;
             // A link is replaced by a file, never written or read through.
             struct stat st {};
             return ::lstat((ws / "list.txt").c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 5 ? 0 : 2;
         }},
        {"inline TODO scan", "src/app.min.js",
         [](const fs::path& ws, const fs::path&, Planted what) {
             const auto items = scan_inline_todos(ws);
             for (const auto& item : items) {
                 if (item.file != "src/app.min.js") continue;
                 // The page gets the part around the marker, never the whole line.
                 if (what != Planted::Huge || item.text.size() > 1200) return 2;
                 if (item.text.find("TODO: fix the parser") == std::string::npos) return 3;
                 return 0;
             }
             return what == Planted::Huge ? 4 : 0;
         }},
    };
    for (const auto& reader : readers) {
        for (Planted what : {Planted::Fifo, Planted::DevZero, Planted::Huge}) {
            SCOPED_TRACE(reader.name + " as " + planted_name(what));
            TempDir dir;
            const fs::path ws = test::make_repo(dir / "ws");
            const fs::path wt = dir / "wt";
            fs::create_directories(wt);
            // The worktree carries the same file, as a checkout of the repository would.
            plant_hostile(ws / reader.rel, what, " TODO: fix the parser ");
            plant_hostile(wt / reader.rel, what, " TODO: fix the parser ");
            const ChildRun run = run_bounded([&] { return reader.check(ws, wt, what); });
            EXPECT_TRUE(run.ended) << "no answer (signal " << -run.code << ")";
            EXPECT_NE(run.code, 99) << "memory grew past the bound";
            EXPECT_EQ(run.code, 0);
        }
    }
}

// The instruction files the change list reads on every refresh: a huge or special one gives
// an answer at once, and one the program did not write into is left to git's own view.
TEST(HostileRepository, TheChangeListReadsInstructionFilesWithinBounds) {
    for (Planted what : {Planted::Fifo, Planted::DevZero, Planted::Huge}) {
        SCOPED_TRACE(planted_name(what));
        Runtime rt{2, 2};
        TempDir dir;
        const fs::path ws = test::make_repo(dir / "ws");
        plant_hostile(ws / "AGENTS.md", what);
        std::optional<IsolationFiles> files;
        AppResult<std::vector<FileChange>> changes = std::vector<FileChange>{};
        const bool answered = answers_within(
            [&] {
                files = test::await(rt, read_isolation_files(rt, ws));
                changes = test::await(rt, uncommitted_changes(rt, ws));
            },
            std::chrono::seconds(30), {ws / "AGENTS.md"});
        ASSERT_TRUE(answered);
        ASSERT_TRUE(files);
        // Not the program's: no content of it is held, and its change is the agent's own.
        const IsolationCheck check = files->check("AGENTS.md");
        EXPECT_TRUE(check.agents_change);
        EXPECT_FALSE(check.content);
        ASSERT_TRUE(changes.ok());
        bool listed = false;
        for (const auto& c : *changes) listed = listed || c.path == "AGENTS.md";
        // git lists no FIFO among new files; the others are the agent's new file.
        EXPECT_EQ(listed, what != Planted::Fifo);
    }
}

// ---- links where the program makes or searches its worktree folders ----

struct LinkCase {
    std::string name;
    // Makes the hostile layout in the workspace (committed where the repository would bring it).
    std::function<void(const fs::path& ws, const fs::path& outside)> make;
};

void commit_everything(const fs::path& ws, const std::string& msg) {
    must({"git", "add", "-A"}, ws);
    must({"git", "commit", "-q", "-m", msg}, ws);
}

const std::vector<LinkCase>& link_cases() {
    static const std::vector<LinkCase> cases = {
        {".worktrees as an absolute link",
         [](const fs::path& ws, const fs::path& outside) {
             fs::create_directory_symlink(outside, ws / ".worktrees");
             commit_everything(ws, "link");
         }},
        {".worktrees as a relative link",
         [](const fs::path& ws, const fs::path& outside) {
             fs::create_directory_symlink(fs::relative(outside, ws), ws / ".worktrees");
             commit_everything(ws, "link");
         }},
        {".worktrees/vorn as an absolute link",
         [](const fs::path& ws, const fs::path& outside) {
             fs::create_directories(ws / ".worktrees");
             fs::create_directory_symlink(outside / "vorn", ws / ".worktrees/vorn");
             commit_everything(ws, "link");
         }},
        {".worktrees/vorn as a relative link (../..)",
         [](const fs::path& ws, const fs::path& outside) {
             fs::create_directories(ws / ".worktrees");
             fs::create_directory_symlink(fs::path("..") / ".." / outside.filename() / "vorn", ws / ".worktrees/vorn");
             commit_everything(ws, "link");
         }},
        {".worktrees/vorn tracked by the repository",
         [](const fs::path& ws, const fs::path&) {
             write_file(ws / ".worktrees/vorn/README", "ours\n");
             commit_everything(ws, "tracked");
         }},
        {".worktrees a link the user made (untracked)",
         [](const fs::path& ws, const fs::path& outside) { fs::create_directory_symlink(outside, ws / ".worktrees"); }},
    };
    return cases;
}

class HostileWorktrees : public ::testing::Test {
protected:
    TempDir root_;
    test::CoreFixture f_;
    fs::path ws_ = test::make_repo(root_ / "ws");
    fs::path outside_ = root_ / "outside";

    Json scan(const fs::path& ws) {
        auto r = f_.call("cleanup_orphan_worktrees",
                         Json{{"workspacePaths", Json::array({ws.string()})}, {"activeAgentIds", Json::array()}});
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
        return r.ok() ? *r : Json();
    }
    Json scan() { return scan(ws_); }
};

// What a link could lead to: an empty folder tree of the user's, the user's music, a clean
// worktree of this very repository on an agent branch, and another repository with an
// ignored key.
void fill_outside(const fs::path& ws, const fs::path& outside) {
    fs::create_directories(outside / "vorn/Music/albums/empty");
    write_file(outside / "vorn/Music/song.ogg", "la la\n");
    fs::create_directories(outside / "vorn/tree/a/b/c");
    must({"git", "-C", ws.string(), "worktree", "add", "-q", "-b", "vorn/otter", (outside / "vorn/otter").string()});
    const fs::path other = test::make_repo(outside / "vorn/other-repo");
    write_file(other / ".gitignore", "secret.key\n");
    write_file(other / "secret.key", "k\n");
    commit_everything(other, "ignore");
}

TEST_F(HostileWorktrees, AWorktreesFolderTheRepositoryBroughtIsNeverUsedSearchedOrDeletedThrough) {
    for (const auto& c : link_cases()) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const fs::path ws = test::make_repo(root / "ws");
        const fs::path outside = root / "outside";
        fill_outside(ws, outside);
        c.make(ws, outside);
        const std::string before = tree_digest(outside);
        const std::string branches = must({"git", "branch", "--list"}, ws);
        Runtime& rt = f_.core().runtime;

        auto made =
            test::await(rt, create_worktree(rt, ws, "agent-x", f_.data_dir(), std::nullopt, std::nullopt, "zebra"));
        ASSERT_FALSE(made.ok()) << made->path;
        EXPECT_TRUE(made.error().kind() == ErrorKind::PathEscape || made.error().kind() == ErrorKind::InvalidPath)
            << made.error().debug();

        const Json r = scan(ws);
        EXPECT_EQ(r["deleted_count"], 0) << r.dump();
        EXPECT_EQ(r["recoverable"], Json::array()) << r.dump();
        for (const char* name : {"Music", "otter", "tree", "other-repo"}) {
            auto single = f_.call(
                "cleanup_single_orphan_worktree",
                Json{{"workspacePath", ws.string()}, {"worktreePath", (ws / ".worktrees/vorn" / name).string()}});
            // Refused where a link leads there; where nothing is, nothing is done.
            if (test::run_cmd({"test", "-e", (ws / ".worktrees/vorn" / name).string()}).exit_code == 0) {
                EXPECT_FALSE(single.ok()) << name;
            }
        }

        EXPECT_EQ(tree_digest(outside), before);
        // No branch made, and the agent branch of the worktree out there is the user's to judge.
        EXPECT_EQ(must({"git", "branch", "--list"}, ws), branches);
    }
}

// A link that the repository's .gitmodules names as a submodule path leads to another
// repository of the user's: no git runs there, and its checkout stays as it was.
TEST_F(HostileWorktrees, ASubmodulePathThatIsALinkIsNeverFilledThrough) {
    TempDir root;
    const fs::path victim = test::make_repo(root / "victim");
    const fs::path sub = test::make_repo(root / "sub-origin");
    must({"git", "-c", "protocol.file.allow=always", "submodule", "add", "-q", sub.string(), "sub"}, victim);
    must({"git", "commit", "-qm", "with sub"}, victim);
    must({"git", "-C", (victim / "sub").string(), "checkout", "-q", "-b", "work"});
    const std::string sub_head = must({"git", "-C", (victim / "sub").string(), "rev-parse", "--abbrev-ref", "HEAD"});

    const fs::path ws = test::make_repo(root / "ws");
    fs::create_directory_symlink(victim, ws / "lnk");
    test::write_file(ws / ".gitmodules", "[submodule \"x\"]\n\tpath = lnk\n\turl = ./nowhere\n");
    must({"git", "add", "lnk", ".gitmodules"}, ws);
    must({"git", "commit", "-qm", "a link named as a submodule"}, ws);

    Runtime& rt = f_.core().runtime;
    auto made = test::await(rt, create_worktree(rt, ws, "agent-s", f_.data_dir(), std::nullopt, std::nullopt, "seal"));
    ASSERT_TRUE(made.ok()) << made.error().debug();
    EXPECT_EQ(must({"git", "-C", (victim / "sub").string(), "rev-parse", "--abbrev-ref", "HEAD"}), sub_head);
    EXPECT_EQ(must({"git", "-C", (victim / "sub").string(), "reflog", "-1", "--format=%gs"})
                  .find("checkout: moving from work"),
              std::string::npos);
}

// A tracked link at an instruction file's path: what it leads to is never read into a diff.
TEST(HostileRepository, AnInstructionFileThatIsALinkIsNotReadThrough) {
    Runtime rt{2, 2};
    TempDir dir;
    const fs::path ws = test::make_repo(dir / "ws");
    test::write_file(dir / "secret.env", "API_KEY=outside-secret\n");
    fs::create_symlink(dir / "secret.env", ws / "AGENTS.md");
    must({"git", "add", "AGENTS.md"}, ws);
    must({"git", "commit", "-qm", "a link"}, ws);
    auto files = test::await(rt, read_isolation_files(rt, ws));
    const IsolationCheck check = files.check("AGENTS.md");
    EXPECT_FALSE(check.content && check.content->find("outside-secret") != std::string::npos);
    auto changes = test::await(rt, uncommitted_changes(rt, ws));
    ASSERT_TRUE(changes.ok());
    for (const auto& c : *changes) EXPECT_NE(c.path, "AGENTS.md");
}

// Removal of an agent's worktree whose folders were swapped for links after it was made.
TEST_F(HostileWorktrees, RemovalNeverGoesThroughALink) {
    Runtime& rt = f_.core().runtime;
    auto made =
        test::await(rt, create_worktree(rt, ws_, "agent-r", f_.data_dir(), std::nullopt, std::nullopt, "heron"));
    ASSERT_TRUE(made.ok()) << made.error().debug();
    write_file(made->path / "notes.txt", "n\n");
    // .worktrees/vorn moved out and a link left in its place.
    fs::create_directories(outside_);
    fs::rename(ws_ / ".worktrees/vorn", outside_ / "vorn");
    fs::create_directory_symlink(outside_ / "vorn", ws_ / ".worktrees/vorn");
    const std::string before = tree_digest(outside_);
    auto removed = test::await(rt, remove_worktree(rt, made->path));
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error().kind(), ErrorKind::PathEscape);
    EXPECT_EQ(tree_digest(outside_), before);
}

// Folders in .worktrees/vorn that git does not know as this repository's agent worktrees
// are nobody's orphans: not listed, not deleted, not removable by hand through the program.
TEST_F(HostileWorktrees, OnlyWorktreesGitKnowsOnAgentBranchesAreOrphans) {
    const fs::path vorn = worktrees_parent(ws_);
    fs::create_directories(vorn / "empty-tree/a/b");
    write_file(vorn / "users-files/notes.txt", "mine\n");
    // Another repository's agent worktree that happens to lie here.
    const fs::path other = test::make_repo(root_ / "other");
    must({"git", "-C", other.string(), "worktree", "add", "-q", "-b", "vorn/foreign", (vorn / "foreign").string()});
    // This repository's worktree on a branch of the user's.
    must({"git", "-C", ws_.string(), "worktree", "add", "-q", "-b", "feature", (vorn / "users-worktree").string()});
    const std::string before = tree_digest(vorn);
    const Json r = scan();
    EXPECT_EQ(r["deleted_count"], 0) << r.dump();
    EXPECT_EQ(r["recoverable"], Json::array()) << r.dump();
    for (const char* name : {"empty-tree", "users-files", "foreign", "users-worktree"}) {
        auto single = f_.call("cleanup_single_orphan_worktree",
                              Json{{"workspacePath", ws_.string()}, {"worktreePath", (vorn / name).string()}});
        ASSERT_FALSE(single.ok()) << name;
        EXPECT_NE(single.error().find("not a worktree this program made"), std::string::npos) << single.error();
    }
    EXPECT_EQ(tree_digest(vorn), before);
    EXPECT_EQ(test::run_cmd({"git", "-C", other.string(), "rev-parse", "-q", "--verify", "refs/heads/vorn/foreign"})
                  .exit_code,
              0);
}

// ---- orphans whose only work is in ignored files ----

TEST_F(HostileWorktrees, IgnoredFilesAreWorkButTheProgramsOwnLinksAreNot) {
    ensure_vorn_excluded(ws_);
    write_file(ws_ / ".gitignore", "*.log\n.env.local\nbuild/\nnode_modules\n");
    commit_everything(ws_, "ignores");
    fs::create_directories(ws_ / "node_modules/left-pad");
    write_file(ws_ / "node_modules/left-pad/index.js", "x\n");
    struct Case {
        std::string name;
        std::function<void(const fs::path& wt)> leave;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"env-local", [](const fs::path& wt) { write_file(wt / ".env.local", "TOKEN=1\n"); }, true},
        {"session-notes", [](const fs::path& wt) { write_file(wt / "session-notes.log", "notes\n"); }, true},
        {"ignored-folder", [](const fs::path& wt) { write_file(wt / "build/out/app.bin", "bin\n"); }, true},
        {"shared-deps-and-own-state",
         [this](const fs::path& wt) {
             fs::create_directory_symlink(ws_ / "node_modules", wt / "node_modules");
             write_file(wt / ".vorn/worktree-state.json", "{}\n");
         },
         false},
    };
    std::vector<fs::path> made;
    for (const auto& c : cases) {
        const fs::path wt = worktrees_parent(ws_) / c.name;
        must({"git", "-C", ws_.string(), "worktree", "add", "-q", "-b", "vorn/" + c.name, wt.string()});
        c.leave(wt);
        made.push_back(wt);
    }
    const std::string deps = tree_digest(ws_ / "node_modules");
    const Json r = scan();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        bool listed = false;
        for (const auto& rec : r["recoverable"]) {
            if (rec["worktree_path"] != made[i].string()) continue;
            listed = true;
            EXPECT_TRUE(rec["has_uncommitted"].get<bool>());
            EXPECT_GT(rec["last_activity"].get<std::int64_t>(), 0);
        }
        EXPECT_EQ(listed, cases[i].kept) << r.dump();
        EXPECT_EQ(fs::exists(made[i]), cases[i].kept);
    }
    EXPECT_EQ(r["deleted_count"], 1);
    EXPECT_EQ(read_file(made[0] / ".env.local"), "TOKEN=1\n");
    EXPECT_EQ(tree_digest(ws_ / "node_modules"), deps);
}

// ---- reveal ----

TEST(HostileRepository, RevealOpensOnlyFolders) {
    TempDir dir, bin;
    const fs::path record = bin / "opened";
    write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + record.string() + "\"\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
    test::EnvVar path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
    const fs::path ws = test::make_repo(dir / "ws");
    write_file(dir / "evil.desktop", "[Desktop Entry]\nType=Application\nExec=touch /tmp/owned\n");
    fs::create_symlink(dir / "evil.desktop", ws / "docs");
    fs::create_directories(ws / "src");
    EXPECT_FALSE(open_folder_with_xdg_open(ws / "docs"));
    EXPECT_FALSE(open_folder_with_xdg_open(dir / "evil.desktop"));
    EXPECT_FALSE(open_folder_with_xdg_open(ws / "missing"));
    // A folder is opened, by its resolved path.
    fs::create_directory_symlink(ws / "src", dir / "src-link");
    EXPECT_TRUE(open_folder_with_xdg_open(dir / "src-link"));
    for (int i = 0; i < 200 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(read_file(record), fs::canonical(ws / "src").string() + "\n");
}

// ---- control characters in what programs answer ----

TEST(HostileRepository, ProgramAnswersLoseEscapesAndControlCharacters) {
    const std::vector<std::pair<std::string, std::string>> titles = {
        {"\x1b[1mFix login bug\x1b[0m", "Fix login bug"},
        {"\x1b]0;owned\x07"
         "Fix login bug",
         "Fix login bug"},
        {"\x1b]8;;http://x\x1b\\Fix\x1b]8;;\x1b\\ login", "Fix login"},
        {"Fix\x07 lo\x08gin\x7f bug", "Fix login bug"},
        {"\xC2\x9b"
         "31mFix bug",
         "31mFix bug"},
        {"Fix bug\x1b[", "Fix bug"},
        {"\r\x1b[2KFix bug\r\nmore", "Fix bug"},
    };
    for (const auto& [in, want] : titles) {
        SCOPED_TRACE(in);
        const auto t = clean_title(in);
        ASSERT_TRUE(t);
        EXPECT_EQ(*t, want);
    }
    const std::vector<std::pair<std::string, std::string>> messages = {
        {"\x1b[1mAdd the parser\x1b[0m\n\n- \x1b[32mhandle\x1b[0m empty input\x07\n",
         "Add the parser\n\n- handle empty input"},
        {"Here's the message:\r\n\x1b[1mFix\x1b[0m\r\n", "Fix"},
        {"Fix\x1b]52;c;ZXZpbA==\x07 clipboard\x1b", "Fix clipboard"},
    };
    for (const auto& [in, want] : messages) {
        SCOPED_TRACE(in);
        EXPECT_EQ(clean_generated_text(in), want);
    }
}

// A generation program whose answer is full of escape sequences, end to end: the message
// the page gets is plain text.
TEST(HostileRepository, AGeneratedMessageReachesThePageAsPlainText) {
    Runtime rt{2, 4};
    TempDir tmp;
    const fs::path bin = tmp / "bin";
    fs::create_directories(bin);
    for (auto name : {"claude", "codex", "kimi"})
        fs::create_symlink(fs::path(VORN_FAKES_DIR) / "fake-gen-escapes", bin / name);
    test::EnvVar path_var("PATH", bin.string() + ":" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"));
    const fs::path repo = test::make_repo(tmp / "repo");
    write_file(repo / "README.md", "changed\n");
    test::EventLog events;
    GenerationRequest req;
    req.agent_id = "agent-e";
    req.workdir = repo;
    req.agent_type = "ClaudeCode";
    req.git_args = {"diff", "HEAD"};
    req.build_prompt = pr_description_prompt;
    req.success_type = "PrDescriptionGenerated";
    req.failure_type = "PrDescriptionFailed";
    req.label = "pr description";
    test::await(rt, generate_text_with_agent(rt, events, req));
    const auto all = events.all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].second["event"]["type"], "PrDescriptionGenerated");
    EXPECT_EQ(all[0].second["event"]["message"], "Fix login bug\n\n- keep the session\n- no more redirects");
}

}  // namespace
}  // namespace vorn
