// Drives the real desktop window through WebKitWebDriver: the page talks to the core over
// the window bridge, close requests are held back for the page, the window renders, and the
// script the interface loads later is served and admitted like the page's own.
// Needs a display (the test run wraps the tests in a virtual one); skipped without.
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <algorithm>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <functional>
#include <sstream>
#include <thread>

#include "base/emitter.hpp"
#include "assets/embedded.hpp"
#include "support/fixtures.hpp"

extern char** environ;

namespace vorn::test {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr const char* kDriver = "/usr/bin/WebKitWebDriver";

std::uint16_t free_port() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return a.local_endpoint().port();
}

struct Reply {
    unsigned status = 0;
    Json body;
};

// One W3C WebDriver request; a refused connection, or no answer within a minute (longer
// than the driver's own 30-second script limit), gives status 0.
Reply request(std::uint16_t port, http::verb verb, const std::string& target, const Json& body = nullptr) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1");
    if (!body.is_null()) {
        req.set(http::field::content_type, "application/json");
        req.body() = body.dump();
    }
    req.prepare_payload();
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    bool answered = false;
    // Asynchronous steps, since only those honour the stream's time limit.
    stream.expires_after(std::chrono::seconds(60));
    stream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), [&](beast::error_code ec) {
        if (ec) return;
        http::async_write(stream, req, [&](beast::error_code write_ec, std::size_t) {
            if (write_ec) return;
            http::async_read(stream, buf, res, [&](beast::error_code read_ec, std::size_t) { answered = !read_ec; });
        });
    });
    io.run();
    if (!answered) return {};
    return {res.result_int(), Json::parse(res.body(), nullptr, false)};
}

std::string base64_decode(const std::string& in) {
    static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned val = 0;
    int bits = -8;
    for (char c : in) {
        const auto p = chars.find(c);
        if (p == std::string::npos) continue;
        val = (val << 6) | static_cast<unsigned>(p);
        bits += 6;
        if (bits >= 0) {
            out.push_back(static_cast<char>((val >> bits) & 0xFF));
            bits -= 8;
        }
    }
    return out;
}

std::uint32_t be32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

// Page script: install a receiver, post the given messages, and finish with the first
// value that `pick` returns for an incoming message (null or false: keep waiting).
std::string bridge_script(const std::string& messages, const std::string& pick) {
    return "const done = arguments[arguments.length - 1];"
           "const pick = " +
           pick +
           ";"
           // A frame may carry several messages at once.
           "window.__vornBridge = { receive: (f) => {"
           "  for (const m of (f && f.kind === 'batch' ? f.messages : [f])) { const v = pick(m); if (v) { done(v); "
           "return; } }"
           "} };"
           "for (const m of " +
           messages + ") window.webkit.messageHandlers.vorn.postMessage(JSON.stringify(m));";
}

// WebKitWebDriver with its own process group, so the window it starts ends with it.
class WindowSession {
public:
    // `prepare` gets the data folder before the program starts, for what earlier runs left there.
    explicit WindowSession(const std::function<void(const fs::path&)>& prepare = {})
        : home_var_("HOME", home_.path().string()),
          data_var_("XDG_DATA_HOME", (home_.path() / "data").string()),
          config_var_("XDG_CONFIG_HOME", (home_.path() / "config").string()),
          cache_var_("XDG_CACHE_HOME", (home_.path() / "cache").string()),
          automation_var_("VORN_AUTOMATION", "1"),
          port_(free_port()) {
        if (prepare) {
            fs::create_directories(data_dir());
            prepare(data_dir());
        }
        const std::string port_arg = "--port=" + std::to_string(port_);
        char* argv[] = {const_cast<char*>(kDriver), const_cast<char*>(port_arg.c_str()), nullptr};
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        const int rc = posix_spawn(&pid_, kDriver, nullptr, &attr, argv, environ);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) {
            pid_ = -1;
            return;
        }
        // Until the driver listens; it answers its status at once when it does.
        for (int i = 0; i < 200 && request(port_, http::verb::get, "/status").status != 200; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        start_program();
    }

    // The program started again on the same folders, as a user does after quitting it; the
    // last one must have ended, else the new one hands over to it.
    bool start_again() {
        if (!session_.empty()) request(port_, http::verb::delete_, "/session/" + session_);
        session_.clear();
        start_program();
        return ok();
    }

    void start_program() {
        Json caps = {
            {"capabilities",
             {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", VORN_BINARY}, {"args", Json::array()}}}}}}}};
        Reply r = request(port_, http::verb::post, "/session", caps);
        if (r.status == 200) session_ = r.body["value"]["sessionId"].get<std::string>();
        created_ = r.body;
        if (ok()) wait_for_page();
    }

    ~WindowSession() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    bool ok() const { return !session_.empty(); }
    const Json& created() const { return created_; }

    Reply command(http::verb verb, const std::string& path, const Json& body = nullptr) {
        return request(port_, verb, "/session/" + session_ + path, body);
    }

    // Runs an asynchronous script in the page and returns its value.
    Json run(const std::string& script) {
        Reply r = command(http::verb::post, "/execute/async", Json{{"script", script}, {"args", Json::array()}});
        EXPECT_EQ(r.status, 200u) << r.body.dump();
        return r.body.is_object() ? r.body["value"] : Json(nullptr);
    }

    // Sends messages without waiting for any answer.
    void post(const std::string& messages) {
        const std::string script =
            "for (const m of " + messages + ") window.webkit.messageHandlers.vorn.postMessage(JSON.stringify(m));";
        command(http::verb::post, "/execute/sync", Json{{"script", script}, {"args", Json::array()}});
    }

    // A script run while the first document is still loading dies with it ("unknown error"),
    // which a busy machine shows; so each test starts once the page has loaded.
    void wait_for_page() {
        const Json want = "vorn://localhost/index.html complete";
        for (int i = 0; i < 600; ++i) {
            Reply r =
                command(http::verb::post, "/execute/sync",
                        Json{{"script", "return location.href + ' ' + document.readyState;"}, {"args", Json::array()}});
            if (r.status == 200 && r.body.is_object() && r.body["value"] == want) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ADD_FAILURE() << "the page did not load";
    }

    pid_t driver_pid() const { return pid_; }
    std::filesystem::path data_dir() const { return home_.path() / "data" / "vorn"; }

    // Whether the browsing context is still there (the window is open).
    bool window_open() { return command(http::verb::get, "/url").status == 200; }

private:
    TempDir home_;
    EnvVar home_var_, data_var_, config_var_, cache_var_, automation_var_;
    std::uint16_t port_;
    pid_t pid_ = -1;
    std::string session_;
    Json created_;
};

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) GTEST_SKIP() << "no display";
        if (::access(kDriver, X_OK) != 0) GTEST_SKIP() << "WebKitWebDriver is not installed";
    }
};

TEST_F(WindowTest, PageReachesTheCoreThroughTheWindowBridge) {
    WindowSession s;
    ASSERT_TRUE(s.ok()) << s.created().dump();
    EXPECT_EQ(s.created()["value"]["capabilities"]["browserName"], "Vorn");
    EXPECT_EQ(s.command(http::verb::get, "/url").body["value"], "vorn://localhost/index.html");
    EXPECT_EQ(s.command(http::verb::get, "/title").body["value"], "Vorn");

    // What the window shows once the page has drawn, kept as an artifact of the run. Taken
    // before the checks below replace the page's own bridge receiver.
    const Json text = s.run(
        "const done = arguments[arguments.length - 1];"
        "const settle = () => requestAnimationFrame(() => requestAnimationFrame(() => done(document.body.innerText)));"
        "if (document.readyState === 'complete') settle(); else addEventListener('load', settle);");
    ASSERT_TRUE(text.is_string());
    EXPECT_FALSE(text.get<std::string>().empty()) << "the page shows no text";
    const Reply shot = s.command(http::verb::get, "/screenshot");
    ASSERT_EQ(shot.status, 200u);
    const std::string png = base64_decode(shot.body["value"].get<std::string>());
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(be32(png, 16), 1200u) << "width";
    EXPECT_EQ(be32(png, 20), 800u) << "height";
    // A flat fill of this size compresses to under 5 kB; a drawn page does not.
    EXPECT_GT(png.size(), 6000u) << "the window looks empty";
    const auto artifacts = std::filesystem::path(VORN_BINARY).parent_path() / "artifacts";
    std::filesystem::create_directories(artifacts);
    std::ofstream(artifacts / "window.png", std::ios::binary) << png;

    const Json prefs = s.run(bridge_script(R"([{"kind":"invoke","id":9001,"cmd":"get_preferences","args":{}}])",
                                           "(m) => m.kind === 'result' && m.id === 9001 ? m : null"));
    ASSERT_TRUE(prefs.is_object()) << prefs.dump();
    EXPECT_EQ(prefs["ok"], true) << prefs.dump();
    ASSERT_TRUE(prefs["value"].is_object());
    EXPECT_TRUE(prefs["value"].contains("theme")) << prefs.dump();

    // Framework commands are answered by the host: granted ones for real, ungranted ones
    // refused; an unknown own command is not found.
    const Json seen = s.run(bridge_script(
        R"([{"kind":"invoke","id":9002,"cmd":"plugin:os|platform","args":{}},
            {"kind":"invoke","id":9003,"cmd":"plugin:window|maximize","args":{}},
            {"kind":"invoke","id":9004,"cmd":"no_such_command","args":{}},
            {"kind":"invoke","id":9005,"cmd":"plugin:window|inner_size","args":{"label":"main"}},
            {"kind":"invoke","id":9006,"cmd":"plugin:window|title","args":{"label":"main"}}])",
        "((seen) => (m) => { if (m.kind === 'result') seen[m.id] = m;"
        " return Object.keys(seen).length === 5 ? seen : null; })({})"));
    ASSERT_TRUE(seen.is_object()) << seen.dump();
    EXPECT_EQ(seen["9002"]["value"], "linux");
    EXPECT_EQ(seen["9003"]["ok"], false);
    EXPECT_EQ(seen["9003"]["error"], "Command plugin:window|maximize not allowed by ACL");
    EXPECT_EQ(seen["9004"]["error"], "Command no_such_command not found");
    const Json size = seen["9005"]["value"];
    ASSERT_TRUE(size.is_object()) << seen["9005"].dump();
    EXPECT_GE(size["width"].get<int>(), 600);
    EXPECT_GE(size["height"].get<int>(), 400);
    EXPECT_EQ(seen["9006"]["value"], "Vorn");

    // Values of the wrong type or any size are refused or bounded, never the end of the window.
    const Json odd = s.run(bridge_script(
        R"([{"kind":"invoke","id":9011,"cmd":"plugin:window|monitor_from_point","args":{"label":"main","x":"a","y":1}},
            {"kind":"invoke","id":9012,"cmd":"plugin:window|monitor_from_point","args":{"label":"main","x":1e300,"y":-1e300}},
            {"kind":"invoke","id":9013,"cmd":"plugin:window|title","args":{"label":"main"}}])",
        "((seen) => (m) => { if (m.kind === 'result') seen[m.id] = m;"
        " return Object.keys(seen).length === 3 ? seen : null; })({})"));
    ASSERT_TRUE(odd.is_object()) << odd.dump();
    EXPECT_EQ(odd["9011"]["ok"], false) << odd.dump();
    EXPECT_EQ(odd["9012"]["ok"], true) << odd.dump();
    EXPECT_EQ(odd["9013"]["value"], "Vorn");

    // A big message is read away from the window's thread; the messages behind it are still
    // handled after it (both calls here are answered as soon as they are handled).
    const Json order = s.run(bridge_script(
        R"((() => { const filler = 'z'.repeat(1 << 20);
            return [{"kind":"invoke","id":9007,"cmd":"no_such_command","args":{"filler":filler}},
                    {"kind":"invoke","id":9008,"cmd":"plugin:os|platform","args":{}}]; })())",
        "((ids) => (m) => { if (m.kind !== 'result') return null; ids.push(m.id);"
        " return m.id === 9008 ? {ids, value: m.value} : null; })([])"));
    ASSERT_TRUE(order.is_object()) << order.dump();
    EXPECT_EQ(order["ids"], Json::array({9007, 9008}));
    EXPECT_EQ(order["value"], "linux");
}

