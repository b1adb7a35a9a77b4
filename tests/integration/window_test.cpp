// Drives the real desktop window through WebKitWebDriver: the page talks to the core over
// the window bridge, close requests are held back for the page, and the window renders.
// Needs a display (the test run wraps the tests in a virtual one); skipped without.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/emitter.hpp"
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
        http::async_write(stream, req, [&](beast::error_code ec, std::size_t) {
            if (ec) return;
            http::async_read(stream, buf, res, [&](beast::error_code ec, std::size_t) { answered = !ec; });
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
           "const pick = " + pick + ";"
           "window.__vornBridge = { receive: (m) => { const v = pick(m); if (v) done(v); } };"
           "for (const m of " + messages + ") window.webkit.messageHandlers.vorn.postMessage(JSON.stringify(m));";
}

// WebKitWebDriver with its own process group, so the window it starts ends with it.
class WindowSession {
public:
    WindowSession()
        : home_var_("HOME", home_.path().string()),
          data_var_("XDG_DATA_HOME", (home_.path() / "data").string()),
          config_var_("XDG_CONFIG_HOME", (home_.path() / "config").string()),
          cache_var_("XDG_CACHE_HOME", (home_.path() / "cache").string()),
          automation_var_("VORN_AUTOMATION", "1"),
          port_(free_port()) {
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
        Json caps = {{"capabilities",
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
            Reply r = command(http::verb::post, "/execute/sync",
                              Json{{"script", "return location.href + ' ' + document.readyState;"}, {"args", Json::array()}});
            if (r.status == 200 && r.body.is_object() && r.body["value"] == want) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ADD_FAILURE() << "the page did not load";
    }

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
    bool open = true;
    for (int i = 0; i < 100 && open; ++i) {
        open = s.window_open();
        if (open) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(open);
}

}  // namespace
}  // namespace vorn::test
