// A small client for benchmarks that go through the whole user path: it starts
// `vorn --headless --port 0`, reads its URL line, and talks to the bridge over
// the WebSocket at /__bridge. Header-only so every bench can include it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace vorn::bench {

using Json = nlohmann::json;

// CPU seconds (user + system) of a live process, its waited-for children included.
inline double process_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces and parentheses: fields start after the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0.0;
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string s; fields >> s;) f.push_back(s);
    // After the name: state is field 3, utime 14, stime 15, cutime 16, cstime 17.
    if (f.size() < 15) return 0.0;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    double sum = 0;
    for (int i = 11; i <= 14; ++i) sum += std::stod(f[static_cast<std::size_t>(i)]);
    return sum / ticks;
}

// Resident set of a live process in bytes (VmRSS), 0 when unknown.
inline std::uint64_t process_rss_bytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024u;
    }
    return 0;
}

// CPU seconds of this process plus every child it has waited for.
inline double self_and_children_cpu_seconds() {
    auto seconds = [](const rusage& r) {
        return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
               static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    };
    rusage self{}, kids{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &kids);
    return seconds(self) + seconds(kids);
}

// `vorn --headless --port 0` with the current environment plus `env` (an empty
// value removes a variable). Killed and reaped when destroyed.
class HeadlessVorn {
public:
    HeadlessVorn(const std::string& binary, const std::map<std::string, std::string>& env,
                 const std::string& stderr_path = "/dev/null") {
        std::map<std::string, std::string> all;
        for (char** e = environ; *e; ++e) {
            const std::string kv = *e;
            const auto eq = kv.find('=');
            if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        all.erase("VORN_BRIDGE_TOKEN");
        for (const auto& [k, v] : env) {
            if (v.empty()) all.erase(k);
            else all[k] = v;
        }
        std::vector<std::string> env_text;
        for (const auto& [k, v] : all) env_text.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& s : env_text) envp.push_back(s.data());
        envp.push_back(nullptr);

        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> argv_text = {binary, "--headless", "--port", "0"};
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        out_fd_ = out[0];
        if (rc != 0) {
            close(out_fd_);
            throw std::runtime_error("spawn " + binary + ": " + std::strerror(rc));
        }
        try {
            read_url_line();
        } catch (...) {
            stop();
            throw;
        }
    }

    ~HeadlessVorn() { stop(); }
    HeadlessVorn(const HeadlessVorn&) = delete;
    HeadlessVorn& operator=(const HeadlessVorn&) = delete;

    pid_t pid() const { return pid_; }
    std::uint16_t port() const { return port_; }
    const std::string& token() const { return token_; }
    double cpu_seconds() const { return process_cpu_seconds(pid_); }
    std::uint64_t rss_bytes() const { return process_rss_bytes(pid_); }

    // Whether vorn still runs, or how it ended (reaped here then).
    std::string state() {
        if (pid_ <= 0) return "stopped";
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == 0) return "still running";
        if (r < 0) return std::string("unknown: ") + std::strerror(errno);
        pid_ = -1;
        if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
        return "ended with status " + std::to_string(WEXITSTATUS(status));
    }

    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
        if (out_fd_ >= 0) {
            close(out_fd_);
            out_fd_ = -1;
        }
    }

private:
    void read_url_line() {
        std::string got;
        char buf[512];
        while (got.find('\n') == std::string::npos) {
            pollfd p{out_fd_, POLLIN, 0};
            const int r = poll(&p, 1, 60000);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) throw std::runtime_error("vorn printed no URL line");
            const ssize_t n = read(out_fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error("vorn ended before its URL line");
            got.append(buf, static_cast<std::size_t>(n));
        }
        const std::string line = got.substr(0, got.find('\n'));
        constexpr std::string_view kPrefix = "VORN_HEADLESS_URL=http://127.0.0.1:";
        constexpr std::string_view kToken = "/?token=";
        if (line.rfind(kPrefix, 0) != 0) throw std::runtime_error("unexpected first line: " + line);
        const std::string rest = line.substr(kPrefix.size());
        const auto slash = rest.find(kToken);
        if (slash == std::string::npos) throw std::runtime_error("no token in: " + line);
        port_ = static_cast<std::uint16_t>(std::stoul(rest.substr(0, slash)));
        token_ = rest.substr(slash + kToken.size());
    }

    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::uint16_t port_ = 0;
    std::string token_;
};

// Thrown by invoke() when a command answers ok:false; what() is the error text.
struct BridgeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A blocking WebSocket client of /__bridge. Messages come back one at a time,
// batches unpacked in order; messages read while waiting for a result are kept.
class BridgeClient {
public:
    // NoDelay sends each request at once whatever the server does; None leaves the socket
    // as a page's WebSocket has it, so the server's own settings decide what a page sees.
    enum class SocketOptions { NoDelay, None };

    BridgeClient(std::uint16_t port, const std::string& token, SocketOptions options = SocketOptions::NoDelay)
        : ws_(io_) {
        namespace asio = boost::asio;
        ws_.next_layer().connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
        if (options == SocketOptions::NoDelay) ws_.next_layer().socket().set_option(asio::ip::tcp::no_delay(true));
        ws_.read_message_max(std::uint64_t{1} << 31);
        ws_.handshake("127.0.0.1:" + std::to_string(port), "/__bridge?token=" + token);
        ws_.text(true);
    }

