// Every place the program writes a file, on a full disk, killed in the middle of a write and
// beside a second writer: the file afterwards holds the earlier bytes or the whole new ones,
// and every record given to it is there.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "commands/forge.hpp"
#include "guard/crash_guard.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_edit.hpp"
#include "session/session.hpp"
#include "settings/preferences.hpp"
#include "support/core_fixture.hpp"
#include "support/fixtures.hpp"
#include "todos/edit.hpp"
#include "worktree/hooks.hpp"

namespace vorn {
namespace {
namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// A folder whose file system is full. A small tmpfs where this process may mount one; else a
// file-size limit, which makes a write fail part way as a full disk does.
class FullDisk {
public:
    explicit FullDisk(const fs::path& dir) : dir_(dir) {
        mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=2m") == 0;
    }
    ~FullDisk() {
        release();
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;
    bool mounted() const { return mounted_; }

    // Takes the free room down to `free_bytes`.
    void fill(std::size_t free_bytes) {
        if (!mounted_) {
            // At most `free_bytes` more in any one file written from now on.
            ::signal(SIGXFSZ, SIG_IGN);
            ::getrlimit(RLIMIT_FSIZE, &old_);
            rlimit lim = old_;
            lim.rlim_cur = free_bytes;
            ::setrlimit(RLIMIT_FSIZE, &lim);
            limited_ = true;
            return;
        }
        const fs::path filler = dir_ / ".filler";
        std::string block(4096, 'f');
        FILE* f = std::fopen(filler.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
        }
        std::fclose(f);
        const auto size = fs::file_size(filler);
        fs::resize_file(filler, size > free_bytes ? size - free_bytes : 0);
    }
    void release() {
        if (limited_) ::setrlimit(RLIMIT_FSIZE, &old_);
        limited_ = false;
    }

private:
    fs::path dir_;
    bool mounted_ = false;
    bool limited_ = false;
    rlimit old_{};
};

// Names in a folder, the filler left out.
std::vector<std::string> files_on_disk(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name != ".filler" && e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// One place that writes a file: the file it writes, what is there before, and the write.
struct WriteSite {
    std::string name;
    std::function<fs::path(const fs::path& root)> file;
    std::string before;
    // Answers whether the write reported success; `big` asks for a body larger than the room left.
    std::function<bool(const fs::path& root, bool big)> write;
};

std::string site_body(bool big, char c) { return std::string(big ? 200 * 1024 : 16, c); }

std::vector<WriteSite> write_sites() {
    const std::string todos = "# TODOS\n\n- [ ] the user's own\n\n## Open\n";
    return {
        {"TODOS.md, an entry added at the end", [](const fs::path& r) { return r / "TODOS.md"; }, todos,
         [](const fs::path& r, bool big) {
             TodoDraft d{"Big", site_body(big, 'b'), TodoPriority::Unspecified};
             const FileEdit add = [&](const std::optional<std::string>& cur) -> std::optional<std::string> {
                 return apply_create(cur.value_or(""), "Big", d, std::nullopt, "2026-01-01T00:00:00Z");
             };
             return !edit_file_atomic(r / "TODOS.md", add).error;
         }},
        {"a settings file (preferences, layouts)", [](const fs::path& r) { return r / "data/vorn/preferences.json"; },
         "{\n  \"theme\": \"dark\"\n}",
         [](const fs::path&, bool big) {
             return write_settings_file("preferences.json", Json{{"pad", site_body(big, 'p')}}).ok();
         }},
        {"the saved session", [](const fs::path& r) { return r / "data/vorn/session.json"; },
         "{\"agents\":[],\"chains\":[],\"saved_at\":\"x\",\"workspace_order\":[]}",
         [](const fs::path& r, bool big) {
             SessionData d;
             d.saved_at = "now";
             d.workspace_order = {site_body(big, 's')};
             return write_session(r / "data/vorn", d).ok();
         }},
        {"an agent added to the saved session", [](const fs::path& r) { return r / "data/vorn/session.json"; },
         "{\"agents\":[],\"chains\":[],\"saved_at\":\"x\",\"workspace_order\":[]}",
         [](const fs::path& r, bool big) {
             AgentInfo info;
             info.id = "a1";
             info.name = site_body(big, 'n');
             return record_session_agent(r / "data/vorn", info, 42).ok();
         }},
        {"hook consent", [](const fs::path& r) { return r / "repo/.vorn/hook-consent.local.json"; },
         "{\n  \"version\": 1,\n  \"entries\": {}\n}",
         [](const fs::path& r, bool big) {
             return save_hook_consent(r / "repo", site_body(big, 'h'), "h", "deny").ok();
         }},
        {"launch records", [](const fs::path& r) { return r / "guard/launches.json"; }, "[]",
         [](const fs::path& r, bool big) { return record_launch(r / "guard", site_body(big, 'v'), 1).ok(); }},
        {"git's exclude list", [](const fs::path& r) { return r / "git/info/exclude"; }, "# git ls-files\n",
         [](const fs::path& r, bool big) { return commands::add_to_exclude(r / "git", site_body(big, 'x')).ok(); }},
        {"an issue's context file", [](const fs::path& r) { return r / "wt/.vorn-issue-context.md"; }, "# Issue #1\n",
         [](const fs::path& r, bool big) {
             return commands::write_context_file(r / "wt/.vorn-issue-context.md", site_body(big, 'c')).ok();
         }},
        {"any other record (write_file_atomic)", [](const fs::path& r) { return r / "state.json"; }, "{}",
         [](const fs::path& r, bool big) { return !write_file_atomic(r / "state.json", site_body(big, 'w')); }},
    };
}

class FileWrites : public ::testing::Test {
protected:
    TempDir tmp_;
    fs::path root_ = tmp_ / "disk";
    test::EnvVar home_{"HOME", (tmp_ / "home").string()};
    test::EnvVar data_{"XDG_DATA_HOME", (tmp_ / "disk" / "data").string()};
    void SetUp() override { fs::create_directories(root_); }
};

// A full disk: the write is refused and the file keeps every earlier byte, with no temporary
// file left beside it; with room again the same write is whole.
TEST_F(FileWrites, AFullDiskLeavesEveryFileAsItWas) {
    for (const auto& site : write_sites()) {
        for (bool big : {true, false}) {
            SCOPED_TRACE(site.name + (big ? ", a body larger than the room left" : ", no room at all"));
            fs::create_directories(root_);
            FullDisk disk(root_);
            fs::create_directories(root_ / "repo/.vorn");
            fs::create_directories(root_ / "git/info");
            fs::create_directories(root_ / "wt");
            fs::create_directories(root_ / "guard");
            fs::create_directories(root_ / "data/vorn");
            const fs::path file = site.file(root_);
            write_file(file, site.before);
            const auto names = files_on_disk(root_);
            disk.fill(big ? 8 * 1024 : 0);
            const bool ok = site.write(root_, big);
            disk.release();
            EXPECT_FALSE(ok);
            EXPECT_EQ(read_file(file), site.before);
            EXPECT_EQ(files_on_disk(root_), names);
            if (disk.mounted()) fs::remove(root_ / ".filler");
        }
    }
}

// The command as the panel calls it: a large entry on a nearly full disk is refused with the
// system's reason, and the file and the list stay as they were.
TEST(FileWritesTodos, ACreateOnAFullDiskAnswersTheErrorAndLeavesTheList) {
    test::CoreFixture f;
    TempDir tmp;
    const fs::path ws = tmp / "ws";
    fs::create_directories(ws);
    FullDisk disk(ws);
    const std::string before = "# TODOS\n\n- [ ] mine\n\n## Open\n";
    write_file(ws / "TODOS.md", before);
    auto listed = f.call("list_todos", Json{{"workspace", ws.string()}, {"force", true}});
    ASSERT_TRUE(listed.ok()) << listed.error();
    disk.fill(8 * 1024);
    const Json draft = {{"title", "Big"}, {"body", std::string(200 * 1024, 'b')}};
    auto r = f.call("create_todo", Json{{"workspace", ws.string()}, {"draft", draft}});
    disk.release();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(disk.mounted() ? "No space left on device" : "File too large"), std::string::npos)
        << r.error();
    EXPECT_EQ(read_file(ws / "TODOS.md"), before);
    auto again = f.call("list_todos", Json{{"workspace", ws.string()}, {"force", true}});
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value(), Json::array());
    EXPECT_EQ(files_on_disk(ws), std::vector<std::string>{"TODOS.md"});
}

// Killed at a byte in the middle: the file is the earlier one, never a part of the new one.
TEST_F(FileWrites, AKillInTheMiddleOfAWriteLeavesTheEarlierFile) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&, const std::string&)> write;
    };
    const std::vector<Case> cases = {
        {"an append to TODOS.md",
         [](const fs::path& f, const std::string& body) {
             (void)edit_file_atomic(f, [&](const std::optional<std::string>& cur) -> std::optional<std::string> {
                 return cur.value_or("") + "### Big\n" + body + "\n";
             });
         }},
        {"a record replaced", [](const fs::path& f, const std::string& body) { (void)write_file_atomic(f, body); }},
        {"a private record replaced",
         [](const fs::path& f, const std::string& body) { (void)write_private_file_atomic(f, body); }},
    };
    const std::string before = "# TODOS\n\n## Open\n\n### Kept\n";
    const std::string body(64 * 1024 * 1024, 'z');
    int cut = 0;
    for (const auto& c : cases) {
        for (std::size_t at : {std::size_t{1}, std::size_t{4} << 20, std::size_t{32} << 20}) {
            SCOPED_TRACE(c.name + ", killed after " + std::to_string(at) + " bytes");
            const fs::path dir = tmp_ / ("kill-" + std::to_string(cut++));
            fs::create_directories(dir);
            const fs::path file = dir / "TODOS.md";
            write_file(file, before);
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                c.write(file, body);
                ::_exit(0);
            }
            // Killed once the new bytes are being written.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            bool killed = false;
            while (!killed && std::chrono::steady_clock::now() < until) {
                for (const auto& e : fs::directory_iterator(dir)) {
                    std::error_code ec;
                    if (e.path() != file && fs::file_size(e.path(), ec) >= at && !ec) {
                        ::kill(pid, SIGKILL);
                        killed = true;
                        break;
                    }
                }
            }
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            const std::string after = read_file(file);
            if (WIFSIGNALED(status)) {
                EXPECT_EQ(after, before);
            } else {
                // Done before the kill came: then whole.
                EXPECT_EQ(after.size(),
                          c.name == "an append to TODOS.md" ? before.size() + 9 + body.size() : body.size());
            }
            // What a kill leaves behind is a hidden temporary file that start-up clears away.
            (void)remove_stale_temporaries(dir, std::chrono::seconds(0));
            EXPECT_EQ(files_on_disk(dir), std::vector<std::string>{"TODOS.md"});
        }
    }
}

