// Showing files in the file manager, and the fixed answers of the package updater.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <thread>

#include "support/core_fixture.hpp"
#include "support/fake_agent.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// Sends the reveal and package commands through the dispatcher and compares their exact answers.
// For most reveal tests a host that only records paths is hooked into the core, so the resolved
// path can be checked without opening a window. Agents are added straight to the core's shared
// list, under its lock, before a command looks them up. The fallback test sets no such host and
// catches the launched xdg-open with a script placed first on PATH.
class RevealHost final : public HostServices {
public:
    void exit_app(int code) override { exits.push_back(code); }
    void reveal_in_file_manager(const std::filesystem::path& file) override {
        std::lock_guard lk(m);
        revealed.push_back(file);
    }
    std::mutex m;
    std::vector<std::filesystem::path> revealed;
    std::vector<int> exits;
};

class Reveal : public ::testing::Test {
protected:
    Reveal() { f_.core().ctx.host = &host_; }
    // host_ is declared after f_ and so destroyed before it; without this reset the core would
    // hold a dangling pointer during its own teardown.
    ~Reveal() override { f_.core().ctx.host = nullptr; }

    void add_agent(const std::string& id, std::optional<fs::path> worktree) {
        auto agent = std::make_shared<test::FakeAgent>(id, id);
        agent->set_worktree_path(std::move(worktree));
        // The guard is held until the function returns, so the list is free again by the time a
        // test sends its command.
        auto agents = test::await(f_.core().runtime, f_.core().state.agents.lock());
        agents->push_back(agent);
    }

    test::CoreFixture f_;
    RevealHost host_;
    test::TempDir wt_;
};

TEST_F(Reveal, ShowsTheFileOfTheAgentsWorktree) {
    add_agent("a1", wt_.path());
    // The file is never created: the path is built from the worktree and relPath, and the command
    // succeeds although nothing exists there.
    auto r = f_.call("reveal_in_os", Json{{"agentId", "a1"}, {"relPath", "src/main.rs"}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(host_.revealed, std::vector<fs::path>{wt_.path() / "src" / "main.rs"});
}

TEST_F(Reveal, RefusalsStartNothing) {
    add_agent("a1", wt_.path());
    add_agent("bare", std::nullopt);
    // The rows cover an unknown agent, an agent without a worktree, and paths that leave the root.
    // In a/../../x the path enters a, returns to the root and then climbs above it, so looking
    // only at its first part would not catch it.
    const struct {
        const char* cmd;
        Json args;
        std::string error;
    } cases[] = {
        {"reveal_in_os", Json{{"agentId", "ghost"}, {"relPath", "a"}}, "Agent ghost not found"},
        {"reveal_in_os", Json{{"agentId", "bare"}, {"relPath", "a"}}, "Agent has no worktree"},
        {"reveal_in_os", Json{{"agentId", "a1"}, {"relPath", "../outside.txt"}},
         "Path escapes worktree: escape via ..: ../outside.txt"},
        {"reveal_in_os", Json{{"agentId", "a1"}, {"relPath", "/etc/passwd"}},
         "Path escapes worktree: absolute path: /etc/passwd"},
        {"reveal_workspace_in_os", Json{{"workspacePath", wt_.path().string()}, {"relPath", "a/../../x"}},
         "Path escapes worktree: escape via ..: a/../../x"},
    };
    for (const auto& c : cases) {
        auto r = f_.call(c.cmd, c.args);
        ASSERT_FALSE(r.ok()) << c.args.dump();
        EXPECT_EQ(r.error(), c.error);
    }
    // Checked once after the loop, so a path revealed by any of the refused calls would show.
    EXPECT_TRUE(host_.revealed.empty());
}

TEST_F(Reveal, WorkspaceFilesNeedNoAgent) {
    // The root comes from the argument here, and the agent list stays empty.
    auto r = f_.call("reveal_workspace_in_os", Json{{"workspacePath", wt_.path().string()}, {"relPath", "docs/a.md"}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(host_.revealed, std::vector<fs::path>{wt_.path() / "docs" / "a.md"});
}

// Without a file manager on a session bus, the folder is opened with xdg-open.
TEST(RevealFallback, OpensTheFolderWithXdgOpen) {
    test::CoreFixture f;
    test::TempDir bin, ws;
    const fs::path record = bin.path() / "argv";
    // Writes its arguments one per line to a temporary name and then renames it, so the record
    // appears only when complete and the polling loop cannot read half of it.
    test::write_file(bin.path() / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + record.string() +
                                                  ".tmp\"\nmv \"" + record.string() + ".tmp\" \"" + record.string() +
                                                  "\"\n");
    ::chmod((bin.path() / "xdg-open").c_str(), 0755);
    // The script's folder comes first so that it wins over an installed xdg-open; the rest of PATH
    // stays because the script itself needs mv.
    test::EnvVar path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
    fs::create_directories(ws.path() / "src");
    auto r = f.call("reveal_workspace_in_os", Json{{"workspacePath", ws.path().string()}, {"relPath", "src/lib.rs"}});
    ASSERT_TRUE(r.ok()) << r.error();
    // The program runs as a separate process, so its record is polled for, up to 1000 times 20 ms,
    // or about 20 seconds.
    for (int i = 0; i < 1000 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // For src/lib.rs the only argument is the containing folder src, and the line feed comes from
    // printf.
    EXPECT_EQ(test::read_file(record), (ws.path() / "src").string() + "\n");
}

TEST(LinuxPackages, FixedAnswersAfterReadingTheArguments) {
    test::CoreFixture f;
    // Asked twice to show that the answer does not change after the first call.
    for (int i = 0; i < 2; ++i) {
        auto t = f.call("get_linux_install_type");
        ASSERT_TRUE(t.ok());
        EXPECT_EQ(*t, Json("not-applicable"));
    }
    auto d = f.call("download_linux_package", Json{{"manifestKey", "k"}, {"format", "deb"}, {"version", "1.0"}});
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error(), "Linux package downloads are only supported on Linux");
    auto i = f.call("install_linux_package", Json{{"cachedPath", "/tmp/x.deb"}});
    ASSERT_FALSE(i.ok());
    EXPECT_EQ(i.error(), "Linux package install is only supported on Linux");
    // A missing argument is the boundary's refusal, not the fixed answer.
    auto missing = f.call("download_linux_package", Json{{"manifestKey", "k"}, {"format", "deb"}});
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error(), "Linux package downloads are only supported on Linux");
    EXPECT_NE(missing.error().find("version"), std::string::npos) << missing.error();
    // Called with no arguments at all, and the error must still name the one that is needed.
    auto missing_path = f.call("install_linux_package");
    ASSERT_FALSE(missing_path.ok());
    EXPECT_NE(missing_path.error().find("cachedPath"), std::string::npos) << missing_path.error();
}

}  // namespace
}  // namespace vorn