// Panels, terminals and the highlighter load their code when first shown; a chunk the
// window refuses (wrong type, the page's policy, a missing file) would leave them empty.
TEST_F(WindowTest, EveryLaterScriptOfTheInterfaceLoadsInThePage) {
    std::vector<std::string> chunks;
    bool entry = false;
    for (const auto& a : assets::builtin_assets().iterate()) {
        const std::string path(a.path);
        if (path.rfind("/assets/", 0) != 0 || !path.ends_with(".js")) continue;
        if (path.rfind("/assets/index-", 0) == 0) entry = true;
        else chunks.push_back(path);
    }
    if (!entry) GTEST_SKIP() << "this build carries no interface";
    ASSERT_FALSE(chunks.empty()) << "the interface is one script: nothing loads on first use";

    WindowSession s;
    ASSERT_TRUE(s.ok()) << s.created().dump();
    const Json failed = s.run(
        "const done = arguments[arguments.length - 1];"
        "const paths = " +
        Json(chunks).dump() +
        ";"
        "Promise.allSettled(paths.map((p) => import(p))).then((r) => done(r.flatMap("
        "(x, i) => x.status === 'rejected' ? [paths[i] + ': ' + x.reason] : [])));");
    ASSERT_TRUE(failed.is_array()) << failed.dump();
    EXPECT_EQ(failed, Json::array()) << failed.dump();
}

// Whether the window goes within a few seconds.
bool closes_soon(WindowSession& s) {
    bool open = true;
    for (int i = 0; i < 100 && open; ++i) {
        open = s.window_open();
        if (open) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return !open;
}

TEST_F(WindowTest, CloseRequestAsksTheReadyPageAndARepeatCloses) {
    WindowSession s;
    ASSERT_TRUE(s.ok()) << s.created().dump();
    const Json event = s.run(bridge_script(
        R"([{"kind":"ready"},{"kind":"invoke","id":9001,"cmd":"plugin:window|close","args":{"label":"main"}}])",
        "(m) => m.kind === 'event' && m.event === 'confirm-close' ? m : null"));
    ASSERT_TRUE(event.is_object()) << event.dump();
    ASSERT_EQ(event.value("event", ""), "confirm-close") << event.dump();
    ASSERT_TRUE(event.contains("payload")) << event.dump();
    EXPECT_TRUE(event["payload"].is_null());
    ASSERT_TRUE(s.window_open()) << "the close was held back";

    // The page did not close it; asking again closes at once.
    s.post(R"([{"kind":"invoke","id":9002,"cmd":"plugin:window|close","args":{"label":"main"}}])");
    EXPECT_TRUE(closes_soon(s));
}

// Children of `parent` whose command name starts with `name`.
std::vector<pid_t> children_named(pid_t parent, std::string_view name) {
    std::vector<pid_t> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string id = e.path().filename().string();
        if (id.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream f(e.path() / "stat");
        std::string line;
        if (!std::getline(f, line)) continue;
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && state != 'Z' && line.substr(open + 1, close - open - 1).starts_with(name))
            out.push_back(static_cast<pid_t>(std::stol(id)));
    }
    return out;
}