// Two writers of one record file at once, in this process: every record given is kept.
TEST_F(FileWrites, RecordsWrittenAtOnceAreAllKept) {
    constexpr int kWriters = 8;
    struct Case {
        std::string name;
        std::function<bool(int)> write;
        std::function<void()> check;
    };
    const fs::path data = root_ / "data/vorn";
    const fs::path guard = root_ / "guard";
    const fs::path git = root_ / "git";
    const fs::path todos = root_ / "ws/TODOS.md";
    fs::create_directories(todos.parent_path());
    const std::vector<Case> cases = {
        {"agents added to the saved session",
         [&](int i) {
             AgentInfo info;
             info.id = "agent-" + std::to_string(i);
             info.name = info.id;
             return record_session_agent(data, info, static_cast<std::uint32_t>(100 + i)).ok();
         },
         [&] {
             auto loaded = load_session(data);
             ASSERT_TRUE(loaded.ok());
             std::set<std::string> ids;
             for (const auto& a : loaded->data.agents) ids.insert(a.info.id);
             for (int i = 0; i < kWriters; ++i) EXPECT_TRUE(ids.contains("agent-" + std::to_string(i))) << i;
         }},
        {"launch records", [&](int i) { return record_launch(guard, "v" + std::to_string(i), 1000 + i).ok(); },
         [&] {
             const auto l = load_launches(guard);
             std::set<std::string> versions;
             for (const auto& e : l) versions.insert(e.version);
             EXPECT_EQ(versions.size(), static_cast<std::size_t>(kWriters));
         }},
        {"names in git's exclude list",
         [&](int i) { return commands::add_to_exclude(git, "name-" + std::to_string(i)).ok(); },
         [&] {
             const std::string text = read_file(git / "info/exclude");
             for (int i = 0; i < kWriters; ++i)
                 EXPECT_NE(text.find("name-" + std::to_string(i) + "\n"), std::string::npos) << i;
         }},
        {"TODO entries",
         [&](int i) {
             TodoDraft d{"entry " + std::to_string(i), "", TodoPriority::Unspecified};
             const FileEdit add = [&](const std::optional<std::string>& cur) -> std::optional<std::string> {
                 return apply_create(cur.value_or(""), d.title, d, std::nullopt, "2026-01-01T00:00:00Z");
             };
             return !edit_file_atomic(todos, add).error;
         },
         [&] {
             const auto items = parse_todos(read_file(todos));
             EXPECT_EQ(items.size(), static_cast<std::size_t>(kWriters));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> failed{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kWriters; ++i)
            threads.emplace_back([&, i] {
                if (!c.write(i)) ++failed;
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(failed.load(), 0);
        c.check();
    }
}

// A kill in the middle of an agent's `>>` and an edit here: an append that came after the
// edit's last look is put back by the next edit, not lost with the replaced file.
TEST_F(FileWrites, AnAppendIntoTheReplacedFileIsPutBackByTheNextEdit) {
    const fs::path file = root_ / "TODOS.md";
    write_file(file, "# TODOs\n");
    const int theirs = ::open(file.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(theirs, 0);
    const FileEditOutcome done =
        edit_file_atomic(file, [](const std::optional<std::string>& cur) -> std::optional<std::string> {
            return cur.value_or("") + "ours\n";
        });
    ASSERT_FALSE(done.error);
    ASSERT_EQ(::write(theirs, "theirs\n", 7), 7);
    ::close(theirs);
    EXPECT_EQ(read_file(file), "# TODOs\nours\n");
    const FileEditOutcome settled = settle_late_appends(file);
    ASSERT_FALSE(settled.error);
    EXPECT_TRUE(settled.written);
    EXPECT_EQ(read_file(file), "# TODOs\nours\ntheirs\n");
    // Once only.
    EXPECT_FALSE(settle_late_appends(file).written);
    EXPECT_EQ(read_file(file), "# TODOs\nours\ntheirs\n");
}

}  // namespace
}  // namespace vorn
