// The run panel's project detection on real folders and its port check on real listeners.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agent/run_project.hpp"
#include "support/core_fixture.hpp"
#include "support/fixtures.hpp"

namespace vorn::test {
namespace {

// Keeps the order of the scripts, so comparing the result with a list checks the sequence as well
// as the set.
std::vector<std::string> names(const ProjectInfo& info) {
    std::vector<std::string> out;
    for (const auto& s : info.scripts) out.push_back(s.name);
    return out;
}

TEST(DetectProject, MarkerFilesDecideTheKindAndScripts) {
    struct Case {
        std::string what;
        std::vector<std::pair<std::string, std::string>> files;
        std::string kind;
        std::vector<std::string> scripts;
    };
    // In the first row dev, start, build and test come out ahead of the rest, and alpha, beta and
    // lint follow by name, whatever their order in the JSON. The fall-through rows hold two marker
    // files, which shows that package.json decides only when it parses and has at least one script
    // whose value is a string.
    const std::vector<Case> cases = {
        {"priority order, then name order",
         {{"package.json",
           R"({"scripts":{"test":"t","lint":"l","dev":"d","build":"b","start":"s","beta":"x","alpha":"y"}})"}},
         "node",
         {"dev", "start", "build", "test", "alpha", "beta", "lint"}},
        {"non-string scripts are skipped",
         {{"package.json", R"({"scripts":{"serve":"s","weird":1,"obj":{}}})"}},
         "node",
         {"serve"}},
        {"no string scripts falls through to cargo",
         {{"package.json", R"({"scripts":{"a":1}})"}, {"Cargo.toml", "[package]\nname='x'\n"}},
         "rust",
         {"run", "build", "test"}},
        {"invalid package.json falls through",
         {{"package.json", "{nope"}, {"Cargo.toml", "[dependencies]\ntauri = '2'\n"}},
         "rust",
         {"tauri dev", "run", "build", "test"}},
        {"case matters for tauri", {{"Cargo.toml", "Tauri"}}, "rust", {"run", "build", "test"}},
        {"makefile", {{"Makefile", "all:\n"}}, "make", {"make"}},
        {"nothing", {}, "unknown", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each row, so a marker file written for one row cannot decide the kind
        // of the next.
        TempDir dir;
        for (const auto& [name, content] : c.files) write_file(dir / name, content);
        const auto info = detect_project(dir.path());
        EXPECT_EQ(info.project_type, c.kind);
        EXPECT_EQ(names(info), c.scripts);
    }
    // A folder that does not exist gives the same answer as an empty one, not an exception.
    EXPECT_EQ(detect_project("/nonexistent/folder/for/sure").project_type, "unknown");
}

// Comparing the dumped text also fixes the key order. The file lists build before dev, yet dev
// comes out first, and each command is "npm run" plus the script's name, not the script's body
// such as "vite build".
TEST(DetectProject, CommandsAndJsonShape) {
    TempDir dir;
    write_file(dir / "package.json", R"({"scripts":{"build":"vite build","dev":"vite"}})");
    EXPECT_EQ(
        project_info_json(detect_project(dir.path())).dump(),
        R"({"scripts":[{"name":"dev","command":"npm run dev"},{"name":"build","command":"npm run build"}],"project_type":"node"})");
    TempDir cargo;
    // The lowercase text "tauri" inside "tauri-build" is enough to put the tauri command first; no
    // [package] section is needed.
    write_file(cargo / "Cargo.toml", "tauri-build = '1'");
    EXPECT_EQ(detect_project(cargo.path()).scripts.front().command, "cargo tauri dev");
}

// A listening socket on the loopback address of the family; the bound port, or 0.
class Listener {
public:
    // Port 0 lets the kernel pick a free port. port_ is set only by the last step, so a failure
    // anywhere earlier leaves it 0, and that is how a test learns that the listener did not come
    // up.
    explicit Listener(int family, std::uint16_t port = 0) {
        fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        sockaddr_storage ss{};
        socklen_t len = 0;
        if (family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            a->sin_port = htons(port);
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof(sockaddr_in);
        } else {
            // Keeps the socket to IPv6, so the test that uses it sees a port taken on ::1 alone.
            const int one = 1;
            ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(port);
            a->sin6_addr = in6addr_loopback;
            len = sizeof(sockaddr_in6);
        }
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd_, 4) != 0) return;
        // With port 0 the chosen number is known only after bind, so it is read back from the
        // socket.
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return;
        port_ = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                  : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    }
    ~Listener() {
        // Runs for a socket that failed to bind or listen too, since fd_ is kept on those paths.
        if (fd_ >= 0) ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// The inner block closes the IPv4 listener before the IPv6 one opens, so each check depends on one
// family only.
TEST(CheckPort, BusyOnEitherLoopbackIsNotAvailable) {
    {
        Listener v4(AF_INET);
        ASSERT_NE(v4.port(), 0);
        EXPECT_FALSE(port_available(v4.port()));
    }
    Listener v6(AF_INET6);
    if (v6.port() == 0) GTEST_SKIP() << "no IPv6 loopback here";
    // Nobody on 127.0.0.1 for this port, but a server on ::1 would still collide.
    EXPECT_FALSE(port_available(v6.port()));
}

TEST(CheckPort, FreePortsAndPortZeroAreAvailable) {
    std::uint16_t freed = 0;
    {
        // The block closes the probe before the check. What remains is a port number the kernel
        // has just handed out and that this test no longer holds.
        Listener probe(AF_INET);
        freed = probe.port();
    }
    ASSERT_NE(freed, 0);
    EXPECT_TRUE(port_available(freed));
    EXPECT_TRUE(port_available(0));
}

TEST(RunPanelCommands, AnswerThroughTheDispatcher) {
    CoreFixture fx;
    TempDir dir;
    write_file(dir / "Makefile", "all:\n");
    auto project = fx.call("detect_project", {{"worktreePath", dir.path().string()}});
    ASSERT_TRUE(project.ok()) << project.error();
    EXPECT_EQ(project->dump(), R"({"scripts":[{"name":"make","command":"make"}],"project_type":"make"})");

    // Must stay in scope until check_port has answered, as its destructor frees the port.
    Listener busy(AF_INET);
    auto port = fx.call("check_port", {{"port", busy.port()}});
    ASSERT_TRUE(port.ok()) << port.error();
    EXPECT_EQ(port->dump(), R"({"available":false,"pid":null})");
    // 70000 is above the 16-bit limit of 65535 and must be refused, not wrapped to 70000 - 65536 =
    // 4464, which would check another port.
    EXPECT_FALSE(fx.call("check_port", {{"port", 70000}}).ok());
    EXPECT_FALSE(fx.call("detect_project", Json::object()).ok());
}

}  // namespace
}  // namespace vorn::test
