// Read-modify-write of files others write too: nothing written beside ours is lost.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <sstream>

#include "platform/file_edit.hpp"
#include "support/core_fixture.hpp"
#include "support/fixtures.hpp"

extern char** environ;

namespace vorn {
namespace {
namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Appends a line, keeping nothing that was there twice.
FileEdit append_line(std::string line, int* calls = nullptr) {
    return [line = std::move(line), calls](const std::optional<std::string>& cur) -> std::optional<std::string> {
        if (calls) ++*calls;
        return cur.value_or("") + line + "\n";
    };
}

// A change made by someone else between our read and our rename, in each of the ways
// programs write: the edit is made again on what they left.
TEST(FileEdit, AChangeAfterTheReadIsKeptAndTheEditRedoneOnIt) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> change;
        std::string after;  // the file at the end
    };
    const std::vector<Case> cases = {
        {"an append through `>>`",
         [](const fs::path& p) {
             const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND);
             ASSERT_EQ(::write(fd, "theirs\n", 7), 7);
             ::close(fd);
         },
         "base\ntheirs\nours\n"},
        {"replaced by a rename",
         [](const fs::path& p) {
             write_file(p.string() + ".new", "replaced\n");
             fs::rename(p.string() + ".new", p);
         },
         "replaced\nours\n"},
        {"removed", [](const fs::path& p) { fs::remove(p); }, "ours\n"},
        {"rewritten in place, same size",
         [](const fs::path& p) {
             const int fd = ::open(p.c_str(), O_WRONLY | O_TRUNC);
             ASSERT_EQ(::write(fd, "BASE\n", 5), 5);
             ::close(fd);
         },
         "BASE\nours\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path file = dir.path() / "TODOS.md";
        write_file(file, "base\n");
        int calls = 0;
        const FileEdit edit = [&](const std::optional<std::string>& cur) -> std::optional<std::string> {
            // The other program writes while we are busy with our edit.
            if (calls++ == 0) c.change(file);
            return cur.value_or("") + "ours\n";
        };
        const FileEditOutcome done = edit_file_atomic(file, edit);
        ASSERT_FALSE(done.error) << done.error.message();
        EXPECT_TRUE(done.written);
        EXPECT_EQ(calls, 2);
        EXPECT_EQ(read_file(file), c.after);
        EXPECT_EQ(done.content, c.after);
    }
}

TEST(FileEdit, NothingToDoLeavesTheFileAndAMissingFileIsCreated) {
    test::TempDir dir;
    const fs::path file = dir.path() / "exclude";
    const FileEdit keep = [](const std::optional<std::string>&) -> std::optional<std::string> { return std::nullopt; };
    EXPECT_FALSE(edit_file_atomic(file, keep).written);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(edit_file_atomic(file, append_line("a")).written);
    EXPECT_EQ(read_file(file), "a\n");
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(edit_file_atomic(file, append_line("b")).written);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << "the file's mode is kept";
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A program that opened the file to append before our edit and writes after it (the moment
// between a shell's open and its write): its line lands in the file, beside ours, once the
// next edit of the file (or the watcher's settle) runs: edits replace the file as a whole.
TEST(FileEdit, AnAppendOpenedBeforeOurEditAndWrittenAfterItIsKept) {
    test::TempDir dir;
    const fs::path file = dir.path() / "TODOS.md";
    write_file(file, "# TODOs\n");
    const int theirs = ::open(file.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(theirs, 0);
    const FileEditOutcome done = edit_file_atomic(file, append_line("ours"));
    ASSERT_FALSE(done.error) << done.error.message();
    ASSERT_EQ(::write(theirs, "theirs\n", 7), 7);
    ::close(theirs);
    const FileEditOutcome next = edit_file_atomic(file, append_line("ours again"));
    ASSERT_FALSE(next.error) << next.error.message();
    EXPECT_EQ(read_file(file), "# TODOs\nours\ntheirs\nours again\n");
}

// Another program appends lines with `>>` (opening, writing, closing each time) while lines are
// added here: every line of both ends up in the file.
pid_t start_appender(const fs::path& file, int lines) {
    const std::string script =
        "i=0; while [ $i -lt " + std::to_string(lines) + " ]; do echo \"agent $i\" >> \"$1\"; i=$((i+1)); done";
    std::vector<std::string> args = {"/bin/sh", "-c", script, "sh", file.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ), 0);
    return pid;
}

std::multiset<std::string> lines_of(const std::string& text) {
    std::multiset<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.insert(l);
    return out;
}

TEST(FileEdit, LinesAppendedBesideOursAreNeverLost) {
    test::TempDir dir;
    const fs::path file = dir.path() / "TODOS.md";
    write_file(file, "# TODOs\n");
    constexpr int kTheirs = 400;
    constexpr int kOurs = 200;
    const pid_t pid = start_appender(file, kTheirs);
    for (int i = 0; i < kOurs; ++i) {
        const FileEditOutcome done = edit_file_atomic(file, append_line("ours " + std::to_string(i)));
        ASSERT_FALSE(done.error) << done.error.message();
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto got = lines_of(read_file(file));
    for (int i = 0; i < kTheirs; ++i) EXPECT_EQ(got.count("agent " + std::to_string(i)), 1u) << "agent " << i;
    for (int i = 0; i < kOurs; ++i) EXPECT_EQ(got.count("ours " + std::to_string(i)), 1u) << "ours " << i;
}

// The same through the command: entries created while an agent appends to TODOS.md.
TEST(FileEdit, TodosCreatedWhileAnAgentAppendsLoseNothing) {
    test::CoreFixture f;
    test::TempDir dir;
    const fs::path repo = test::make_repo(dir.path() / "repo");
    const fs::path file = repo / "TODOS.md";
    write_file(file, "# TODOs\n\n");
    constexpr int kTheirs = 300;
    constexpr int kOurs = 40;
    const pid_t pid = start_appender(file, kTheirs);
    for (int i = 0; i < kOurs; ++i) {
        const Json draft{{"title", "entry-" + std::to_string(i) + "-end"}, {"body", ""}, {"priority", "P2"}};
        auto r = f.call("create_todo", Json{{"workspace", repo.string()}, {"draft", draft}});
        ASSERT_TRUE(r.ok()) << r.error();
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const std::string text = read_file(file);
    for (int i = 0; i < kTheirs; ++i)
        EXPECT_NE(text.find("agent " + std::to_string(i) + "\n"), std::string::npos) << "agent " << i;
    for (int i = 0; i < kOurs; ++i)
        EXPECT_NE(text.find("entry-" + std::to_string(i) + "-end"), std::string::npos) << "entry " << i;
}

}  // namespace
}  // namespace vorn
