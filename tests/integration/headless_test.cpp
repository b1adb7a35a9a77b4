// Drives the real binary in headless mode over HTTP and the WebSocket bridge.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <thread>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <variant>

#include "base/emitter.hpp"
#include "host/csp.hpp"
#include "support/fixtures.hpp"

// Starts the built program as a child process and checks it purely from outside: HTTP answers,
// bridge messages, exit status, standard error and the files it writes. Headless takes the port
// and token from the first output line, and http_get and BridgeClient then connect with them.
// BridgeClient reads synchronously and keeps messages it passes over, so events that arrive before
// an awaited answer are not lost. Most tests end the program themselves to check its exit status;
// the destructor kills one that is still running.
extern char** environ;

namespace vorn::test {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The vorn binary in headless mode with its own HOME; stopped with SIGTERM at the end.
class Headless {
public:
    // `nofile`: the program's soft and hard limit on open files, set before it starts.
    explicit Headless(std::map<std::string, std::string> extra_env = {}, std::optional<rlim_t> nofile = std::nullopt) {
        fs::create_directories(tmp_ / "home");
        // A map, so that later assignments replace inherited values; a plain copy of the
        // environment could end up with the same name twice.
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string kv = *e;
            const auto eq = kv.find('=');
            if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        // A token inherited from the caller's environment would replace the generated one that
        // some tests examine.
        env.erase("VORN_BRIDGE_TOKEN");
        env["HOME"] = (tmp_ / "home").string();
        env["XDG_DATA_HOME"] = (tmp_ / "data").string();
        env["XDG_CONFIG_HOME"] = (tmp_ / "config").string();
        env["XDG_CACHE_HOME"] = (tmp_ / "cache").string();
        // Applied last, so a test can override the folders set above, for instance to start a
        // second program on the first one's data.
        for (auto& [k, v] : extra_env) env[k] = v;
        std::vector<std::string> env_text;
        for (auto& [k, v] : env) env_text.push_back(k + "=" + v);
        // envp points into the strings of env_text, which must not grow or go away before the
        // program has been started. argv below depends on argv_text in the same way.
        std::vector<char*> envp;
        for (auto& s : env_text) envp.push_back(s.data());
        envp.push_back(nullptr);

        int out[2];
        // Close-on-exec keeps both original ends out of the program; it gets just the copy made as
        // descriptor 1. The reader can then see the end of output when the program has gone.
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        const std::string err_path = (tmp_ / "stderr.log").string();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string bin = VORN_BINARY;
        // Port 0 lets the system pick a free port, so programs can run side by side; the real
        // number is read from the URL line.
        std::vector<std::string> argv_text = {bin, "--headless", "--port", "0"};
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = 0;
        if (nofile) {
            // posix_spawn cannot set a limit; the child does only async-signal-safe calls.
            const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            // Soft and hard limit are set alike, so that an ordinary process cannot raise its soft
            // limit again after the start.
            const rlimit lim{*nofile, *nofile};
            pid_ = fork();
            if (pid_ == 0) {
                const int null_fd = ::open("/dev/null", O_RDONLY);
                // dup2 clears close-on-exec on the copy, so descriptors 0, 1 and 2 survive execve
                // while the originals from the parent close. The limit comes last, after the
                // descriptors are in place.
                if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err_fd, 2) < 0 ||
                    ::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
                    // _exit skips the exit handlers and buffered output that the child inherited
                    // from the test process and must not run or write a second time.
                    _exit(127);
                }
                ::execve(bin.c_str(), argv.data(), envp.data());
                // Reached just when execve fails. The parent sees this as output that ends before
                // the URL line, not as a fork error.
                _exit(127);
            }
            rc = pid_ < 0 ? errno : 0;
            if (err_fd >= 0) ::close(err_fd);
        } else {
            rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
        }
        posix_spawn_file_actions_destroy(&fa);
        // The parent's copy of the write end must go, or reading would never meet the end of
        // output after the program has ended.
        close(out[1]);
        out_fd_ = out[0];
        if (rc != 0) throw std::runtime_error(std::string("spawn vorn: ") + std::strerror(rc));
        // A constructor that throws gets no destructor call, so the started program has to be
        // killed, reaped and its pipe closed here.
        try {
            read_url_line();
        } catch (...) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            close(out_fd_);
            throw;
        }
    }

    ~Headless() {
        // terminate() and wait_exit() set pid_ to -1 once the child is reaped. The test for a
        // positive value matters: kill with -1 would signal every process the user may signal, and
        // a reaped pid can already belong to another one.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_fd_ >= 0) close(out_fd_);
    }

    Headless(const Headless&) = delete;
    Headless& operator=(const Headless&) = delete;

    // SIGTERM, then wait; the exit status as a shell reports it.
    int terminate() {
        // Waits without a limit: a program that ignores SIGTERM would hang the test here rather
        // than be killed.
        kill(pid_, SIGTERM);
        int status = 0;
        const pid_t reaped = waitpid(pid_, &status, 0);
        EXPECT_EQ(reaped, pid_);
        pid_ = -1;
        // A normal end gives the program's own code, an end by signal 128 plus its number: SIGKILL
        // is 9, so a killed program reads as 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Waits for the program to end by itself; the exit status as a shell reports it.
    int wait_exit() {
        int status = 0;
        const pid_t reaped = waitpid(pid_, &status, 0);
        EXPECT_EQ(reaped, pid_);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Everything written to stdout after the URL line, up to the end (after terminate()).
    std::string rest_of_stdout() {
        // Starts with what read_url_line() had already taken beyond the first line. The loop ends
        // when the last holder of the write end is gone, so a running program would block it.
        std::string out = pending_;
        char buf[4096];
        for (;;) {
            const ssize_t n = read(out_fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

    std::string stderr_text() const { return read_file(tmp_ / "stderr.log"); }
    const std::string& url_line() const { return url_line_; }
    std::uint16_t port() const { return port_; }
    const std::string& token() const { return token_; }
    // The program's own folder, where its files are looked for. data_home() is the level above,
    // the value to hand to another program as XDG_DATA_HOME.
    fs::path data_dir() const { return tmp_ / "data" / "vorn"; }
    fs::path data_home() const { return tmp_ / "data"; }
    pid_t pid() const { return pid_; }

private:
    void read_url_line() {
        std::string got;
        char buf[512];
        // One read may bring part of the line or more than the line, so the pieces are gathered
        // until a newline appears and the surplus goes to pending_.
        while (got.find('\n') == std::string::npos) {
            pollfd p{out_fd_, POLLIN, 0};
            // A guard against a server that never starts, not a speed check.
            const int r = poll(&p, 1, 60000);
            if (r < 0 && errno == EINTR) continue;
            // Zero means that 60 seconds went by without output. The program's standard error goes
            // into the exception, which is also how a test reads why a start was refused.
            if (r <= 0) throw std::runtime_error("no URL line from vorn; stderr:\n" + stderr_text());
            const ssize_t n = read(out_fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error("vorn ended before its URL line; stderr:\n" + stderr_text());
            got.append(buf, static_cast<std::size_t>(n));
        }
        const auto nl = got.find('\n');
        url_line_ = got.substr(0, nl);
        pending_ = got.substr(nl + 1);
        // What follows the prefix is split at "/?token=": "8123/?token=ab" gives port 8123 and
        // token "ab".
        constexpr std::string_view kPrefix = "VORN_HEADLESS_URL=http://127.0.0.1:";
        if (!url_line_.starts_with(kPrefix)) throw std::runtime_error("unexpected first line: " + url_line_);
        const std::string rest = url_line_.substr(kPrefix.size());
        const auto slash = rest.find("/?token=");
        if (slash == std::string::npos) throw std::runtime_error("no token in: " + url_line_);
        port_ = static_cast<std::uint16_t>(std::stoul(rest.substr(0, slash)));
        token_ = rest.substr(slash + std::strlen("/?token="));
    }

    TempDir tmp_;
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string url_line_, pending_, token_;
    std::uint16_t port_ = 0;
};

http::response<http::string_body> http_get(std::uint16_t port, const std::string& target,
                                           const std::map<std::string, std::string>& headers = {},
                                           http::verb method = http::verb::get) {
    // A new connection for each request, so no cookie or state carries over unless the caller
    // passes it as a header.
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    http::request<http::empty_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    // Set after the default Host, so a Host given by the caller replaces it.
    for (const auto& [k, v] : headers) req.set(k, v);
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // An answer to HEAD states the length of a body that it does not send; without skip the parser
    // would wait for those bytes.
    if (method == http::verb::head) parser.skip(true);
    http::read(stream, buffer, parser);
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    return parser.release();
}

// A bridge client: sends invokes, reads messages.
class BridgeClient {
public:
    // Connects to target (e.g. "/__bridge?token=…"); on refusal returns the HTTP status.
    static std::variant<std::unique_ptr<BridgeClient>, unsigned> open(
        std::uint16_t port, const std::string& target, const std::map<std::string, std::string>& headers = {}) {
        auto c = std::unique_ptr<BridgeClient>(new BridgeClient());
        c->ws_.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        // The headers are captured by value because the stream keeps this function. They can
        // replace the Host that the handshake sets, which the case with a foreign host relies on.
        c->ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
            for (const auto& [k, v] : headers) req.set(k, v);
        }));
        websocket::response_type res;
        beast::error_code ec;
        c->ws_.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
        if (ec) return res.result_int();
        // 512 MiB. The library's default of 16 MiB would reject the answers of more than 24 MiB
        // that one test asks for.
        c->ws_.read_message_max(512u << 20);
        return c;
    }

    void send_text(const std::string& text) {
        ws_.text(true);
        ws_.write(asio::buffer(text));
    }

    std::uint64_t invoke(const std::string& cmd, const Json& args) {
        // Ids count up from 1 on each client. The call returns without reading, so several can be
        // in flight; pass the id to result() to collect the answer.
        const std::uint64_t id = next_id_++;
        Json msg = {{"kind", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", args}};
        send_text(msg.dump());
        return id;
    }

    // One message; a batch frame is unpacked and its messages come one by one, in order.
    Json read() {
        // A loop, because an empty batch yields no message and the next frame must then be read.
        // frames_ counts frames, not messages, which is how a test can tell that messages were
        // batched.
        while (unpacked_.empty()) {
            beast::flat_buffer buffer;
            ws_.read(buffer);
            ++frames_;
            Json frame = Json::parse(beast::buffers_to_string(buffer.data()));
            if (frame["kind"] == "batch") {
                for (auto& m : frame["messages"]) unpacked_.push_back(std::move(m));
            } else {
                unpacked_.push_back(std::move(frame));
            }
        }
        Json m = std::move(unpacked_.front());
        unpacked_.pop_front();
        return m;
    }

    std::size_t frames_read() const { return frames_; }

    // The next message, those kept by result() first.
    Json next() {
        // Stashed messages were read earlier than anything still unpacked or on the wire, so
        // handing them out first keeps the order of arrival. read() bypasses them.
        if (stash_.empty()) return read();
        Json m = std::move(stash_.front());
        stash_.erase(stash_.begin());
        return m;
    }

    // The result for id; other messages read meanwhile are kept.
    Json result(std::uint64_t id) {
        // The answer may have been read already while another id was awaited. It is copied out
        // before the erase, which makes the iterator invalid.
        for (auto it = stash_.begin(); it != stash_.end(); ++it) {
            if ((*it)["kind"] == "result" && (*it)["id"] == id) {
                Json r = *it;
                stash_.erase(it);
                return r;
            }
        }
        // Waits without a time limit. Whatever is not the wanted answer goes to the stash,
        // including answers to other ids, so results can be collected in an order of the caller's
        // choosing.
        for (;;) {
            Json m = read();
            if (m["kind"] == "result" && m["id"] == id) return m;
            stash_.push_back(std::move(m));
        }
    }

    Json call(const std::string& cmd, const Json& args) { return result(invoke(cmd, args)); }

    void close() {
        beast::error_code ignored;
        ws_.close(websocket::close_code::normal, ignored);
    }

private:
    BridgeClient() : ws_(io_) {}
    // Declared before ws_, which is built on it; swapping the two would construct the stream from
    // a context that does not exist yet.
    asio::io_context io_;
    websocket::stream<beast::tcp_stream> ws_;
    std::uint64_t next_id_ = 1;
    // Messages already read and passed over by result(). unpacked_ holds the rest of a batch that
    // nobody has looked at yet.
    std::vector<Json> stash_;
    std::deque<Json> unpacked_;
    std::size_t frames_ = 0;
};

std::unique_ptr<BridgeClient> connect_bridge(const Headless& vorn) {
    auto r = BridgeClient::open(vorn.port(), "/__bridge?token=" + vorn.token());
    if (auto* status = std::get_if<unsigned>(&r))
        throw std::runtime_error("bridge refused: " + std::to_string(*status));
    return std::move(std::get<0>(r));
}

// The served policy admits the page's script by hash when the interface is built in.
std::string without_script_hashes(std::string policy) {
    // In "script-src 'self' 'sha256-Qx='" the match is at 17. The search for the closing quote
    // starts at 19, past the opening one, and finds 29, so 13 characters go and "script-src
    // 'self'" is left. The leading space is part of the match, so no double space remains.
    for (auto at = policy.find(" 'sha256-"); at != std::string::npos; at = policy.find(" 'sha256-")) {
        policy.erase(at, policy.find('\'', at + 2) + 1 - at);
    }
    return policy;
}

// The whole message as the page receives it. Comparing complete objects also catches a surplus
// field, which a look at "error" alone would miss.
Json error_result(std::uint64_t id, const std::string& text) {
    return Json{{"kind", "result"}, {"id", id}, {"ok", false}, {"error", text}};
}
Json ok_result(std::uint64_t id, const Json& value) {
    return Json{{"kind", "result"}, {"id", id}, {"ok", true}, {"value", value}};
}

TEST(Headless, PrintsOneUrlLineAndEndsWithZeroOnSigterm) {
    Headless vorn;
    // A generated token is 32 lowercase hexadecimal digits.
    EXPECT_EQ(vorn.token().size(), 32u);
    EXPECT_EQ(vorn.token().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(vorn.port(), 0);
    EXPECT_EQ(vorn.url_line(),
              "VORN_HEADLESS_URL=http://127.0.0.1:" + std::to_string(vorn.port()) + "/?token=" + vorn.token());
    // A bridge is open when SIGTERM arrives but has not announced itself as ready; it must not
    // keep the program from ending with zero.
    auto client = connect_bridge(vorn);
    EXPECT_EQ(vorn.terminate(), 0) << vorn.stderr_text();
    EXPECT_EQ(vorn.rest_of_stdout(), "") << "stdout carries the URL line only";
}

TEST(Headless, TokenComesFromTheEnvironmentWhenSet) {
    Headless vorn(std::map<std::string, std::string>{{"VORN_BRIDGE_TOKEN", "fixed-Token_1.2~3"}});
    // Upper case, dot, underscore and tilde all come back unchanged: a given token is used as it
    // stands and need not look like a generated one.
    EXPECT_EQ(vorn.token(), "fixed-Token_1.2~3");
    auto client = connect_bridge(vorn);
    EXPECT_EQ(client->call("nope", Json::object())["error"], "Command nope not found");
    EXPECT_EQ(vorn.terminate(), 0);
}

TEST(Headless, PreferencesRoundTripThroughTheDispatcher) {
    Headless vorn;
    auto client = connect_bridge(vorn);

    Json first = client->call("get_preferences", Json::object());
    ASSERT_EQ(first["ok"], true) << first.dump();
    ASSERT_TRUE(first["value"].is_object());
    EXPECT_EQ(first["value"]["theme"], "dark");

    // Starts from the full set that was read, so the save changes two values and leaves the others
    // as they were.
    Json prefs = first["value"];
    prefs["theme"] = "light";
    prefs["fontSize"] = 15;
    Json saved = client->call("save_preferences", Json{{"preferences", prefs}});
    // call() hides the id it used, so it is taken from the answer; a saved command answers null as
    // its value.
    EXPECT_EQ(saved, ok_result(saved["id"].get<std::uint64_t>(), nullptr));
    EXPECT_TRUE(fs::exists(vorn.data_dir() / "preferences.json")) << "written under the temporary XDG_DATA_HOME";

    Json again = client->call("get_preferences", Json::object());
    ASSERT_EQ(again["ok"], true);
    EXPECT_EQ(again["value"]["theme"], "light");
    EXPECT_EQ(again["value"]["fontSize"], 15);
    EXPECT_EQ(vorn.terminate(), 0);
}

TEST(Headless, ErrorsReachThePageAsTexts) {
    Headless vorn;
    auto client = connect_bridge(vorn);
    struct Case {
        std::string cmd;
        Json args;
        std::string error;
    };
    // Names are case-sensitive, an absent argument and one of the wrong type have different texts,
    // and a plugin command is refused by the access list rather than as unknown.
    const std::vector<Case> cases = {
        {"nope", Json::object(), "Command nope not found"},
        {"Get_preferences", Json::object(), "Command Get_preferences not found"},
        {"save_preferences", Json::object(), "command save_preferences missing required key preferences"},
        {"validate_extra_args", Json{{"input", 5}},
         "invalid args `input` for command `validate_extra_args`: invalid type: integer `5`, expected a string"},
        {"plugin:window|minimize", Json::object(), "Command plugin:window|minimize not allowed by ACL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        const std::uint64_t id = client->invoke(c.cmd, c.args);
        EXPECT_EQ(client->result(id), error_result(id, c.error));
    }
    EXPECT_EQ(vorn.terminate(), 0);
}

TEST(Headless, InlineCommandAnswersItsValue) {
    Headless vorn;
    auto client = connect_bridge(vorn);
    Json r = client->call("validate_extra_args", Json{{"input", "--model \"unclosed"}});
    EXPECT_EQ(r["ok"], true) << r.dump();
    // The text describing the unclosed quote is the command's value and not an error: ok stays
    // true, and null as the value means that the input is fine.
    EXPECT_EQ(r["value"],
              "Couldn\u2019t parse args: unclosed quote or trailing backslash. Check that every quote is balanced and "
              "that backslashes don\u2019t escape end-of-input.");
    Json fine = client->call("validate_extra_args", Json{{"input", "--flag 'a b' # note"}});
    EXPECT_EQ(fine["value"], nullptr);
    EXPECT_EQ(vorn.terminate(), 0);
}

TEST(Headless, CallsInFlightTogetherAreEachAnsweredOnceWithTheirOwnId) {
    Headless vorn;
    auto client = connect_bridge(vorn);
    std::map<std::uint64_t, std::string> kinds;
    // Ten calls of each of three kinds, all sent before the first answer is read.
    for (int i = 0; i < 30; ++i) {
        switch (i % 3) {
            case 0: kinds[client->invoke("get_preferences", Json::object())] = "prefs"; break;
            case 1: kinds[client->invoke("validate_extra_args", Json{{"input", "'x"}})] = "args"; break;
            default: kinds[client->invoke("nope", Json::object())] = "nope"; break;
        }
    }
    std::set<std::uint64_t> seen;
    for (std::size_t n = 0; n < kinds.size(); ++n) {
        // read() takes answers in whatever order they come, which is allowed here. What counts is
        // that each id belongs to a call made, gets the answer fit for its kind and is not seen
        // twice.
        Json m = client->read();
        ASSERT_EQ(m["kind"], "result");
        const auto id = m["id"].get<std::uint64_t>();
        ASSERT_TRUE(kinds.contains(id)) << m.dump();
        EXPECT_TRUE(seen.insert(id).second) << "id " << id << " answered twice";
        const std::string& kind = kinds[id];
        if (kind == "prefs") {
            EXPECT_EQ(m["value"]["theme"], "dark");
        } else if (kind == "args") {
            EXPECT_TRUE(m["value"].get<std::string>().starts_with("Couldn\u2019t parse args")) << m.dump();
        } else {
            EXPECT_EQ(m, error_result(id, "Command nope not found"));
        }
    }
    EXPECT_EQ(seen.size(), kinds.size());
    EXPECT_EQ(vorn.terminate(), 0);
}

TEST(Headless, MalformedMessagesDoNotHurtTheConnection) {
    Headless vorn;
    auto client = connect_bridge(vorn);
    // The first three carry no usable id: no JSON, no id, a negative id. The fourth has one but
    // wrong arguments and gets an error.
    client->send_text("not json at all");
    client->send_text(R"({"kind":"invoke","cmd":"get_preferences"})");
    client->send_text(R"({"kind":"invoke","id":-1,"cmd":"get_preferences"})");
    client->send_text(R"({"kind":"invoke","id":41,"cmd":"get_preferences","args":[]})");
    client->send_text(R"({"kind":"ready"})");
    // read() returns the very first message, so this also shows that nothing was sent in reply to
    // the frames without a usable id.
    EXPECT_EQ(client->read(), error_result(41, "Invalid bridge message: args must be an object"));
    Json ok = client->call("get_preferences", Json::object());
    EXPECT_EQ(ok["ok"], true);
    EXPECT_EQ(vorn.terminate(), 0);
}

TEST(Headless, BridgeRefusesMissingOrWrongTokensAndForeignOrigins) {
    Headless vorn;
    const std::string port = std::to_string(vorn.port());
    const std::string good = "/__bridge?token=" + vorn.token();
    std::string wrong = vorn.token();
    // Changes one character and keeps the length, so the token is certainly wrong and nearly
    // right.
    wrong.back() = wrong.back() == '0' ? '1' : '0';

    struct Case {
        std::string name;
        std::string target;
        std::map<std::string, std::string> headers;
        unsigned status;  // 0: accepted
    };
    // 401 when no token is offered at all, 403 when it is wrong or when Host or Origin is foreign.
    // A good token does not make up for a foreign origin, and the origin has to match in scheme
    // and port as well as in host. A client that sends no Origin is accepted.
    const std::vector<Case> cases = {
        {"no token", "/__bridge", {}, 401},
        {"wrong token", "/__bridge?token=" + wrong, {}, 403},
        {"wrong cookie", "/__bridge", {{"Cookie", "vorn_token_" + port + "=" + wrong}}, 403},
        {"foreign origin", good, {{"Origin", "http://evil.example"}}, 403},
        {"other port", good, {{"Origin", "http://127.0.0.1:1"}}, 403},
        {"https origin", good, {{"Origin", "https://127.0.0.1:" + port}}, 403},
        {"own origin", good, {{"Origin", "http://127.0.0.1:" + port}}, 0},
        {"localhost origin", good, {{"Origin", "http://localhost:" + port}}, 0},
        {"no origin", good, {}, 0},
        {"cookie alone", "/__bridge", {{"Cookie", "vorn_token_" + port + "=" + vorn.token()}}, 0},
        {"rebound host", good, {{"Host", "evil.example:" + port}}, 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = BridgeClient::open(vorn.port(), c.target, c.headers);
        if (c.status == 0) {
            ASSERT_EQ(r.index(), 0u) << "refused with " << std::get<1>(r);
            auto& client = std::get<0>(r);
            // Even an unknown command gets a reply, so this shows that the accepted bridge really
            // works beyond the handshake.
            EXPECT_EQ(client->call("nope", Json::object())["error"], "Command nope not found");
            client->close();
        } else {
            ASSERT_EQ(r.index(), 1u) << "accepted";
            EXPECT_EQ(std::get<1>(r), c.status);
        }
    }
    EXPECT_EQ(vorn.terminate(), 0);
}

TEST(Headless, PageWithTokenSetsTheCookieThatThenSufficesAlone) {
    Headless vorn;
    auto page = http_get(vorn.port(), "/?token=" + vorn.token());
    ASSERT_EQ(page.result_int(), 200u);
    EXPECT_EQ(page[http::field::content_type], "text/html");
    EXPECT_EQ(without_script_hashes(std::string(page["Content-Security-Policy"])), kContentSecurityPolicy);
    EXPECT_NE(page.body().find("<title>Vorn</title>"), std::string::npos);

    const std::string cookie(page[http::field::set_cookie]);
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
    // What a browser would send back: name and value without the attributes. The port is part of
    // the name because browsers do not keep cookies apart by port, so two servers on one address
    // would overwrite each other's.
    const std::string pair = cookie.substr(0, cookie.find(';'));
    EXPECT_EQ(pair, "vorn_token_" + std::to_string(vorn.port()) + "=" + vorn.token());

    auto again = http_get(vorn.port(), "/index.html", {{"Cookie", pair}});
    EXPECT_EQ(again.result_int(), 200u);
    EXPECT_EQ(again.body(), page.body());
    EXPECT_EQ(again.count(http::field::set_cookie), 0u) << "the cookie is set from the token URL only";

    // Paths that are not assets answer the page, as a single-page interface needs.
    auto deep = http_get(vorn.port(), "/settings", {{"Cookie", pair}});
    EXPECT_EQ(deep.result_int(), 200u);
    EXPECT_EQ(deep.body(), page.body());

    auto head = http_get(vorn.port(), "/", {{"Cookie", pair}}, http::verb::head);
    EXPECT_EQ(head.result_int(), 200u);
    // HEAD must announce the length that GET would deliver, although no body comes with it.
    EXPECT_EQ(head[http::field::content_length], std::to_string(page.body().size()));

    auto bridge = BridgeClient::open(vorn.port(), "/__bridge", {{"Cookie", pair}});
    ASSERT_EQ(bridge.index(), 0u);
    EXPECT_EQ(vorn.terminate(), 0);
}

TEST(Headless, PageRefusesRequestsWithoutTheToken) {
    Headless vorn;
    std::string wrong = vorn.token();
    wrong.front() = wrong.front() == 'a' ? 'b' : 'a';
    const std::string port = std::to_string(vorn.port());
    struct Case {
        std::string target;
        std::map<std::string, std::string> headers;
        unsigned status;
    };
    // An empty token counts as a wrong one and gives 403, while none at all gives 401. A token
    // short of its first character fails too, as does the right token under a foreign Host.
    const std::vector<Case> cases = {
        {"/", {}, 401},
        {"/index.html", {}, 401},
        {"/__bridge", {}, 401},
        {"/?token=", {}, 403},
        {"/?token=" + wrong, {}, 403},
        {"/?token=" + vorn.token().substr(1), {}, 403},
        {"/", {{"Cookie", "vorn_token_" + port + "=" + wrong}}, 403},
        {"/?token=" + vorn.token(), {{"Host", "attacker.example:" + port}}, 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto res = http_get(vorn.port(), c.target, c.headers);
        EXPECT_EQ(res.result_int(), c.status);
        // A refusal must neither set the cookie nor give away any of the page.
        EXPECT_EQ(res.count(http::field::set_cookie), 0u);
        EXPECT_EQ(res.body().find("<title>"), std::string::npos);
    }
    EXPECT_EQ(vorn.terminate(), 0);
}

// A login shell running the given script; by default it reports its pid and then waits
// for input.
class FakeLoginShell {
public:
    // Prints its pid, since $$ is the shell's own, and then reads lines until its input ends, so
    // it stays alive as long as its terminal does. The interpreter line is added in front, so
    // callers pass the body alone.
    explicit FakeLoginShell(const std::string& script = "echo \"shell-pid:$$\"\nwhile read -r line; do :; done\n") {
        write_file(path(), "#!/bin/sh\n" + script);
        ::chmod(path().c_str(), 0755);
    }
    fs::path path() const { return dir_.path() / "login-shell"; }

private:
    TempDir dir_;
};

bool pid_gone_soon(pid_t pid) {
    // Up to 1000 tries 20 ms apart, about 20 seconds: a process may need a moment to go after its
    // parent has ended.
    for (int i = 0; i < 1000 && process_alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !process_alive(pid);
}

// Starts a shell over the bridge and reads its pid from its "shell-output".
pid_t start_shell(BridgeClient& client) {
    Json started = client.call("spawn_shell", Json::object());
    EXPECT_EQ(started["ok"], true) << started.dump();
    const std::string id = started["value"]["shell_id"];
    std::string seen;
    for (;;) {
        // The shell may print before the answer to spawn_shell arrives: kept messages come first.
        Json m = client.next();
        if (m["kind"] != "event" || m["event"] != "shell-output" || m["payload"]["agent_id"] != id) continue;
        // The pid can be split over two events, so the pieces are joined and the number counts
        // only once a non-digit follows. In "shell-pid:4217\r\n" the digits start at 10 and end at
        // 14, which gives 4217; "shell-pid:42" alone is not accepted yet.
        seen += m["payload"]["data"].get<std::string>();
        const auto at = seen.find("shell-pid:");
        const auto end = at == std::string::npos ? at : seen.find_first_not_of("0123456789", at + 10);
        if (end != std::string::npos) return static_cast<pid_t>(std::stol(seen.substr(at + 10, end - at - 10)));
    }
}

TEST(Headless, ExitAppEndsTheShellsAndThenTheProgramWithZero) {
    FakeLoginShell shell;
    Headless vorn(std::map<std::string, std::string>{{"SHELL", shell.path().string()}});
    auto client = connect_bridge(vorn);
    // Tells the server that the page is listening.
    client->send_text(R"({"kind":"ready"})");
    const pid_t pid = start_shell(*client);
    // Makes sure that there is a live shell first, or its absence at the end would prove nothing.
    ASSERT_TRUE(process_alive(pid));
    // The server may be gone before the answer is sent: the exit itself is the answer.
    client->invoke("exit_app", Json::object());
    EXPECT_EQ(vorn.wait_exit(), 0) << vorn.stderr_text();
    EXPECT_TRUE(pid_gone_soon(pid));
}

TEST(Headless, ShellsEndWhenTheServerIsStopped) {
    FakeLoginShell shell;
    Headless vorn(std::map<std::string, std::string>{{"SHELL", shell.path().string()}});
    auto client = connect_bridge(vorn);
    client->send_text(R"({"kind":"ready"})");
    const pid_t pid = start_shell(*client);
    // The client never answers the request to close, and the program must still end with zero and
    // take the shell with it.
    EXPECT_EQ(vorn.terminate(), 0) << vorn.stderr_text();
    EXPECT_TRUE(pid_gone_soon(pid));
}

// A saved agent that is not running, with the terminal output the page keeps for it.
Json saved_agent(const std::string& id, const std::string& output) {
    return Json{{"info",
                 {{"id", id},
                  {"name", "n"},
                  {"state", {{"type", "Idle"}}},
                  {"agent_type", "ClaudeCode"},
                  {"started_at", "2025-01-02T12:00:01Z"},
                  {"files_changed", 0u}}},
                {"terminal_buffer", Json::array({output})}};
}

// Signals whose default action would end the program on the spot, with the names the page
// is told: each one ends it as Quit does.
const std::vector<std::pair<int, std::string>> kEndingSignals = {
    {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"},
    {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"}, {SIGALRM, "SIGALRM"}, {SIGRTMIN + 2, "SIGRTMIN+2"},
};

// A signal ends the program the way Quit does: the ready page is told (and asks nobody), saves
// the session and exits; a restart on the same data folder finds the last output.
TEST(Headless, EachEndingSignalLetsThePageSaveAndARestartFindsTheLastOutput) {
    for (const auto& [sig, name] : kEndingSignals) {
        SCOPED_TRACE(name);
        Headless vorn;
        auto client = connect_bridge(vorn);
        client->send_text(R"({"kind":"ready"})");
        // Messages of one connection are handled in order, so this answer shows that "ready" has
        // been taken in before the signal is sent.
        ASSERT_EQ(client->call("get_agents", Json::object())["ok"], true);
        ASSERT_EQ(::kill(vorn.pid(), sig), 0);
        Json m;
        // Other messages may come before it and are passed over.
        do m = client->next();
        while (!(m["kind"] == "event" && m["event"] == "confirm-close"));
        EXPECT_EQ(m["payload"], (Json{{"signal", name}}));
        const std::string output = std::string("last words before ") + name;
        // The output names the signal, so what the restart finds belongs to this round.
        Json saved = client->call("persist_session", Json{{"extraAgents", Json::array({saved_agent("a1", output)})}});
        ASSERT_EQ(saved["ok"], true) << saved.dump();
        client->invoke("exit_app", Json::object());
        EXPECT_EQ(vorn.wait_exit(), 0) << vorn.stderr_text();

        // The first object is still in scope, so its temporary folder exists for the second
        // program to read.
        Headless again(std::map<std::string, std::string>{{"XDG_DATA_HOME", vorn.data_home().string()}});
        auto page = connect_bridge(again);
        Json back = page->call("restore_session", Json::object());
        ASSERT_EQ(back["ok"], true) << back.dump();
        ASSERT_EQ(back["value"]["agents"].size(), 1u);
        EXPECT_EQ(back["value"]["agents"][0]["terminal_buffer"], Json::array({output}));
        EXPECT_EQ(again.terminate(), 0);
    }
}

// With no page to ask, each of them ends the program at once and cleanly.
TEST(Headless, WithoutAPageEachEndingSignalEndsTheProgramWithZero) {
    for (const auto& [sig, name] : kEndingSignals) {
        SCOPED_TRACE(name);
        Headless vorn;
        // The constructor has read the URL line, so the program is up, and no bridge was ever
        // opened.
        ASSERT_EQ(::kill(vorn.pid(), sig), 0);
        EXPECT_EQ(vorn.wait_exit(), 0) << vorn.stderr_text();
    }
}

// Two programs on one data folder would each save their own session over the other's: the
// second is refused, naming the first, and the first runs on untouched.
TEST(Headless, ASecondProgramOnTheSameDataFolderIsRefusedNamingTheFirst) {
    Headless first;
    auto client = connect_bridge(first);
    std::string refusal;
    try {
        // The refused program ends before it prints a URL line, so the constructor throws with the
        // text from standard error, which is what the checks below read.
        Headless second(std::map<std::string, std::string>{{"XDG_DATA_HOME", first.data_home().string()}});
        ADD_FAILURE() << "a second program started on " << first.data_dir();
    } catch (const std::runtime_error& e) {
        refusal = e.what();
    }
    EXPECT_NE(refusal.find("another Vorn (process " + std::to_string(first.pid()) + ") is using the data folder " +
                           first.data_dir().string()),
              std::string::npos)
        << refusal;
    // The first program must have lost neither its bridge nor its ability to answer through the
    // second one's attempt.
    EXPECT_EQ(client->call("get_agents", Json::object())["ok"], true);
    EXPECT_EQ(first.terminate(), 0);
    // Once it has ended, the folder is free again.
    Headless later(std::map<std::string, std::string>{{"XDG_DATA_HOME", first.data_home().string()}});
    EXPECT_EQ(later.terminate(), 0);
}

// The repository's setup hook, a commit-message generation and a title inference, each
// still running (they sleep, then write a "late-" file), with every process they started.
struct SlowWork {
    TempDir tmp;
    fs::path records = tmp / "records";
    fs::path repo;
    std::map<std::string, std::string> env() const {
        return {{"PATH", std::string(VORN_FAKES_DIR) + "/slow-oneshot:" + std::getenv("PATH")},
                {"FAKE_SLOW_DIR", records.string()}};
    }
    SlowWork() {
        fs::create_directories(records);
        repo = make_repo(tmp / "repo");
    }

    // The pids recorded by the hook and the one-shot runs: each process and the child it started.
    std::vector<pid_t> pids() const {
        std::vector<pid_t> out;
        // The hook writes "hook.tmp" and renames it, so a file called "hook" is complete when it
        // appears; the exact name leaves the temporary one out.
        for (const auto& e : fs::directory_iterator(records)) {
            const std::string name = e.path().filename().string();
            if (name != "hook" && !name.starts_with("oneshot-")) continue;
            std::istringstream in(read_file(e.path()));
            pid_t p = 0;
            while (in >> p) out.push_back(p);
        }
        return out;
    }
    bool late_files() const {
        for (const auto& e : fs::directory_iterator(records))
            if (e.path().filename().string().starts_with("late-")) return true;
        return false;
    }

    // Starts the three through the bridge and waits until all of them run.
    void start(BridgeClient& client) {
        // Agent A starts before the hook script exists, so nothing holds it up. The file written
        // into its worktree gives the commit message something to describe.
        Json a = client.call(
            "spawn_agent",
            Json{{"workspace", repo.string()}, {"agentType", "claude"}, {"instruction", "work"}, {"name", "A"}});
        ASSERT_EQ(a["ok"], true) << a.dump();
        const std::string id = a["value"]["id"];
        write_file(fs::path(a["value"]["worktree_path"].get<std::string>()) / "work.txt", "work\n");

        const fs::path script = repo / ".vorn" / "post-worktree-setup.sh";
        // The script starts a long sleep as its child, records both pids, and would write
        // "late-hook" only after 20 more seconds. That file therefore exists just when the script
        // was allowed to run on.
        write_file(
            script,
            "#!/bin/sh\nsleep 600 &\nprintf '%s %s' \"$$\" \"$!\" > \"$FAKE_SLOW_DIR/hook.tmp\"\n"
            "mv \"$FAKE_SLOW_DIR/hook.tmp\" \"$FAKE_SLOW_DIR/hook\"\nsleep 20\ntouch \"$FAKE_SLOW_DIR/late-hook\"\n");
        // Consent is recorded per hash, so the script's hash is fetched first. Without this
        // consent the hook would be announced instead of run.
        Json hook = client.call("describe_asset_hook", Json{{"sourcePath", repo.string()}});
        ASSERT_EQ(hook["ok"], true) << hook.dump();
        Json consent = client.call("save_hook_consent", Json{{"sourcePath", repo.string()},
                                                             {"relPath", ".vorn/post-worktree-setup.sh"},
                                                             {"hash", hook["value"]["hash"]},
                                                             {"decision", "allow_always"}});
        ASSERT_EQ(consent["ok"], true) << consent.dump();

        // Sent without waiting for answers, since the aim is to have all three at work at the same
        // time. Agent B is there to make the setup hook run.
        client.invoke(
            "spawn_agent",
            Json{{"workspace", repo.string()}, {"agentType", "claude"}, {"instruction", "more work"}, {"name", "B"}});
        client.invoke("generate_commit_message", Json{{"agentId", id}});
        client.invoke("infer_title", Json{{"agentId", id}, {"message", "fix the login page"}});
        // A guard against work that never starts, not a speed check.
        for (int i = 0; i < 3000 && pids().size() < 6; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(pids().size(), 6u) << "hook, generation and title did not all start";
        for (pid_t p : pids()) ASSERT_TRUE(process_alive(p)) << p;
    }
};

// Killed outright, the program leaves nothing running: not the repository's hook, not the
// agent programs run once for a message or a title, nor anything they started.
TEST(Headless, KilledWhileBackgroundWorkRunsLeavesNoProcessBehind) {
    SlowWork work;
    Headless vorn(work.env());
    auto client = connect_bridge(vorn);
    work.start(*client);
    // Taken while all of them run, so the check afterwards does not depend on what the folder
    // holds by then.
    const auto started = work.pids();
    // SIGKILL cannot be caught, so the program gets no chance to end its children itself; they
    // have to go all the same.
    ASSERT_EQ(::kill(vorn.pid(), SIGKILL), 0);
    EXPECT_EQ(vorn.wait_exit(), 128 + SIGKILL);
    for (pid_t p : started) EXPECT_TRUE(pid_gone_soon(p)) << "process " << p << " outlived the program";
    // Checked after the processes are gone, so no file can still be on its way.
    EXPECT_FALSE(work.late_files());
}

// A signal while they run: the page is told and still answered, it saves and exits, and the
// program ends at once, with everything they started, rather than when they would end.
TEST(Headless, QuitWhileBackgroundWorkRunsEndsAtOnceWithIt) {
    SlowWork work;
    Headless vorn(work.env());
    auto client = connect_bridge(vorn);
    client->send_text(R"({"kind":"ready"})");
    work.start(*client);
    const auto started = work.pids();
    ASSERT_EQ(::kill(vorn.pid(), SIGTERM), 0);
    Json m;
    do m = client->next();
    while (!(m["kind"] == "event" && m["event"] == "confirm-close"));
    // The program has been told to end but must go on answering, or the page could not save its
    // session.
    EXPECT_EQ(client->call("get_agents", Json::object())["ok"], true);
    Json saved = client->call("persist_session", Json::object());
    EXPECT_EQ(saved["ok"], true) << saved.dump();
    client->invoke("exit_app", Json::object());
    EXPECT_EQ(vorn.wait_exit(), 0) << vorn.stderr_text();
    // Each of them sleeps before it writes its file: ended with the program, none did.
    EXPECT_FALSE(work.late_files());
    for (pid_t p : started) EXPECT_TRUE(pid_gone_soon(p)) << "process " << p << " outlived the program";
    // The data folder is free only now, and a new start takes it.
    Headless again(std::map<std::string, std::string>{{"XDG_DATA_HOME", vorn.data_home().string()}});
    EXPECT_EQ(again.terminate(), 0);
}

// Arrays nested `depth` deep.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(Headless, DeepValuesAreRefusedAndTheServerLivesOn) {
    Headless vorn;
    auto client = connect_bridge(vorn);
    const std::string deep = nested_arrays(100000);
    // Chosen far above the client's own counter, which starts at 1, so hand-written frames and
    // call() do not share ids here.
    std::uint64_t id = 1000;
    for (const auto& [cmd, key] : std::vector<std::pair<std::string, std::string>>{{"save_preferences", "preferences"},
                                                                                   {"save_layouts", "layouts"}}) {
        SCOPED_TRACE(cmd);
        ++id;
        // Assembled as text, so the nested value goes out without being built or serialised as
        // JSON in the test.
        client->send_text(R"({"kind":"invoke","id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","args":{")" +
                          key + R"(":)" + deep + "}}");
        EXPECT_EQ(client->result(id), error_result(id, "Invalid bridge message: JSON nested deeper than 512 levels"));
    }
    // The refusal came before the command ran, so nothing was stored.
    EXPECT_FALSE(fs::exists(vorn.data_dir() / "preferences.json"));

    // A file on disk nested past the bound is damaged: moved aside and named, then the
    // defaults, and the server lives on.
    fs::create_directories(vorn.data_dir());
    write_file(vorn.data_dir() / "preferences.json", R"({"theme":)" + deep + "}");
    Json damaged = client->call("get_preferences", Json::object());
    ASSERT_EQ(damaged["ok"], false) << damaged.dump().substr(0, 300);
    EXPECT_NE(damaged["error"].get<std::string>().find("The unreadable file was kept as "), std::string::npos);
    EXPECT_FALSE(fs::exists(vorn.data_dir() / "preferences.json"));
    // The first read reported the damage and moved the file away, so the second finds none and
    // gives the defaults.
    Json prefs = client->call("get_preferences", Json::object());
    ASSERT_EQ(prefs["ok"], true) << prefs.dump().substr(0, 300);
    EXPECT_EQ(prefs["value"]["theme"], "dark");

    // Deep but within the bound: stored, read back whole, and the file stays small.
    const Json layouts = Json{{"deep", Json::parse(nested_arrays(400))}};
    Json saved = client->call("save_layouts", Json{{"layouts", layouts}});
    ASSERT_EQ(saved["ok"], true) << saved.dump().substr(0, 300);
    EXPECT_LT(fs::file_size(vorn.data_dir() / "layouts.json"), 1u << 20);
    Json again = client->call("get_layouts", Json::object());
    ASSERT_EQ(again["ok"], true);
    EXPECT_EQ(again["value"], layouts);
    EXPECT_EQ(vorn.terminate(), 0) << vorn.stderr_text().substr(0, 2000);
}

TEST(Headless, AFrameThatIsNotValidJsonIsAnsweredWhenItsIdCanBeRead) {
    Headless vorn;
    auto client = connect_bridge(vorn);
    client->send_text(
        R"({"kind":"invoke","id":77,"cmd":"save_preferences","args":{"preferences":{"theme":"abc\ud83d"}}})");
    client->send_text(R"({"kind":"invoke","cmd":"get_preferences","args":{"x":"\udc00"},"id":78})");
    for (std::uint64_t id : {77u, 78u}) {
        Json r = client->result(id);
        EXPECT_EQ(r["ok"], false) << r.dump();
        EXPECT_TRUE(r["error"].get<std::string>().starts_with("Invalid bridge message: ")) << r.dump();
        EXPECT_NE(r["error"].get<std::string>().find("surrogate"), std::string::npos) << r.dump();
    }
    EXPECT_FALSE(fs::exists(vorn.data_dir() / "preferences.json"));
    EXPECT_EQ(client->call("get_preferences", Json::object())["ok"], true);
    EXPECT_EQ(vorn.terminate(), 0);
}

// Writes a raw request and reads the status of the answer; 0 when the connection closed
// without one.
unsigned raw_http_status(std::uint16_t port, const std::string& request) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    beast::error_code ec;
    // The server may answer and close before it has taken the whole request, so an error in
    // writing is not final: the read below sets ec anew and its outcome decides.
    asio::write(socket, asio::buffer(request), ec);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    http::read(socket, buffer, parser, ec);
    if (ec) return 0;
    return parser.get().result_int();
}

TEST(Headless, RequestsThatBreakTheRulesGetTheirStatusNotASilentClose) {
    Headless vorn;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(vorn.port()) + "\r\n";
    const std::string page = "GET /?token=" + vorn.token() + " HTTP/1.1\r\n";
    struct Case {
        std::string name;
        std::string request;
        unsigned status;
    };
    // The single long header is 65536 bytes of fill; the many small ones come to about 21 KB
    // together and are over the limit as well. The body case sends no body at all, so its 413
    // rests on the declared length alone.
    const std::vector<Case> cases = {
        {"well formed", page + host + "\r\n", 200},
        {"two Host headers", page + host + host + "\r\n", 400},
        {"two different Host headers", page + host + "Host: evil.example\r\n\r\n", 400},
        {"HTTP/1.1 without a Host header", page + "\r\n", 400},
        {"HTTP/1.0 without a Host header: not ours to serve", "GET /?token=" + vorn.token() + " HTTP/1.0\r\n\r\n", 403},
        {"header block over the limit", page + host + "X-Fill: " + std::string(64u << 10, 'a') + "\r\n\r\n", 431},
        {"many small headers over the limit",
         page + host +
             [] {
                 std::string h;
                 for (int i = 0; i < 2000; ++i) h += "X-" + std::to_string(i) + ": v\r\n";
                 return h;
             }() +
             "\r\n",
         431},
        {"bad request line", "GET\r\n" + host + "\r\n", 400},
        {"body over the limit",
         "POST /?token=" + vorn.token() + " HTTP/1.1\r\n" + host + "Content-Length: 2000000\r\n\r\n", 413},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(raw_http_status(vorn.port(), c.request), c.status);
    }
    EXPECT_EQ(vorn.terminate(), 0);
}

// Counts the occurrences of `needle` in `text`.
std::size_t count_of(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    // Continues behind each match, so overlapping ones are not counted: "aa" occurs twice in
    // "aaaa".
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// Whether the peer has closed the socket, waiting at most `limit` for it.
bool closed_by_peer(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(limit.count()));
    // No sign within the limit counts as still open. A readable socket is then told apart by recv:
    // zero is an orderly close, negative a reset, and a byte means that the peer sent data
    // instead.
    if (r <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

TEST(Headless, IdleConnectionsWithoutTheTokenCannotStarveThePage) {
    // A low limit, so the flood would exhaust it many times over.
    constexpr rlim_t kLimit = 256;
    FakeLoginShell shell;
    Headless vorn(std::map<std::string, std::string>{{"SHELL", shell.path().string()}}, kLimit);
    auto client = connect_bridge(vorn);
    client->send_text(R"({"kind":"ready"})");

    rlimit ours{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &ours), 0);
    // The flood needs descriptors in the test process as well, so its soft limit is raised as far
    // as the hard one allows.
    if (ours.rlim_cur < ours.rlim_max) {
        ours.rlim_cur = ours.rlim_max;
        setrlimit(RLIMIT_NOFILE, &ours);
        getrlimit(RLIMIT_NOFILE, &ours);
    }
    // Leaves 200 descriptors for everything else the test opens, and the comparison keeps the
    // unsigned subtraction from wrapping. A limit of 4096 gives the full 2000; one of 1024 gives
    // 824, which is below the 1024 demanded next.
    const std::size_t flood = std::min<std::size_t>(2000, ours.rlim_cur > 200 ? ours.rlim_cur - 200 : 0);
    ASSERT_GE(flood, 4 * kLimit) << "this test needs more descriptors than the program has";

    std::vector<int> idle;
    for (std::size_t i = 0; i < flood; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(vorn.port());
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The kernel's backlog takes the connection even when the program does not accept it.
        ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
        idle.push_back(fd);
    }

    // The page still works, and programs still start, while all of them are open.
    for (int i = 0; i < 3; ++i) {
        Json prefs = client->call("get_preferences", Json::object());
        EXPECT_EQ(prefs["ok"], true) << prefs.dump();
    }
    // Starting a shell needs new descriptors inside the program, so this fails if the idle
    // connections have used up its 256.
    const pid_t pid = start_shell(*client);
    EXPECT_TRUE(process_alive(pid));

    // Each is closed: at once beyond the bound, the others once their time to show the token is up.
    for (int fd : idle) EXPECT_TRUE(closed_by_peer(fd, std::chrono::seconds(60)));
    for (int fd : idle) ::close(fd);

    // A new page connects as before.
    auto second = connect_bridge(vorn);
    EXPECT_EQ(second->call("get_preferences", Json::object())["ok"], true);

    const std::string log = vorn.stderr_text();
    EXPECT_LT(log.size(), 64u << 10) << "the log is not flooded";
    EXPECT_EQ(count_of(log, "accept failed"), 0u) << log.substr(0, 4000);
    // More than a thousand connections may leave at most ten such lines, so the warning has to be
    // limited in rate or number.
    EXPECT_LE(count_of(log, "have not shown the token yet"), 10u) << log.substr(0, 4000);
    EXPECT_EQ(vorn.terminate(), 0);
}

TEST(Headless, OtherConnectionsAreAnsweredWhileABigFrameIsRead) {
    Headless vorn;
    auto big_sender = connect_bridge(vorn);
    auto other = connect_bridge(vorn);
    // Bounded: large enough to be read away from the server's thread, small enough for any machine.
    const std::string filler(4u << 20, 'z');
    // This frame is written by hand with id 1, and the client's counter starts at 1 too. The two
    // answers are therefore told apart by their order and content, which is why they are fetched
    // with read() below.
    big_sender->send_text(R"({"kind":"invoke","id":1,"cmd":"nope","args":{"filler":")" + filler + R"("}})");
    const std::uint64_t after = big_sender->invoke("validate_extra_args", Json{{"input", "'x"}});
    // Twenty calls on the second connection, each waiting for its answer, made while the first
    // client has read nothing yet.
    for (int i = 0; i < 20; ++i) {
        Json r = other->call("validate_extra_args", Json{{"input", "--a b"}});
        EXPECT_EQ(r["ok"], true) << r.dump();
    }
    // The big frame's own connection keeps its order: its answer comes before the next call's.
    Json first = big_sender->read();
    EXPECT_EQ(first, error_result(1, "Command nope not found"));
    Json second = big_sender->read();
    EXPECT_EQ(second["id"], after);
    EXPECT_EQ(second["ok"], true) << second.dump();
    EXPECT_EQ(vorn.terminate(), 0);
}

// The test client sends a message as frames of a few kilobytes, so the server joins many
// pieces: below and above the size it reads away from its own thread.
TEST(Headless, AMessageSentInManySmallFramesArrivesWholeAndInOrder) {
    Headless vorn;
    auto client = connect_bridge(vorn);
    for (const std::size_t size : {std::size_t{100} << 10, std::size_t{700} << 10}) {
        std::string text;
        // A running count, "0,1,2,", so a lost, repeated or swapped piece changes the text; a
        // single repeated letter would hide a swap.
        for (std::size_t i = 0; text.size() < size; ++i) text += std::to_string(i) + ',';
        Json saved = client->call("save_preferences", Json{{"preferences", {{"theme", "dark"}, {"note", text}}}});
        ASSERT_EQ(saved["ok"], true) << saved.dump().substr(0, 300);
        Json read = client->call("get_preferences", Json::object());
        ASSERT_EQ(read["ok"], true);
        // Compared inside EXPECT_TRUE, so a failure reports the size and does not print both texts
        // in full.
        EXPECT_TRUE(read["value"]["note"] == text) << size << " bytes came back changed";
    }
    EXPECT_EQ(vorn.terminate(), 0);
}

// A burst of output reaches the page whole and in order, and many of its messages share frames.
TEST(Headless, ABurstOfTerminalOutputArrivesWholeInOrderAndInBatches) {
    FakeLoginShell shell(
        "i=1\nwhile [ $i -le 20000 ]; do echo \"line-$i\"; i=$((i+1)); done\n"
        "while read -r line; do :; done\n");
    Headless vorn(std::map<std::string, std::string>{{"SHELL", shell.path().string()}});
    auto client = connect_bridge(vorn);
    client->send_text(R"({"kind":"ready"})");
    Json started = client->call("spawn_shell", Json::object());
    ASSERT_EQ(started["ok"], true) << started.dump();
    const std::string id = started["value"]["shell_id"];
    std::string seen;
    std::size_t messages = 0;
    // The line end is part of the search, so the loop stops when the last line is complete.
    while (seen.find("line-20000\r\n") == std::string::npos) {
        Json m = client->next();
        ++messages;
        if (m["kind"] == "event" && m["event"] == "shell-output" && m["payload"]["agent_id"] == id)
            seen += m["payload"]["data"].get<std::string>();
    }
    std::size_t at = 0;
    // `at` moves by exactly one expected line each time, so anything extra between two lines fails
    // as surely as a lost one.
    for (int i = 1; i <= 20000; ++i) {
        const std::string line = "line-" + std::to_string(i) + "\r\n";
        ASSERT_EQ(seen.compare(at, line.size(), line), 0) << "line " << i << " missing or out of order";
        at += line.size();
    }
    // The frame with the answer to spawn_shell is counted but its message is not, which makes the
    // comparison slightly stricter.
    EXPECT_LT(client->frames_read(), messages) << "every message came in a frame of its own";
}

// Answers of tens of megabytes reach the page whole while a terminal keeps printing, and
// the connection lives on.
TEST(Headless, AnswersOfTensOfMegabytesArriveWholeWhileATerminalPrints) {
    FakeLoginShell shell("while :; do echo tick; sleep 0.002; done\n");
    Headless vorn(std::map<std::string, std::string>{{"SHELL", shell.path().string()}});
    auto client = connect_bridge(vorn);
    client->send_text(R"({"kind":"ready"})");
    Json started = client->call("spawn_shell", Json::object());
    ASSERT_EQ(started["ok"], true) << started.dump();
    std::string note(24u << 20, 'n');
    // A letter every 4096 bytes, running through a to z, so a block dropped, doubled or moved by a
    // few places no longer matches.
    for (std::size_t i = 0; i < note.size(); i += 4096) note[i] = static_cast<char>('a' + (i / 4096) % 26);
    Json saved = client->call("save_preferences", Json{{"preferences", {{"theme", "dark"}, {"note", note}}}});
    ASSERT_EQ(saved["ok"], true) << saved.dump().substr(0, 300);
    // Asked together: one answer is queued while the other is still being written.
    const std::uint64_t a = client->invoke("get_preferences", Json::object());
    const std::uint64_t b = client->invoke("get_preferences", Json::object());
    for (const std::uint64_t id : {a, b}) {
        Json r = client->result(id);
        ASSERT_EQ(r["ok"], true) << r.dump().substr(0, 300);
        EXPECT_TRUE(r["value"]["note"] == note) << "the answer came back changed";
    }
    // Ticks passed over by result() lie in the stash, so this may succeed without reading further.
    // Messages without an event name count as an empty one and are skipped.
    bool printed = false;
    while (!printed) printed = client->next().value("event", "") == "shell-output";
    Json after = client->call("validate_extra_args", Json{{"input", "--a b"}});
    EXPECT_EQ(after["ok"], true) << "the connection is still there: " << after.dump();
    EXPECT_EQ(count_of(vorn.stderr_text(), "not reading"), 0u);
    EXPECT_EQ(vorn.terminate(), 0);
}

// A page that stops reading while a terminal floods is let go, and the program serves on.
TEST(Headless, APageThatStopsReadingIsDisconnectedAndOthersAreStillServed) {
    FakeLoginShell shell("exec yes 'flooding line of a terminal that nobody reads any more'\n");
    Headless vorn(std::map<std::string, std::string>{{"SHELL", shell.path().string()}});
    auto stuck = connect_bridge(vorn);
    stuck->send_text(R"({"kind":"ready"})");
    // Sent with invoke() and not call(), because waiting for the answer would read from the
    // connection that is meant to stay unread.
    stuck->invoke("spawn_shell", Json::object());
    // Not read from here on.
    std::string log;
    // Looks at the log up to 1200 times at 100 ms, about two minutes, since the buffers have to
    // fill before the server can notice.
    for (int i = 0; i < 1200 && count_of(log, "not reading") == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        log = vorn.stderr_text();
    }
    // Exactly once: the page is let go a single time and the log does not repeat it while the
    // shell floods on.
    EXPECT_EQ(count_of(log, "not reading"), 1u) << log.substr(0, 4000);
    auto other = connect_bridge(vorn);
    Json r = other->call("validate_extra_args", Json{{"input", "--a b"}});
    EXPECT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(vorn.terminate(), 0);
}

}  // namespace
}  // namespace vorn::test