    explicit BridgeClient(const HeadlessVorn& vorn) : BridgeClient(vorn.port(), vorn.token()) {}

    ~BridgeClient() {
        boost::beast::error_code ignored;
        ws_.close(boost::beast::websocket::close_code::normal, ignored);
    }
    BridgeClient(const BridgeClient&) = delete;
    BridgeClient& operator=(const BridgeClient&) = delete;

    // Sends an invoke and returns its id without waiting.
    std::uint64_t send_invoke(const std::string& cmd, const Json& args = Json::object()) {
        const std::uint64_t id = next_id_++;
        const Json msg = {{"kind", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", args}};
        send_text(msg.dump());
        return id;
    }

    // Tells the native side the listeners are installed, as a page does.
    void send_ready() { send_text(R"({"kind":"ready"})"); }

    void send_text(const std::string& text) { ws_.write(boost::asio::buffer(text)); }

    // The whole result message for id (kind, id, ok, value or error).
    Json result(std::uint64_t id) {
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            if (is_result_for(*it, id)) {
                Json r = std::move(*it);
                kept_.erase(it);
                return r;
            }
        }
        for (;;) {
            Json m = read_one();
            if (is_result_for(m, id)) return m;
            kept_.push_back(std::move(m));
        }
    }

    // Invokes cmd and returns its value; an ok:false answer throws BridgeError.
    Json invoke(const std::string& cmd, const Json& args = Json::object()) {
        Json r = result(send_invoke(cmd, args));
        if (!r.value("ok", false)) throw BridgeError(cmd + ": " + r.value("error", std::string("(no error text)")));
        return r.contains("value") ? std::move(r["value"]) : Json();
    }

    // The next message (result or event), those kept while waiting for results first.
    Json next() {
        if (!kept_.empty()) {
            Json m = std::move(kept_.front());
            kept_.pop_front();
            return m;
        }
        return read_one();
    }

    // Reads until an event named `name` whose payload passes `accept`; returns its payload.
    // Other messages are dropped unless `keep_others` is set.
    Json wait_event(const std::string& name, const std::function<bool(const Json&)>& accept = {},
                    bool keep_others = false) {
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            if (is_event(*it, name) && (!accept || accept((*it)["payload"]))) {
                Json p = std::move((*it)["payload"]);
                kept_.erase(it);
                return p;
            }
        }
        for (;;) {
            Json m = read_one();
            if (is_event(m, name) && (!accept || accept(m["payload"]))) return std::move(m["payload"]);
            if (keep_others) kept_.push_back(std::move(m));
        }
    }

    // Reads one WebSocket frame as text without parsing it (for clients that count
    // bytes themselves); frames already unpacked into kept messages are not repeated.
    std::string read_frame_text() {
        boost::beast::flat_buffer buffer;
        ws_.read(buffer);
        ++frames_read_;
        bytes_read_ += buffer.size();
        return boost::beast::buffers_to_string(buffer.data());
    }

    // The next frame's text, valid until the next read; the buffer is kept between frames.
    std::string_view read_frame_view() {
        frame_buffer_.clear();
        ws_.read(frame_buffer_);
        ++frames_read_;
        bytes_read_ += frame_buffer_.size();
        const auto data = frame_buffer_.cdata();
        return {static_cast<const char*>(data.data()), data.size()};
    }

    // Calls `on_message` for each message of one frame, batches unpacked in order.
    template <class F>
    void read_frame(F&& on_message) {
        Json frame = Json::parse(read_frame_text());
        if (frame.value("kind", std::string()) == "batch" && frame.contains("messages")) {
            for (auto& m : frame["messages"]) on_message(std::move(m));
        } else {
            on_message(std::move(frame));
        }
    }

    std::uint64_t frames_read() const { return frames_read_; }
    std::uint64_t bytes_read() const { return bytes_read_; }

private:
    static bool is_result_for(const Json& m, std::uint64_t id) {
        return m.value("kind", std::string()) == "result" && m.contains("id") && m["id"] == id;
    }
    static bool is_event(const Json& m, const std::string& name) {
        return m.value("kind", std::string()) == "event" && m.value("event", std::string()) == name;
    }

    Json read_one() {
        while (unpacked_.empty()) {
            read_frame([this](Json m) { unpacked_.push_back(std::move(m)); });
        }
        Json m = std::move(unpacked_.front());
        unpacked_.pop_front();
        return m;
    }

    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
    std::uint64_t next_id_ = 1;
    std::deque<Json> kept_;
    std::deque<Json> unpacked_;
    boost::beast::flat_buffer frame_buffer_;
    std::uint64_t frames_read_ = 0;
    std::uint64_t bytes_read_ = 0;
};

// Wall and CPU of one measured run.
struct Sample {
    double wall_s = 0;
    double cpu_s = 0;
};

// Median and minimum of a list of numbers (the list is copied).
struct Stats {
    double median = 0;
    double min = 0;
};
inline Stats stats_of(std::vector<double> v) {
    Stats s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.min = v.front();
    const std::size_t n = v.size();
    s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return s;
}

inline double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace vorn::bench
