// How long a small call on one bridge connection waits while another connection sends one
// big frame, against the same call with no big frame in flight. Drives the real binary in
// headless mode over loopback.
//
//   [VORN_BIN=path/to/vorn] vorn_bridge_bench [MiB in the big frame, default 100]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// Starts the server as a child process, takes its port and token from the first line of its
// output, then times round trips on one long-lived connection. The first 500 calls run alone and
// give the baseline; three rounds follow in which a second thread sends the big message over a
// connection of its own. An atomic flag, set once that message is answered, ends the sampling of
// each round. The server has to be up before a client is made, and it is stopped and reaped before
// its home directory is deleted.
extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Server {
    pid_t pid = -1;
    std::uint16_t port = 0;
    std::string token;
};

// Starts `vorn --headless --port 0` with its own HOME and reads its URL line.
Server start(const std::filesystem::path& home) {
    std::filesystem::create_directories(home);
    // These change the bench's own environment, which the child gets through `environ`, so they
    // must come before the spawn.
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    unsetenv("VORN_BRIDGE_TOKEN");
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child; the duplicate made on descriptor 1 does
    // not carry the flag and stays open.
    if (pipe2(out, O_CLOEXEC) != 0) std::exit(1);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // VORN_BIN: another build of the program, to compare against.
    const char* other = std::getenv("VORN_BIN");
    std::string bin = other && *other ? other : VORN_BINARY;
    std::string a1 = "--headless", a2 = "--port", a3 = "0";
    char* argv[] = {bin.data(), a1.data(), a2.data(), a3.data(), nullptr};
    Server s;
    if (posix_spawn(&s.pid, bin.c_str(), &fa, nullptr, argv, environ) != 0) std::exit(1);
    posix_spawn_file_actions_destroy(&fa);
    // With the write end still open here, the loop below would never see end of file if the child
    // exited without printing a newline.
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    const std::string prefix = "VORN_HEADLESS_URL=http://127.0.0.1:";
    const auto slash = line.find("/?token=");
    if (!line.starts_with(prefix) || slash == std::string::npos) std::exit(1);
    // For `...127.0.0.1:4321/?token=ab` the port is the text between prefix and slash, 4321; the
    // token starts 8 characters after the slash, the length of `/?token=`.
    s.port = static_cast<std::uint16_t>(std::stoul(line.substr(prefix.size(), slash - prefix.size())));
    s.token = line.substr(slash + 8);
    return s;
}

class Client {
public:
    explicit Client(const Server& s) : ws_(io_) {
        ws_.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), s.port));
        ws_.handshake("127.0.0.1:" + std::to_string(s.port), "/__bridge?token=" + s.token);
        // 512 MiB, for incoming messages only; it does not bound what `send` may write.
        ws_.read_message_max(512u << 20);
        ws_.text(true);
    }
    void send(const std::string& text) { ws_.write(asio::buffer(text)); }
    std::string read() {
        beast::flat_buffer b;
        ws_.read(b);
        return beast::buffers_to_string(b.data());
    }
    // Round trip of one small inline call, in microseconds.
    double call_us(int id) {
        const std::string msg = R"({"kind":"invoke","id":)" + std::to_string(id) +
                                R"(,"cmd":"validate_extra_args","args":{"input":"--a b"}})";
        const auto t0 = Clock::now();
        // The next message is taken as the answer without checking its id, so a connection may
        // have only one call in flight.
        send(msg);
        (void)read();
        return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    }

private:
    // Declared before the stream, which is built on it and must be destroyed first.
    asio::io_context io_;
    websocket::stream<beast::tcp_stream> ws_;
};

// Needs at least one sample. With 500, the median is element 250 and p99 element 495; up to 100
// samples, p99 is the maximum.
void report(const char* what, std::vector<double> us) {
    std::sort(us.begin(), us.end());
    std::printf("%-34s n=%4zu  median %9.1f us  p99 %9.1f us  max %9.1f us\n", what, us.size(), us[us.size() / 2],
                us[us.size() * 99 / 100], us.back());
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
    const auto home = std::filesystem::temp_directory_path() / ("vorn-bridge-bench-" + std::to_string(getpid()));
    Server s = start(home);
    {
        // The enclosing block closes this connection before the server gets its signal.
        Client small(s);
        std::vector<double> idle;
        for (int i = 1; i <= 500; ++i) idle.push_back(small.call_us(i));
        report("small call, nothing else", idle);

        const std::string big =
            R"({"kind":"invoke","id":1,"cmd":"nope","args":{"filler":")" + std::string(mib << 20, 'z') + R"("}})";
        for (int round = 0; round < 3; ++round) {
            Client sender(s);
            std::atomic<bool> answered{false};
            // The flag is set after the reply, so the window covers sending, handling and
            // answering.
            std::thread t([&] {
                sender.send(big);
                (void)sender.read();
                answered = true;
            });
            std::vector<double> during;
            int id = 1000 * (round + 1);
            while (!answered) during.push_back(small.call_us(++id));
            t.join();
            report("small call during a big frame", during);
        }
    }
    kill(s.pid, SIGTERM);
    waitpid(s.pid, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return 0;
}