// The web process killed (as the memory-pressure control makes likely): the window starts a
// new one and loads its page again, which restores and saves the session; a signal then ends
// the program through that page. (The driver's session goes with the old web process, so the
// new page is watched through what it does.)
TEST_F(WindowTest, AKilledWebProcessIsReplacedAndThePageComesBack) {
    WindowSession s;
    ASSERT_TRUE(s.ok()) << s.created().dump();
    const auto vorns = children_named(s.driver_pid(), "vorn");
    ASSERT_EQ(vorns.size(), 1u);
    const auto web = children_named(vorns[0], "WebKitWebProces");
    ASSERT_FALSE(web.empty()) << "no web process under the window";
    const fs::path session = s.data_dir() / "session.json";
    for (int i = 0; i < 600 && !fs::exists(session); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(fs::exists(session)) << "the first page never saved its session";
    fs::remove(session);
    for (const pid_t p : web) ::kill(p, SIGKILL);
    std::vector<pid_t> fresh;
    for (int i = 0; i < 600 && fresh.empty(); ++i) {
        fresh = children_named(vorns[0], "WebKitWebProces");
        std::erase_if(fresh, [&](pid_t p) { return std::find(web.begin(), web.end(), p) != web.end(); });
        if (fresh.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(fresh.empty()) << "no new web process";
    // The new page restores and saves the session, as after a start.
    for (int i = 0; i < 600 && !fs::exists(session); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(fs::exists(session)) << "the new page did not come back";
    const std::string before = read_file(session);
    ASSERT_EQ(::kill(vorns[0], SIGTERM), 0);
    for (int i = 0; i < 600 && process_alive(vorns[0]); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(process_alive(vorns[0])) << "the program did not end";
    EXPECT_NE(read_file(session), before) << "the page saved the session on the signal";
}

// A program started with its own data folder (the same one for every start of one test).
class Program {
public:
    Program(const fs::path& home, const std::vector<std::string>& args)
        : log_(home / ("stderr-" + std::to_string(++count_))) {
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) {
            const std::string kv = *e;
            if (kv.starts_with("HOME=") || kv.starts_with("XDG_DATA_HOME=") || kv.starts_with("XDG_CONFIG_HOME=") ||
                kv.starts_with("XDG_CACHE_HOME="))
                continue;
            env_text.push_back(kv);
        }
        env_text.push_back("HOME=" + home.string());
        env_text.push_back("XDG_DATA_HOME=" + (home / "data").string());
        env_text.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
        env_text.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv_text = {VORN_BINARY};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawn(&pid_, VORN_BINARY, &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Program() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // The exit status once it has ended by itself within a minute; -1 when it did not.
    int exit_within_a_minute() {
        for (int i = 0; i < 600; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return -1;
    }
    std::string stderr_text() const { return read_file(log_); }

private:
    static inline int count_ = 0;
    fs::path log_;
    pid_t pid_ = -1;
};

// A second start on the data folder of a running window brings that window forward and ends;
// a headless start there is refused naming the window's process.
TEST_F(WindowTest, ASecondStartOnTheSameDataFolderHandsOverToTheRunningWindow) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
    TempDir home;
    Program first(home.path(), {});
    ASSERT_GT(first.pid(), 0);
    // The lock names the first once it holds the folder, after it has claimed the bus name.
    const fs::path lock = home.path() / "data" / "vorn" / "instance.lock";
    const std::string own = std::to_string(first.pid()) + "\n";
    for (int i = 0; i < 600 && !(fs::exists(lock) && read_file(lock) == own); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(read_file(lock), own) << first.stderr_text();

    Program second(home.path(), {});
    EXPECT_EQ(second.exit_within_a_minute(), 0) << second.stderr_text();
    EXPECT_NE(second.stderr_text().find("already running"), std::string::npos) << second.stderr_text();

    Program headless(home.path(), {"--headless", "--port", "0"});
    EXPECT_EQ(headless.exit_within_a_minute(), 1) << headless.stderr_text();
    EXPECT_NE(headless.stderr_text().find("another Vorn (process " + std::to_string(first.pid()) + ")"),
              std::string::npos)
        << headless.stderr_text();

    EXPECT_EQ(::waitpid(first.pid(), nullptr, WNOHANG), 0) << "the first runs on";
    ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
    EXPECT_EQ(first.exit_within_a_minute(), 0) << first.stderr_text();
}

bool have_program(const char* name) { return run_cmd({"sh", "-c", std::string("command -v ") + name}).exit_code == 0; }

// The window manager and the taskbar show the program's picture; drawing it must not
// load an SVG renderer into the program for good.
TEST_F(WindowTest, TheWindowCarriesTheProgramIconAndNoSvgRenderer) {
    if (!have_program("xdotool") || !have_program("xprop")) GTEST_SKIP() << "xdotool and xprop are needed";
    WindowSession s;
    ASSERT_TRUE(s.ok()) << s.created().dump();
    std::string id;
    for (int i = 0; i < 600 && id.empty(); ++i) {
        // Visible only: GTK's hidden group leader carries the title too.
        const std::string found = run_cmd({"xdotool", "search", "--onlyvisible", "--name", "^Vorn$"}).out;
        id = found.substr(0, found.find('\n'));
        if (id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(id.empty()) << "no window titled Vorn";

    const std::string icon = run_cmd({"xprop", "-id", id, "_NET_WM_ICON"}).out;
    EXPECT_NE(icon.find("Icon (128 x 128)"), std::string::npos) << icon.substr(0, 200);

    const std::string pid = run_cmd({"xdotool", "getwindowpid", id}).out;
    ASSERT_GT(std::atoi(pid.c_str()), 0) << pid;
    std::ifstream maps("/proc/" + std::to_string(std::atoi(pid.c_str())) + "/maps");
    std::stringstream text;
    text << maps.rdbuf();
    ASSERT_NE(text.str().find("libgtk-3"), std::string::npos) << "not the window's process";
    EXPECT_EQ(text.str().find("librsvg"), std::string::npos);
}

// ------------------------------------------------------------------ the title bar, by real input

// A window manager on the test's display (openbox), unless one already runs there: moves and
// maximizing go through it, as on a desktop.
class WindowManager {
public:
    WindowManager() {
        if (running()) return;
        char* argv[] = {const_cast<char*>("openbox"), const_cast<char*>("--sm-disable"), nullptr};
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        if (posix_spawnp(&pid_, "openbox", nullptr, &attr, argv, environ) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attr);
        for (int i = 0; i < 200 && pid_ > 0 && !running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~WindowManager() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    // A manager that keeps desktops answers this; bare X does not.
    static bool running() { return run_cmd({"xdotool", "get_desktop"}).exit_code == 0; }

private:
    pid_t pid_ = -1;
};

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

Geometry window_geometry(const std::string& id) {
    Geometry g;
    std::istringstream in(run_cmd({"xdotool", "getwindowgeometry", "--shell", id}).out);
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        const int v = std::atoi(line.c_str() + eq + 1);
        if (key == "X") g.x = v;
        else if (key == "Y") g.y = v;
        else if (key == "WIDTH") g.width = v;
        else if (key == "HEIGHT") g.height = v;
    }
    return g;
}

class TitleBarTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        if (IsSkipped()) return;
        if (!have_program("xdotool") || !have_program("openbox")) GTEST_SKIP() << "xdotool and openbox are needed";
    }

    // The centre of the first element the selector finds, in window coordinates.
    static std::pair<int, int> centre(WindowSession& s, const std::string& selector) {
        const Json p = s.run(
            "const done = arguments[arguments.length - 1];"
            "const r = document.querySelector(" +
            Json(selector).dump() +
            ").getBoundingClientRect();"
            "done([Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]);");
        return {p.at(0).get<int>(), p.at(1).get<int>()};
    }

    // Counts the presses and releases the page saw and keeps what the core answered it.
    static void watch_page(WindowSession& s) {
        s.run(
            "const done = arguments[arguments.length - 1];"
            "window.__downs = 0; window.__ups = 0; window.__answers = [];"
            "addEventListener('mousedown', () => window.__downs++, true);"
            "addEventListener('mouseup', () => window.__ups++, true);"
            "const b = window.__vornBridge, receive = b.receive;"
            "b.receive = (m) => { window.__answers.push(JSON.stringify(m)); return receive.call(b, m); };"
            "done(true);");
    }

    static Json page_value(WindowSession& s, const std::string& expr) {
        return s.run("const done = arguments[arguments.length - 1]; done(" + expr + ");");
    }

    // Waits until the page's expression is true.
    static bool wait_page(WindowSession& s, const std::string& expr) {
        for (int i = 0; i < 600; ++i) {
            if (page_value(s, "!!(" + expr + ")") == true) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Starts the window manager and the window; the window's X id, empty on failure.
    std::string open_window(const std::function<void(const fs::path&)>& prepare = {}) {
        wm_.emplace();
        if (!WindowManager::running()) {
            ADD_FAILURE() << "no window manager on the display";
            return {};
        }
        session_ = std::make_unique<WindowSession>(prepare);
        if (!session_->ok()) {
            ADD_FAILURE() << session_->created().dump();
            return {};
        }
        const std::string found = must({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Vorn$"});
        return found.substr(0, found.find('\n'));
    }

    // The window closes before its manager does.
    std::optional<WindowManager> wm_;
    std::unique_ptr<WindowSession> session_;
};

TEST_F(TitleBarTest, AQuickClickNeverLeavesTheWindowFollowingThePointer) {
    const std::string wid = open_window();
    ASSERT_FALSE(wid.empty());
    WindowSession& s = *session_;
    const auto [tx, ty] = centre(s, "[data-testid=agent-summary]");
    const Geometry before = window_geometry(wid);
    watch_page(s);

    // Press and release at once on the empty middle of the title bar, then move away.
    must({"xdotool", "mousemove", "--window", wid, std::to_string(tx), std::to_string(ty), "click", "1"});
    // The core refuses the move the page asked for after the button was up again.
    ASSERT_TRUE(wait_page(s, "window.__downs === 1 && window.__ups === 1"));
    ASSERT_TRUE(wait_page(s, "window.__answers.some((a) => a.includes('No mouse button is pressed'))"))
        << page_value(s, "window.__answers").dump();
    must({"xdotool", "mousemove_relative", "--sync", "--", "150", "90"});
    for (int i = 0; i < 10; ++i) {
        const Geometry now = window_geometry(wid);
        ASSERT_EQ(now.x, before.x) << "the window followed the pointer with no button held";
        ASSERT_EQ(now.y, before.y) << "the window followed the pointer with no button held";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    // Held down, the same spot moves the window with the pointer, and lets go on release.
    s.run("const done = arguments[arguments.length - 1]; window.__answers = []; done(true);");
    // Away from the first spot, so the press is not taken as the second of a double click.
    must({"xdotool", "mousemove", "--window", wid, std::to_string(tx - 60), std::to_string(ty), "mousedown", "1"});
    ASSERT_TRUE(wait_page(s, "window.__downs === 2"));
    ASSERT_TRUE(wait_page(s, "window.__answers.length > 0"));
    must({"xdotool", "mousemove_relative", "--sync", "--", "120", "70"});
    must({"xdotool", "mousemove_relative", "--sync", "--", "10", "10"});
    must({"xdotool", "mouseup", "1"});
    Geometry moved = window_geometry(wid);
    for (int i = 0; i < 200 && moved.x == before.x && moved.y == before.y; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        moved = window_geometry(wid);
    }
    EXPECT_TRUE(moved.x != before.x || moved.y != before.y) << "a held drag did not move the window";
}

TEST_F(TitleBarTest, TheMaximizeButtonReadsRestoreWhileMaximized) {
    const std::string wid = open_window();
    ASSERT_FALSE(wid.empty());
    WindowSession& s = *session_;
    const auto press = [&](const std::string& label) {
        const auto [x, y] = centre(s, "button[aria-label=" + label + "]");
        must({"xdotool", "mousemove", "--window", wid, std::to_string(x), std::to_string(y), "click", "1"});
    };
    const auto wait_label = [&](const std::string& label) {
        return wait_page(s, "document.querySelector('button[aria-label=" + label + "]')");
    };

    ASSERT_TRUE(wait_label("Maximize"));
    press("Maximize");
    ASSERT_TRUE(wait_label("Restore")) << "the button did not turn to Restore";
    std::istringstream screen(must({"xdotool", "getdisplaygeometry"}));
    int sw = 0, sh = 0;
    screen >> sw >> sh;
    EXPECT_EQ(window_geometry(wid).width, sw);
    press("Restore");
    ASSERT_TRUE(wait_label("Maximize")) << "the button did not turn back to Maximize";
    EXPECT_LT(window_geometry(wid).width, sw);
}

// ------------------------------------------------------------------ coming back where the user was

// Two workspaces left in the sidebar by an earlier run, the second dirty and with a stash of
// its own, and agents that are this test's fake `claude`.
class ResumeTest : public TitleBarTest {
protected:
    void SetUp() override {
        TitleBarTest::SetUp();
        if (IsSkipped()) return;
        make_repo(alpha_);
        make_repo(beta_);
        write_file(beta_ / "notes.txt", "kept aside\n");
        git(beta_, {"add", "--", "notes.txt"});
        git(beta_, {"stash", "push", "-q", "-m", "own stash"});
        write_file(beta_ / "README.md", "hello\nedited\n");
        fs::create_directories(bin_);
        fs::copy_file(fs::path(VORN_FAKES_DIR) / "fake-agent-echo", bin_ / "claude");
        fs::permissions(bin_ / "claude", fs::perms::owner_all);
        path_var_.emplace("PATH", bin_.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
    }

    void seed(const fs::path& data) const {
        const Json saved = {{"agents", Json::array()},
                            {"chains", Json::array()},
                            {"saved_at", "2026-01-02T12:00:00+00:00"},
                            {"workspace_order", {alpha_.string(), beta_.string()}}};
        write_file(data / "session.json", saved.dump(2));
        fs::permissions(data / "session.json", fs::perms::owner_read | fs::perms::owner_write);
    }

    // Clicks the element the page expression finds, as a person does.
    void click(const std::string& element) {
        WindowSession& s = *session_;
        ASSERT_TRUE(wait_page(s, element)) << "nothing to click: " << element;
        // Only where the element is what shows there: a click on something over it is no click on it.
        const Json p = s.run("const done = arguments[arguments.length - 1]; const e = " + element +
                             "; const r = e.getBoundingClientRect(); const x = Math.round(r.left + r.width / 2), y = "
                             "Math.round(r.top + r.height / 2);"
                             " const hit = document.elementFromPoint(x, y); done([x, y, !!hit && e.contains(hit), hit "
                             "? hit.outerHTML.slice(0, 200) : '']);");
        ASSERT_EQ(p.at(2), true) << element << " is covered by " << p.at(3).dump();
        // The pointer comes to rest over it before the press, as a hand's does.
        must({"xdotool", "mousemove", "--sync", "--window", wid_, std::to_string(p.at(0).get<int>()),
              std::to_string(p.at(1).get<int>()), "sleep", "0.2", "click", "1"});
    }

    static std::string by_text(const std::string& selector, const std::string& pattern) {
        return "[...document.querySelectorAll(" + Json(selector).dump() + ")].find((e) => new RegExp(" +
               Json(pattern).dump() + ").test(e.textContent.trim()))";
    }

    // A menu of the bar, then its entry whose label matches `entry`.
    void menu(const std::string& top, const std::string& entry) {
        click("document.querySelector('[role=menubar] [aria-label=" + top + "]')");
        click(by_text("[role=menu] [role=menuitem]", entry));
    }

    static std::string header(const std::string& name) {
        return "document.querySelector('[aria-label=\"Workspace " + name + "\"]')";
    }
    static std::string row(const std::string& id) {
        return "document.querySelector('[data-testid=agent-row][data-agent-id=\"" + id + "\"]')";
    }
    static constexpr const char* kRows = "document.querySelectorAll('[data-testid=agent-row]')";
    static constexpr const char* kTabs =
        "[...document.querySelectorAll('.dv-tab')].map((t) => t.textContent.trim()).sort()";

    // The view the program keeps in its layouts file, as the next start reads it.
    Json kept_view() const {
        std::error_code ec;
        const fs::path file = session_->data_dir() / "layouts.json";
        if (!fs::exists(file, ec)) return Json::object();
        const Json all = Json::parse(read_file(file), nullptr, false);
        return all.is_object() && all.contains("current") ? all["current"] : Json::object();
    }

    TempDir dir_;
    fs::path alpha_ = dir_.path() / "alpha";
    fs::path beta_ = dir_.path() / "beta";
    fs::path bin_ = dir_.path() / "bin";
    std::optional<EnvVar> path_var_;
    std::string wid_;
};

// The user chooses an agent of the first workspace, then the second workspace, and opens
// two panels from the menus: the page reloaded, and the program quit from its menu and
// started again, show the same choice and the same panels.
TEST_F(ResumeTest, AReloadAndARestartComeBackToTheChosenAgentWorkspaceAndPanels) {
    wid_ = open_window([&](const fs::path& data) { seed(data); });
    ASSERT_FALSE(wid_.empty());
    WindowSession& s = *session_;
    must({"xdotool", "windowactivate", "--sync", wid_});
    ASSERT_TRUE(wait_page(s, header("alpha") + " && " + header("beta")))
        << page_value(s, "document.body.innerText.slice(0, 600)").dump();

    const std::string live = "/^(ready|working)$/.test(e.querySelector('[data-testid=agent-state]').textContent)";
    for (std::size_t n = 1; n <= 2; ++n) {
        const Json before = page_value(s, "[..." + std::string(kRows) + "].map((e) => e.dataset.agentId)");
        click("document.querySelector('button[aria-label=\"New agent in alpha\"]')");
        // Started, running, and chosen as a new agent is, before the user chooses another.
        ASSERT_TRUE(wait_page(s, std::string(kRows) + ".length === " + std::to_string(n) + " && [..." + kRows +
                                     "].every((e) => " + live + ") && ((id) => !!id && !" + before.dump() +
                                     ".includes(id))(document.querySelector('[data-testid=agent-row][aria-selected="
                                     "true]')?.dataset.agentId)"))
            << page_value(s, "document.querySelector('[data-testid=sidebar]').innerText").dump();
    }
    // The first agent, not the one started last; then the other workspace.
    const std::string chosen = page_value(s, std::string(kRows) + "[0].dataset.agentId").get<std::string>();
    click(row(chosen));
    ASSERT_TRUE(wait_page(s, row(chosen) + ".getAttribute('aria-selected') === 'true'"));
    s.run(
        "const done = arguments[arguments.length - 1]; window.__clicks = [];"
        "addEventListener('click', (e) => window.__clicks.push(e.target.outerHTML.slice(0, 120)), true); done(true);");
    click(header("beta"));
    ASSERT_TRUE(wait_page(s, header("beta") + ".getAttribute('aria-current') === 'true'"))
        << "clicks the page saw: " << page_value(s, "window.__clicks").dump() << "; chosen: "
        << page_value(
               s,
               "[...document.querySelectorAll('[aria-current=true], [aria-selected=true]')].map((e) => e.textContent)")
               .dump();
    menu("Agent", "^Changes of ");
    menu("Workspace", "^History, pull and push of beta");
    ASSERT_TRUE(wait_page(s, std::string(kTabs) + ".length === 3")) << page_value(s, kTabs).dump();
    const Json tabs = page_value(s, kTabs);
    std::string changes;
    for (const auto& t : tabs)
        if (t.get<std::string>().starts_with("Changes: ")) changes = t.get<std::string>().substr(9);
    ASSERT_FALSE(changes.empty()) << tabs.dump();
    EXPECT_EQ(tabs, Json::array({"Agents", "Changes: " + changes, "History: beta"}));
    // Kept as it changed, before anything asked the page to leave.
    for (int i = 0; i < 300 && !(kept_view().value("agent", "") == chosen &&
                                 kept_view().value("workspace", "") == beta_.string() &&
                                 kept_view()["layout"]["panels"].size() == 3);
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(kept_view().value("agent", ""), chosen) << kept_view().dump();
    ASSERT_EQ(kept_view().value("workspace", ""), beta_.string()) << kept_view().dump();

    const auto where_left = [&](const std::string& after) {
        EXPECT_TRUE(wait_page(s, row(chosen) + "?.getAttribute('aria-selected') === 'true'"))
            << after << ": " << page_value(s, "document.querySelector('[data-testid=sidebar]').innerText").dump();
        EXPECT_EQ(page_value(s, "document.querySelectorAll('[data-testid=agent-row][aria-selected=true]').length"), 1)
            << after;
        EXPECT_TRUE(wait_page(s, header("beta") + "?.getAttribute('aria-current') === 'true'")) << after;
        EXPECT_EQ(page_value(s, header("alpha") + ".getAttribute('aria-current')"), nullptr) << after;
        EXPECT_TRUE(wait_page(s, "JSON.stringify(" + std::string(kTabs) + ") === " + Json(tabs.dump()).dump()))
            << after << ": " << page_value(s, kTabs).dump();
        // The terminal in view is the chosen agent's.
        EXPECT_TRUE(wait_page(s, "document.querySelector('[data-testid=agent-view] header')?.textContent.includes(" +
                                     Json(changes).dump() + ")"))
            << after << ": "
            << page_value(s, "document.querySelector('[data-testid=agent-view]')?.innerText.slice(0, 200)").dump();
    };

    ASSERT_EQ(s.command(http::verb::post, "/refresh", Json::object()).status, 200u);
    s.wait_for_page();
    where_left("after a reload");
    EXPECT_EQ(page_value(s, std::string(kRows) + ".length"), 2);

    // Quit from the File menu, answering its question about the running agents.
    const auto vorns = children_named(s.driver_pid(), "vorn");
    ASSERT_EQ(vorns.size(), 1u);
    menu("File", "^Quit$");
    click(by_text("[role=dialog] button", "^Quit$"));
    for (int i = 0; i < 600 && process_alive(vorns[0]); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_FALSE(process_alive(vorns[0])) << "the program did not end";

    ASSERT_TRUE(s.start_again()) << s.created().dump();
    const std::string found = must({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Vorn$"});
    wid_ = found.substr(0, found.find('\n'));
    must({"xdotool", "windowactivate", "--sync", wid_});
    ASSERT_TRUE(wait_page(s, std::string(kRows) + ".length === 2"))
        << page_value(s, "document.body.innerText.slice(0, 600)").dump();
    where_left("after a restart");
}

// ------------------------------------------------------------------ keyboard, clipboard and drops, by real input

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string unhex(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

const std::string kPeer = std::string(VORN_FAKES_DIR) + "/../support/desktop_peer.py";

bool have_peer() {
    return ::access("/usr/bin/python3", X_OK) == 0 &&
           run_cmd(
               {"/usr/bin/python3", "-c", "import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk"})
                   .exit_code == 0;
}

// Another desktop program (tests/support/desktop_peer.py) that owns a selection or offers a
// drag for as long as it lives.
class DesktopPeer {
public:
    explicit DesktopPeer(std::vector<std::string> args) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        std::vector<std::string> words = {"/usr/bin/python3", kPeer};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        if (posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ::close(fds[1]);
        // Until it says "ready", at most half a minute.
        std::string out;
        for (int i = 0; i < 300 && pid_ > 0 && out.find("ready") == std::string::npos; ++i) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[256];
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fds[0]);
        ready_ = out.find("ready") != std::string::npos;
    }
    ~DesktopPeer() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

std::string trim_line(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

std::string read_selection(const std::string& which) {
    return unhex(trim_line(must({"/usr/bin/python3", kPeer, "read", which})));
}

// A shell terminal in the real window, typed into with real keys.
class TerminalInputTest : public TitleBarTest {
protected:
    void SetUp() override {
        TitleBarTest::SetUp();
        if (IsSkipped()) return;
        if (!have_peer()) GTEST_SKIP() << "the system Python with GTK bindings is needed";
    }

    // Opens the window and a shell in `dir_`, the way a person would: the palette, then
    // "New shell"; the terminal has the keyboard afterwards.
    bool open_shell() {
        wid_ = open_window();
        if (wid_.empty()) return false;
        WindowSession& s = *session_;
        must({"xdotool", "windowactivate", "--sync", wid_});
        if (!wait_page(s, "document.querySelector('[data-testid=title-bar]')")) return false;
        must({"xdotool", "key", "ctrl+k"});
        if (!wait_page(s, "document.activeElement && document.activeElement.getAttribute('role') === 'combobox'")) {
            ADD_FAILURE() << "the palette did not open";
            return false;
        }
        type("New shell");
        must({"xdotool", "key", "Return"});
        if (!wait_page(s, "document.querySelector('[data-testid=terminal] .xterm')")) {
            ADD_FAILURE() << "no terminal";
            return false;
        }
        click_terminal();
        // The shell is up once it runs what it is given.
        type_line("cd " + dir_.path().string() + " && echo up > up.txt");
        return wait_file("up.txt", "up\n");
    }

    void click_terminal(int button = 1) {
        const auto [x, y] = centre(*session_, "[data-testid=terminal]");
        must({"xdotool", "mousemove", "--window", wid_, std::to_string(x), std::to_string(y), "click",
              std::to_string(button)});
    }

    static void type(const std::string& text) { must({"xdotool", "type", "--delay", "40", "--", text}); }
    static void key(const std::string& chord) { must({"xdotool", "key", "--delay", "40", chord}); }
    static void type_line(const std::string& text) {
        type(text);
        key("Return");
    }

    // Waits for a file of the shell's folder to hold exactly `want`.
    bool wait_file(const std::string& name, const std::string& want) {
        std::string have;
        for (int i = 0; i < 300; ++i) {
            std::error_code ec;
            if (std::filesystem::exists(dir_ / name, ec)) {
                have = read_file(dir_ / name);
                if (have == want) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ADD_FAILURE() << name << " holds " << Json(have).dump() << ", not " << Json(want).dump();
        return false;
    }

    // Pastes by `how` into `cat > name`, and checks the file holds exactly `text`.
    void pasted_into(const std::string& name, const std::string& text, const std::function<void()>& how) {
        type_line("cat > " + name);
        how();
        key("Return");
        key("ctrl+d");
        wait_file(name, text + "\n");
    }

    void menu_item(const std::string& label) {
        WindowSession& s = *session_;
        const std::string selector = "[role=menuitem]";
        ASSERT_TRUE(wait_page(s, "[...document.querySelectorAll('" + selector +
                                     "')].some((e) => e.textContent.trim() === " + Json(label).dump() + ")"));
        const Json p = s.run(
            "const done = arguments[arguments.length - 1];"
            "const e = [...document.querySelectorAll('" +
            selector + "')].find((e) => e.textContent.trim() === " + Json(label).dump() +
            ");"
            "const r = e.getBoundingClientRect(); done([Math.round(r.left + r.width / 2), Math.round(r.top + r.height "
            "/ 2)]);");
        must({"xdotool", "mousemove", "--window", wid_, std::to_string(p.at(0).get<int>()),
              std::to_string(p.at(1).get<int>()), "click", "1"});
        // The menu is gone and the terminal has the keyboard again before anything is typed.
        ASSERT_TRUE(
            wait_page(s, "document.activeElement && !!document.activeElement.closest('[data-testid=terminal]')"))
            << page_value(s, "document.activeElement && document.activeElement.outerHTML.slice(0, 160)").dump();
    }

    TempDir dir_;
    EnvVar shell_var_{"SHELL", "/bin/bash"};
    std::string wid_;
};

TEST_F(TerminalInputTest, TheTitleBarNeverTakesTheKeyboardFromTheTerminal) {
    ASSERT_TRUE(open_shell());
    WindowSession& s = *session_;
    const auto press = [&](const std::string& label) {
        const auto [x, y] = centre(s, "button[aria-label=" + label + "]");
        must({"xdotool", "mousemove", "--window", wid_, std::to_string(x), std::to_string(y), "click", "1"});
    };

    // Half a line, Maximize, the rest of the line: all of it reaches the shell, and the
    // Enter runs it rather than pressing Maximize again.
    type("echo one > a.txt");
    press("Maximize");
    ASSERT_TRUE(wait_page(s, "document.querySelector('button[aria-label=Restore]')"));
    type(" && echo two >> a.txt");
    key("Return");
    ASSERT_TRUE(wait_file("a.txt", "one\ntwo\n"));
    EXPECT_TRUE(page_value(s, "!!document.querySelector('button[aria-label=Restore]')") == true)
        << "Enter toggled the window";

    press("Restore");
    ASSERT_TRUE(wait_page(s, "document.querySelector('button[aria-label=Maximize]')"));
    type_line("echo three > b.txt");
    ASSERT_TRUE(wait_file("b.txt", "three\n"));

    // Minimized and brought back by the window manager.
    press("Minimize");
    must({"xdotool", "windowactivate", "--sync", wid_});
    type_line("echo four > c.txt");
    ASSERT_TRUE(wait_file("c.txt", "four\n"));

    // A double click on the empty middle maximizes, as a native title bar does.
    const auto [tx, ty] = centre(s, "[data-testid=agent-summary]");
    must({"xdotool", "mousemove", "--window", wid_, std::to_string(tx), std::to_string(ty), "click", "--repeat", "2",
          "--delay", "80", "1"});
    ASSERT_TRUE(wait_page(s, "document.querySelector('button[aria-label=Restore]')"));
    type_line("echo five > d.txt");
    ASSERT_TRUE(wait_file("d.txt", "five\n"));
}

TEST_F(TerminalInputTest, CopyAndPasteCarryTheExactTextAsInALinuxTerminal) {
    ASSERT_TRUE(open_shell());
    const std::string texts[] = {
        "it's $HOME `id` ü;touch RAN",
        "two  spaces\tand a tab, \"quotes\" and \\ back",
        "primary: | & > <",
        "from the menu: ~/x *",
    };
    {
        DesktopPeer peer({"own", "clipboard", "text", hex(texts[0])});
        ASSERT_TRUE(peer.ready());
        pasted_into("ctrl-shift-v.txt", texts[0], [] { key("ctrl+shift+v"); });
    }
    {
        DesktopPeer peer({"own", "clipboard", "text", hex(texts[1])});
        ASSERT_TRUE(peer.ready());
        pasted_into("shift-insert.txt", texts[1], [] { key("shift+Insert"); });
    }
    {
        // The middle click pastes the primary selection, not the clipboard.
        DesktopPeer primary({"own", "primary", "text", hex(texts[2])});
        DesktopPeer clipboard({"own", "clipboard", "text", hex("not this")});
        ASSERT_TRUE(primary.ready() && clipboard.ready());
        pasted_into("middle.txt", texts[2], [&] { click_terminal(2); });
    }
    {
        DesktopPeer peer({"own", "clipboard", "text", hex(texts[3])});
        ASSERT_TRUE(peer.ready());
        pasted_into("menu.txt", texts[3], [&] {
            click_terminal(3);
            menu_item("Paste");
        });
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "RAN"));

    // Ctrl+Shift+C copies the selection, and selecting fills the primary selection.
    type_line("clear; echo MARK-$((6*7))-END > mark.txt; cat mark.txt");
    ASSERT_TRUE(wait_file("mark.txt", "MARK-42-END\n"));
    click_terminal(3);
    menu_item("Select All");
    key("ctrl+shift+c");
    std::string copied;
    for (int i = 0; i < 100 && copied.find("MARK-42-END") == std::string::npos; ++i) {
        copied = read_selection("clipboard");
        if (copied.find("MARK-42-END") == std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_NE(copied.find("MARK-42-END"), std::string::npos) << Json(copied).dump();
    EXPECT_NE(read_selection("primary").find("MARK-42-END"), std::string::npos);
    // The copy typed nothing: Ctrl+C's interrupt would have ended this cat.
    pasted_into("after-copy.txt", "still here", [] { type("still here"); });
}

TEST_F(TerminalInputTest, FilesCopiedAreTypedAsQuotedNamesAndHostileNamesAreRefused) {
    ASSERT_TRUE(open_shell());
    WindowSession& s = *session_;
    const std::string dir = dir_.path().string();
    const std::vector<std::string> fine = {dir + "/a b.txt", dir + "/it's.txt", dir + "/$(touch RAN).txt",
                                           dir + "/-rf *.txt", dir + "/ünï.txt"};
    std::string expected;
    std::vector<std::string> fine_hex;
    for (const auto& f : fine) {
        expected += f + "\n";
        fine_hex.push_back(hex(f));
    }

    // Files copied in a file manager and pasted.
    {
        std::vector<std::string> args = {"own", "clipboard", "files"};
        args.insert(args.end(), fine_hex.begin(), fine_hex.end());
        DesktopPeer peer(args);
        ASSERT_TRUE(peer.ready());
        type("printf '%s\\n' ");
        key("ctrl+shift+v");
        type_line("> pasted.txt");
        ASSERT_TRUE(wait_file("pasted.txt", expected));
    }
    // Names that hold keys: nothing typed, a message instead (a drop types through the same way).
    const std::vector<std::string> hostile = {dir +
                                                  "/report\x15"
                                                  "cd;touch DROP-RAN\r.txt",
                                              dir + "/a\nrm -rf x", dir + "/\x1b[201~touch RAN"};
    for (const auto& name : hostile) {
        DesktopPeer peer({"own", "clipboard", "files", hex(name)});
        ASSERT_TRUE(peer.ready());
        s.run(
            "const done = arguments[arguments.length - 1];"
            "document.querySelectorAll('[role=status]').forEach((e) => e.setAttribute('data-seen', '1')); done(true);");
        type("echo kept");
        key("ctrl+shift+v");
        ASSERT_TRUE(wait_page(s,
                              "[...document.querySelectorAll('[role=status]:not([data-seen])')].some((e) => "
                              "e.textContent.includes('control characters'))"))
            << Json(name).dump();
        type_line(" > kept.txt");
        ASSERT_TRUE(wait_file("kept.txt", "kept\n")) << Json(name).dump();
        std::filesystem::remove(dir_ / "kept.txt");
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "RAN"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "DROP-RAN"));
}

// What has the keyboard in the page, in words a test compares.
const char* const kFocusWords =
    "(() => { const a = document.activeElement; if (!a || a === document.body) return 'nothing';"
    " if (a.closest('[data-testid=terminal]')) return 'terminal';"
    " const menu = a.closest('[role=menu]'); if (menu) return 'menu:' + menu.getAttribute('aria-label');"
    " if (a.closest('[role=menubar]')) return 'bar:' + a.getAttribute('aria-label');"
    " return a.tagName.toLowerCase(); })()";

// F10, Alt alone, Alt+letter, Shift+F10 and the Menu key pressed as keys on the real
// keyboard: the window passes them to the page, which moves to its menus and back, and
// none of them reaches the shell as input.
TEST_F(TerminalInputTest, TheMenusAnswerTheKeyboardAndGiveItBack) {
    ASSERT_TRUE(open_shell());
    WindowSession& s = *session_;
    const auto focus_becomes = [&](const std::string& want) {
        return wait_page(s, std::string(kFocusWords) + " === " + Json(want).dump());
    };
    const auto focus_now = [&] { return page_value(s, kFocusWords).dump(); };

    key("F10");
    ASSERT_TRUE(focus_becomes("bar:File")) << focus_now();
    key("Right");
    ASSERT_TRUE(focus_becomes("bar:Agent")) << focus_now();
    key("Escape");
    ASSERT_TRUE(focus_becomes("terminal")) << focus_now();
    type_line("echo f10 > f10.txt");
    ASSERT_TRUE(wait_file("f10.txt", "f10\n"));

    // Alt pressed and let go alone, twice: to the bar and back.
    key("alt");
    ASSERT_TRUE(focus_becomes("bar:File")) << focus_now();
    key("alt");
    ASSERT_TRUE(focus_becomes("terminal")) << focus_now();

    // Alt+W opens the Workspace menu, with the W underlined.
    ASSERT_EQ(page_value(s, "document.querySelector('[role=menubar] [aria-label=Workspace] u').textContent"), "W");
    key("alt+w");
    ASSERT_TRUE(focus_becomes("menu:Workspace")) << focus_now();
    key("Down");
    key("Right");
    ASSERT_TRUE(focus_becomes("menu:View")) << focus_now();
    key("Escape");
    ASSERT_TRUE(focus_becomes("terminal")) << focus_now();
    type_line("echo alt > alt.txt");
    ASSERT_TRUE(wait_file("alt.txt", "alt\n"));

    // Alt with a letter no menu has reaches the shell as Meta, as in a Linux terminal:
    // Alt+B takes the cursor back one word.
    type("ab");
    key("alt+b");
    type("echo X");
    key("ctrl+e");
    type_line(" > meta.txt");
    ASSERT_TRUE(wait_file("meta.txt", "Xab\n"));
    ASSERT_EQ(focus_now(), Json("terminal").dump());

    // Shift+F10 opens the terminal's own menu, where Paste is the first entry that
    // applies; Enter pastes the clipboard's exact text.
    const std::string text = "by the menu key: it's `id` $HOME \\ ü";
    {
        DesktopPeer peer({"own", "clipboard", "text", hex(text)});
        ASSERT_TRUE(peer.ready());
        type_line("cat > menu-key.txt");
        key("shift+F10");
        ASSERT_TRUE(focus_becomes("menu:Context menu")) << focus_now();
        EXPECT_EQ(page_value(s,
                             "[...document.querySelectorAll('[aria-label=\"Context menu\"] [role=menuitem]')].map((e) "
                             "=> e.textContent)"),
                  Json::array({"Copy", "Paste", "Select All"}));
        key("Return");
        ASSERT_TRUE(focus_becomes("terminal")) << focus_now();
        key("Return");
        key("ctrl+d");
        ASSERT_TRUE(wait_file("menu-key.txt", text + "\n"));
    }
    // The Menu key opens the same menu; Escape closes it and the keyboard is the terminal's.
    key("Menu");
    ASSERT_TRUE(focus_becomes("menu:Context menu")) << focus_now();
    key("Escape");
    ASSERT_TRUE(focus_becomes("terminal")) << focus_now();
    ASSERT_TRUE(wait_page(s, "!document.querySelector('[aria-label=\"Context menu\"]')"));
    type_line("echo menu > menu.txt");
    ASSERT_TRUE(wait_file("menu.txt", "menu\n"));

    // Opened by a right click and closed by Escape, the menu leaves the keyboard with the
    // terminal, not with the page, also when the menu bar had it before the click.
    click_terminal(3);
    ASSERT_TRUE(focus_becomes("menu:Context menu")) << focus_now();
    key("Escape");
    ASSERT_TRUE(focus_becomes("terminal")) << focus_now();
    key("F10");
    ASSERT_TRUE(focus_becomes("bar:File")) << focus_now();
    click_terminal(3);
    ASSERT_TRUE(focus_becomes("menu:Context menu")) << focus_now();
    key("Escape");
    ASSERT_TRUE(focus_becomes("terminal")) << focus_now();
    type_line("echo right > right.txt");
    ASSERT_TRUE(wait_file("right.txt", "right\n"));
}

// Ctrl+C on a selection copies it and clears it, as terminals in editors do; the program is
// not interrupted. Without a selection the same key is the program's interrupt.
TEST_F(TerminalInputTest, CtrlCCopiesASelectionAndOtherwiseInterrupts) {
    ASSERT_TRUE(open_shell());
    type_line("clear; echo SEL-$((6*7))-END");
    type_line("cat > kept.txt");
    click_terminal(3);
    menu_item("Select All");
    key("ctrl+c");
    std::string copied;
    for (int i = 0; i < 100 && copied.find("SEL-42-END") == std::string::npos; ++i) {
        copied = read_selection("clipboard");
        if (copied.find("SEL-42-END") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_NE(copied.find("SEL-42-END"), std::string::npos) << Json(copied).dump();
    // cat still reads: the copy sent it nothing.
    type_line("still here");
    ASSERT_TRUE(wait_file("kept.txt", "still here\n"));
    // The selection is gone, so this Ctrl+C reaches cat and ends it.
    key("ctrl+c");
    type_line("echo after > after.txt");
    ASSERT_TRUE(wait_file("after.txt", "after\n"));
    EXPECT_EQ(read_file(dir_ / "kept.txt"), "still here\n");
}

// The keys that move the keyboard show where it is and put it where typing works: F10's place
// in the menu bar is drawn, End in a menu skips greyed entries, and the key that shows a
// panel puts the keyboard in its terminal.
TEST_F(TerminalInputTest, MenuKeysSkipGreyedEntriesAndPanelKeysReachTheTerminal) {
    ASSERT_TRUE(open_shell());
    WindowSession& s = *session_;
    const auto focus_becomes = [&](const std::string& want) {
        return wait_page(s, std::string(kFocusWords) + " === " + Json(want).dump());
    };
    const auto focus_now = [&] { return page_value(s, kFocusWords).dump(); };

    key("F10");
    ASSERT_TRUE(focus_becomes("bar:File")) << focus_now();
    EXPECT_NE(page_value(s, "getComputedStyle(document.activeElement).boxShadow"), Json("none"))
        << "the menu bar's focused entry is not drawn as focused";

    // The Workspace menu with no workspace: its last entries are greyed; End goes to the
    // last one that applies, never to a greyed one.
    key("Escape");
    ASSERT_TRUE(focus_becomes("terminal")) << focus_now();
    key("alt+w");
    ASSERT_TRUE(focus_becomes("menu:Workspace")) << focus_now();
    ASSERT_EQ(page_value(s,
                         "(() => { const items = [...document.querySelectorAll('[aria-label=Workspace][role=menu] "
                         "[role=menuitem]')];"
                         " return items[items.length - 1].disabled; })()"),
              Json(true));
    key("End");
    // The last entry that applies has the keyboard; with none that applies, the menu itself.
    ASSERT_TRUE(wait_page(s,
                          "(() => { const menu = document.querySelector('[aria-label=Workspace][role=menu]');"
                          " const on = [...menu.querySelectorAll('[role=menuitem]')].filter((b) => !b.disabled);"
                          " const a = document.activeElement;"
                          " return on.length ? a === on[on.length - 1] : a === menu; })()"))
        << page_value(s, "document.activeElement && document.activeElement.outerHTML.slice(0, 200)").dump();
    key("Escape");
    ASSERT_TRUE(focus_becomes("terminal")) << focus_now();

    // Away from the terminal, then the key of the shell's column: typing reaches the shell.
    key("F10");
    ASSERT_TRUE(focus_becomes("bar:File")) << focus_now();
    const Json column =
        page_value(s,
                   "(() => { const groups = [...document.querySelectorAll('.dv-groupview')];"
                   " return groups.findIndex((g) => g.querySelector('[data-testid=terminal]')) + 1; })()");
    ASSERT_TRUE(column.is_number_integer() && column.get<int>() >= 1 && column.get<int>() <= 3) << column.dump();
    key("ctrl+" + std::to_string(column.get<int>()));
    ASSERT_TRUE(focus_becomes("terminal")) << focus_now();
    type_line("echo panel > panel.txt");
    ASSERT_TRUE(wait_file("panel.txt", "panel\n"));
}

// An agent in the real window: what it reads is written to a file, so the bytes a paste or a
// drop typed can be compared exactly.
class AgentInputTest : public TerminalInputTest {
protected:
    void SetUp() override {
        TerminalInputTest::SetUp();
        if (IsSkipped()) return;
        fs::create_directories(bin_);
        const fs::path agent = bin_ / "claude";
        write_file(agent,
                   "#!/bin/sh\nstty -echo\necho ready\nwhile IFS= read -r line; do printf '%s\\n' \"$line\" >> '" +
                       log_.string() + "'; done\n");
        fs::permissions(agent, fs::perms::owner_all);
        path_var_.emplace("PATH", bin_.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
    }

    // Opens the window and starts a free agent with the sidebar's button; its terminal has
    // the keyboard afterwards.
    bool open_agent() {
        wid_ = open_window();
        if (wid_.empty()) return false;
        WindowSession& s = *session_;
        must({"xdotool", "windowactivate", "--sync", wid_});
        const std::string button =
            "[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Free agent')";
        if (!wait_page(s, button)) return false;
        const Json p = s.run(
            "const done = arguments[arguments.length - 1]; const r = (" + button +
            ").getBoundingClientRect(); done([Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]);");
        must({"xdotool", "mousemove", "--window", wid_, std::to_string(p.at(0).get<int>()),
              std::to_string(p.at(1).get<int>()), "click", "1"});
        // The terminal may be drawn on a canvas: the row's state says the program runs.
        if (!wait_page(
                s,
                "document.querySelector('[data-testid=agent-view] [data-testid=terminal] .xterm') && "
                "/^(ready|working)$/.test(document.querySelector('[data-testid=agent-state]')?.textContent ?? '')")) {
            ADD_FAILURE() << "the agent did not start: "
                          << page_value(s, "document.body.innerText.slice(0, 600)").dump();
            return false;
        }
        click_agent();
        type_line("up");
        return wait_log("up\n");
    }

    void click_agent(int button = 1) {
        const auto [x, y] = centre(*session_, "[data-testid=agent-view] [data-testid=terminal]");
        must({"xdotool", "mousemove", "--window", wid_, std::to_string(x), std::to_string(y), "click",
              std::to_string(button)});
    }

    // Waits for the agent to have read exactly `want` so far.
    bool wait_log(const std::string& want) {
        std::string have;
        for (int i = 0; i < 300; ++i) {
            std::error_code ec;
            if (fs::exists(log_, ec) && (have = read_file(log_)) == want) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ADD_FAILURE() << "the agent read " << Json(have).dump() << ", not " << Json(want).dump();
        return false;
    }

    fs::path bin_ = dir_.path() / "bin";
    fs::path log_ = dir_.path() / "agent-read.txt";
    std::optional<EnvVar> path_var_;
};

// Ctrl+V in an agent pastes the clipboard's text as it is, and an image on the clipboard is
// stored as save_clipboard_image stores it, its path typed.
TEST_F(AgentInputTest, CtrlVPastesTextAndAnImageAsItsStoredPath) {
    ASSERT_TRUE(open_agent());
    std::string read = "up\n";
    const std::string text = "ctrl+v: it's `id` $HOME \\ ü\tend";
    {
        DesktopPeer peer({"own", "clipboard", "text", hex(text)});
        ASSERT_TRUE(peer.ready());
        key("ctrl+v");
        key("Return");
        read += text + "\n";
        ASSERT_TRUE(wait_log(read));
    }
    const auto png = assets::builtin_assets().get("/icon.png");
    ASSERT_TRUE(png) << "this build carries no icon";
    write_file(dir_ / "picture.png", *png);
    DesktopPeer peer({"own", "clipboard", "image", (dir_ / "picture.png").string()});
    ASSERT_TRUE(peer.ready());
    key("ctrl+v");
    key("Return");
    // One line: a path and the blank after it.
    std::string line;
    for (int i = 0; i < 300; ++i) {
        const std::string have = read_file(log_);
        if (have.size() > read.size() && have.back() == '\n') {
            line = have.substr(read.size());
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(line.empty()) << "nothing typed for the image";
    ASSERT_EQ(line.back(), '\n');
    line.pop_back();
    if (!line.empty() && line.back() == ' ') line.pop_back();
    const fs::path saved = line;
    EXPECT_EQ(saved.parent_path(), fs::temp_directory_path()) << line;
    EXPECT_EQ(saved.filename().string().rfind("vorn-", 0), 0u) << line;
    EXPECT_EQ(saved.extension(), ".png") << line;
    EXPECT_EQ(read_file(saved).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    std::filesystem::remove(saved);
}

// A file dragged from another program and dropped on the agent's terminal: its path is
// typed once, quoted as one shell word.
TEST_F(AgentInputTest, AFileDroppedOnTheTerminalTypesItsQuotedPath) {
    ASSERT_TRUE(open_agent());
    WindowSession& s = *session_;
    const fs::path file = dir_.path() / "it's a file.txt";
    write_file(file, "x");
    DesktopPeer source({"drag", hex(file.string())});
    ASSERT_TRUE(source.ready());
    const std::string found = must({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^vorn-drag-source$"});
    const std::string sid = found.substr(0, found.find('\n'));
    const auto [tx, ty] = centre(s, "[data-testid=agent-view] [data-testid=terminal]");
    // Pressed on the source, moved past the drag threshold, then over the terminal in steps
    // so each side hears the motion, and let go there.
    must({"xdotool", "mousemove", "--sync", "--window", sid, "60", "50", "mousedown", "1"});
    for (int d = 4; d <= 24; d += 4)
        must({"xdotool", "mousemove", "--sync", "--window", sid, std::to_string(60 + d), std::to_string(50 + d)});
    for (int d = 40; d >= 0; d -= 8)
        must({"xdotool", "mousemove", "--sync", "--window", wid_, std::to_string(tx - d), std::to_string(ty - d),
              "sleep", "0.1"});
    must({"xdotool", "mouseup", "1"});
    // The source window had the keyboard; the user comes back to this one.
    must({"xdotool", "windowactivate", "--sync", wid_});
    click_agent();
    key("Return");
    const std::string quoted = "'" + dir_.path().string() + "/it'\\''s a file.txt' ";
    ASSERT_TRUE(wait_log("up\n" + quoted + "\n"));
}

// The clipboard's image is read by the window and stored as save_clipboard_image stores
// pasted images: the page gets only the path.
TEST_F(TerminalInputTest, AnImageOnTheClipboardIsStoredAndItsPathAnswered) {
    WindowSession s;
    ASSERT_TRUE(s.ok()) << s.created().dump();
    const auto png = assets::builtin_assets().get("/icon.png");
    if (!png) GTEST_SKIP() << "this build carries no icon";
    write_file(dir_ / "picture.png", *png);
    DesktopPeer peer({"own", "clipboard", "image", (dir_ / "picture.png").string()});
    ASSERT_TRUE(peer.ready());
    const Json answer =
        s.run(bridge_script(R"([{"kind":"invoke","id":9101,"cmd":"plugin:clipboard|read","args":{"image":true}}])",
                            "(m) => m.kind === 'result' && m.id === 9101 ? m : null"));
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    ASSERT_TRUE(answer["value"]["image"].is_string()) << answer.dump();
    const std::filesystem::path saved = answer["value"]["image"].get<std::string>();
    EXPECT_EQ(saved.parent_path(), std::filesystem::temp_directory_path());
    EXPECT_EQ(saved.filename().string().rfind("vorn-", 0), 0u);
    const std::string bytes = read_file(saved);
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    std::filesystem::remove(saved);
    // Without "image" the same clipboard answers no picture and stores nothing.
    const Json plain = s.run(bridge_script(R"([{"kind":"invoke","id":9102,"cmd":"plugin:clipboard|read","args":{}}])",
                                           "(m) => m.kind === 'result' && m.id === 9102 ? m : null"));
    EXPECT_TRUE(plain["value"]["image"].is_null()) << plain.dump();
}

// A dialog is modal: nothing behind it is drawn over it (the panels' dividers lie across
// the middle of the window), typed text lands in the field clicked, and Tab stays inside.
TEST_F(TitleBarTest, ADialogOwnsTheInputWhileItIsOpen) {
    const std::string wid = open_window();
    ASSERT_FALSE(wid.empty());
    WindowSession& s = *session_;
    must({"xdotool", "windowactivate", "--sync", wid});
    ASSERT_TRUE(wait_page(s, "document.querySelector('[data-testid=title-bar]')"));
    must({"xdotool", "key", "ctrl+comma"});
    ASSERT_TRUE(wait_page(s, "document.querySelector('[role=dialog][aria-modal=true]')")) << "no settings dialog";
    // The focus starts in the dialog's first field, not on its ×.
    EXPECT_EQ(
        page_value(
            s,
            "(() => { const d = document.querySelector('[role=dialog][aria-modal=true]');"
            " const a = document.activeElement; return d.contains(a) && a.matches('input, select, textarea'); })()"),
        true);

    // Every point of the dialog belongs to the dialog.
    const Json covered = page_value(
        s,
        "(() => { const d = document.querySelector('[role=dialog][aria-modal=true]');"
        " const r = d.getBoundingClientRect(); const out = [];"
        " for (let x = r.left + 2; x < r.right - 2; x += 7) for (let y = r.top + 2; y < r.bottom - 2; y += 7) {"
        "   const e = document.elementFromPoint(x, y); if (!d.contains(e)) out.push([x, y, e && e.className]); }"
        " return out.slice(0, 5); })()");
    EXPECT_EQ(covered, Json::array()) << covered.dump();

    // A click on a text field where a divider runs behind it, then typing: the text is there.
    const Json field = page_value(
        s,
        "(() => { const d = document.querySelector('[role=dialog][aria-modal=true]');"
        " const f = [...d.querySelectorAll('input[type=text], input:not([type]), textarea')]"
        "   .filter((e) => !e.disabled && e.getBoundingClientRect().width > 40);"
        " const sashes = [...document.querySelectorAll('.dv-sash')].map((e) => e.getBoundingClientRect())"
        "   .filter((r) => r.width > 0 && r.height > 0);"
        " for (const e of f) { const r = e.getBoundingClientRect();"
        "   for (const q of sashes) { const x = Math.max(r.left, q.left) + 1, y = Math.max(r.top, q.top) + 1;"
        "     if (x < Math.min(r.right, q.right) && y < Math.min(r.bottom, q.bottom)) {"
        "       e.setAttribute('data-probe', '1'); return [Math.round(x), Math.round(y), true]; } } }"
        " const e = f[f.length - 1]; e.setAttribute('data-probe', '1'); e.scrollIntoView({ block: 'center' });"
        " const r = e.getBoundingClientRect();"
        " return [Math.round(r.left + 8), Math.round(r.top + r.height / 2), false]; })()");
    ASSERT_TRUE(field.is_array()) << field.dump();
    must({"xdotool", "mousemove", "--window", wid, std::to_string(field.at(0).get<int>()),
          std::to_string(field.at(1).get<int>()), "click", "1"});
    must({"xdotool", "key", "ctrl+a"});
    must({"xdotool", "type", "--delay", "40", "--", "typed here"});
    ASSERT_TRUE(wait_page(s, "document.querySelector('[data-probe]').value === 'typed here'"))
        << page_value(s,
                      "[document.querySelector('[data-probe]').value, document.activeElement.outerHTML.slice(0, 200)]")
               .dump()
        << " divider behind: " << field.at(2).dump();

    // A left click on the dark cover, halfway between the window's left edge and the box.
    const auto click_beside = [&](const std::string& box) {
        const Json p = page_value(
            s, "(() => { const r = document.querySelector(" + Json(box).dump() +
                   ").getBoundingClientRect(); return [Math.round(r.left / 2), Math.round(r.top + 20)]; })()");
        must({"xdotool", "mousemove", "--window", wid, std::to_string(p.at(0).get<int>()),
              std::to_string(p.at(1).get<int>()), "click", "1"});
    };
    // A click beside the dialog: the dialog stays, with the text, and the typing goes on in
    // the same field.
    click_beside("[role=dialog][aria-modal=true]");
    must({"xdotool", "type", "--delay", "40", "--", " more"});
    ASSERT_TRUE(wait_page(s, "document.querySelector('[data-probe]')?.value === 'typed here more'"))
        << page_value(s,
                      "[document.querySelector('[data-probe]')?.value ?? 'the dialog closed', "
                      "document.activeElement.outerHTML.slice(0, 200)]")
               .dump();

    // Tab, many times round, and Shift+Tab: the focus never leaves the dialog.
    for (int i = 0; i < 25; ++i) {
        must({"xdotool", "key", i % 5 == 4 ? "shift+Tab" : "Tab"});
        ASSERT_EQ(
            page_value(s, "document.querySelector('[role=dialog][aria-modal=true]').contains(document.activeElement)"),
            true)
            << "after " << i + 1 << " presses";
    }
    // Escape closes it.
    must({"xdotool", "key", "Escape"});
    ASSERT_TRUE(wait_page(s, "!document.querySelector('[role=dialog][aria-modal=true]')"));

    // The palette too keeps a query typed into it when the click lands beside it.
    must({"xdotool", "key", "ctrl+k"});
    ASSERT_TRUE(wait_page(s, "document.activeElement && document.activeElement.getAttribute('role') === 'combobox'"));
    must({"xdotool", "type", "--delay", "40", "--", "merge"});
    click_beside("[role=dialog][aria-label=\"Command palette\"]");
    must({"xdotool", "type", "--delay", "40", "--", " all"});
    ASSERT_TRUE(wait_page(s, "document.activeElement && document.activeElement.value === 'merge all'"))
        << page_value(s, "document.activeElement.outerHTML.slice(0, 200)").dump();
    must({"xdotool", "key", "Escape"});
    ASSERT_TRUE(wait_page(s, "!document.querySelector('[aria-label=\"Command palette\"]')"));
}

}  // namespace
}  // namespace vorn::test
