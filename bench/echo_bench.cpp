// A keystroke's echo through the whole user path: write_pty over /__bridge of vorn
// --headless, timed until the "agent-output" event holding the echoed key reaches the
// client, against the same program in a bare pseudo-terminal (a write to the master, a read
// until the key comes back), in alternating pairs in one run: first quiet, then with eight
// other agents printing (eight bare flooders beside the bare terminal). The flooders of the
// side not being measured are paused, so each side is measured beside its own load only.
//
//   vorn_echo_bench [--vorn PATH] [pairs]     (default: 200 per phase)
//
// The echoing program puts its terminal in raw mode and writes back what it reads, as an
// agent's interface does; a flooder writes agent-like lines at a steady rate. The client
// sets no socket option: a page's WebSocket has none to set.
//
// Every agent is the same fake program on PATH; it takes its role from a file the benchmark
// writes before each spawn, and says it runs by a pid file. Agents are spawned one at a
// time, each awaited. A watchdog ends the run (every child killed) when a step hangs.
//
// `vorn_echo_bench --serve-bare` is the bare side for the window's benchmark
// (window_echo.mjs): it reads one command per line on stdin ("key", "flood on", "flood off",
// "quit") and answers each on stdout ("<milliseconds>" for a key, "ok" otherwise).
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"

namespace fs = std::filesystem;
using namespace vorn::bench;

namespace {

constexpr const char* kEchoRole = "--echo-role";
constexpr const char* kFloodRole = "--flood-role";
constexpr int kFlooders = 8;
// A flooder writes this much every millisecond: a busy agent's steady stream.
constexpr std::size_t kFloodChunk = 2048;
// No step of a run takes this long unless something hangs.
constexpr double kStepTimeout = 30.0;

// ------------------------------------------------------------------ the programs in the terminals

int run_echo() {
    termios t{};
    if (tcgetattr(0, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(0, TCSANOW, &t);
    }
    char buf[4096];
    for (;;) {
        const ssize_t n = read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        for (ssize_t off = 0; off < n;) {
            const ssize_t w = write(1, buf + off, static_cast<std::size_t>(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return 0;
            off += w;
        }
    }
}

int run_flood() {
    std::string chunk;
    for (int i = 0; chunk.size() < kFloodChunk; ++i) {
        chunk += fmt::format("\x1b[32m> \x1b[0mline {} of agent output \xE2\x9D\xAF caf\xC3\xA9\r\n", i);
    }
    chunk.resize(kFloodChunk);
    const timespec pause{0, 1000000};
    for (;;) {
        if (write(1, chunk.data(), chunk.size()) < 0 && errno != EINTR) return 0;
        nanosleep(&pause, nullptr);
    }
}

// ------------------------------------------------------------------ every child, for the end

// The processes this run started or had started; all are killed when it ends, however.
class Children {
public:
    void add(pid_t pid) {
        std::lock_guard lk(m_);
        pids_.push_back(pid);
    }
    void kill_all() {
        std::lock_guard lk(m_);
        for (pid_t p : pids_) {
            kill(p, SIGCONT);
            kill(p, SIGKILL);
        }
    }

private:
    std::mutex m_;
    std::vector<pid_t> pids_;
};

Children& children() {
    static Children c;
    return c;
}

// Ends the run when a step outlives kStepTimeout: a hung spawn or a lost echo must not
// leave the machine with eight flooders running.
class Watchdog {
public:
    Watchdog()
        : thread_([this] {
              while (!stop_.load()) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(100));
                  const double due = deadline_.load();
                  if (due > 0 && now_seconds() > due) {
                      std::fprintf(stderr, "timed out: %s\n", what_.load());
                      children().kill_all();
                      std::_Exit(1);
                  }
              }
          }) {}
    ~Watchdog() {
        stop_.store(true);
        thread_.join();
    }
    // `what` must outlive the step (a literal).
    void step(const char* what) {
        what_.store(what);
        deadline_.store(now_seconds() + kStepTimeout);
    }
    void idle() { deadline_.store(0); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<double> deadline_{0};
    std::atomic<const char*> what_{""};
    std::thread thread_;
};

// ------------------------------------------------------------------ the bare side

struct BareTerminal {
    pid_t pid = -1;
    int master = -1;
};

BareTerminal open_bare(const std::string& self, const char* role) {
    BareTerminal t;
    winsize ws{30, 120, 0, 0};
    t.pid = forkpty(&t.master, nullptr, nullptr, &ws);
    if (t.pid < 0) std::abort();
    if (t.pid == 0) {
        execl(self.c_str(), self.c_str(), role, static_cast<char*>(nullptr));
        _exit(127);
    }
    children().add(t.pid);
    return t;
}

void close_bare(BareTerminal& t) {
    if (t.pid > 0) {
        kill(t.pid, SIGKILL);
        waitpid(t.pid, nullptr, 0);
    }
    if (t.master >= 0) close(t.master);
    t = {};
}

// Bare read loops draining the flooders, one thread each, as fast as they can.
class BareFlood {
public:
    BareFlood(const std::string& self, int count) {
        for (int i = 0; i < count; ++i) {
            terminals_.push_back(open_bare(self, kFloodRole));
            kill(terminals_.back().pid, SIGSTOP);
        }
        for (auto& t : terminals_) {
            readers_.emplace_back([fd = t.master] {
                char buf[4096];
                for (;;) {
                    const ssize_t n = read(fd, buf, sizeof buf);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) return;
                }
            });
        }
    }
    ~BareFlood() {
        for (auto& t : terminals_) {
            kill(t.pid, SIGCONT);
            kill(t.pid, SIGKILL);
            waitpid(t.pid, nullptr, 0);
        }
        for (auto& r : readers_) r.join();
        for (auto& t : terminals_) close(t.master);
    }
    void set(bool on) {
        for (auto& t : terminals_) kill(t.pid, on ? SIGCONT : SIGSTOP);
    }

private:
    std::vector<BareTerminal> terminals_;
    std::vector<std::thread> readers_;
};

// One key written to the bare echoing terminal; seconds until it came back.
double bare_key(const BareTerminal& echo, char key) {
    const double t0 = now_seconds();
    if (write(echo.master, &key, 1) != 1) std::abort();
    char buf[256];
    for (;;) {
        const ssize_t n = read(echo.master, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) std::abort();
        if (std::memchr(buf, key, static_cast<std::size_t>(n))) return now_seconds() - t0;
    }
}

char key_for(int i) { return static_cast<char>('a' + i % 26); }

int serve_bare(const std::string& self) {
    BareTerminal echo = open_bare(self, kEchoRole);
    BareFlood flood(self, kFlooders);
    std::string line;
    int i = 0;
    while (std::getline(std::cin, line)) {
        if (line == "key") {
            std::printf("%.6f\n", bare_key(echo, key_for(i++)) * 1e3);
        } else if (line == "flood on" || line == "flood off") {
            flood.set(line == "flood on");
            std::printf("ok\n");
        } else if (line == "quit") {
            break;
        } else {
            std::printf("unknown command\n");
        }
        std::fflush(stdout);
    }
    close_bare(echo);
    return 0;
}

// ------------------------------------------------------------------ the vorn side

// The pids the agents wrote as "<role>.<pid>".
std::vector<pid_t> pids_in(const fs::path& dir, const std::string& role) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(role + ".", 0) == 0) out.push_back(std::stoi(name.substr(role.size() + 1)));
    }
    return out;
}

// One key through the bridge; seconds until the echo event came back.
double vorn_key(BridgeClient& client, const std::string& agent, char key) {
    const double t0 = now_seconds();
    client.send_invoke("write_pty", {{"agentId", agent}, {"data", std::string(1, key)}});
    for (;;) {
        Json m = client.next();
        if (m.value("kind", "") == "result" && !m.value("ok", false)) {
            std::fprintf(stderr, "write_pty failed: %s\n", m.dump().c_str());
            children().kill_all();
            std::exit(1);
        }
        if (m.value("kind", "") != "event" || m.value("event", "") != "agent-output") continue;
        const Json& p = m["payload"];
        if (p.value("agent_id", "") == agent && p.value("data", "").find(key) != std::string::npos) {
            return now_seconds() - t0;
        }
    }
}

struct Phase {
    std::vector<double> vorn, bare;
    double vorn_cpu = 0, bare_cpu = 0, vorn_wall = 0, bare_wall = 0;
};

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

void print_phase(const char* title, const Phase& p) {
    const Stats v = stats_of(p.vorn), b = stats_of(p.bare);
    std::printf("%s  (%zu pairs)\n", title, p.vorn.size());
    std::printf("  %-34s echo median %7.3f ms  p90 %7.3f ms  min %7.3f ms   cpu %6.3f s over %6.3f s\n",
                "vorn --headless, through /__bridge", v.median * 1e3, percentile(p.vorn, 0.9) * 1e3, v.min * 1e3,
                p.vorn_cpu, p.vorn_wall);
    std::printf("  %-34s echo median %7.3f ms  p90 %7.3f ms  min %7.3f ms   cpu %6.3f s over %6.3f s\n",
                "bare pseudo-terminal", b.median * 1e3, percentile(p.bare, 0.9) * 1e3, b.min * 1e3, p.bare_cpu,
                p.bare_wall);
    std::printf("  difference vorn - bare: median %.3f ms  min %.3f ms\n", (v.median - b.median) * 1e3,
                (v.min - b.min) * 1e3);
    report_row(title, "echo", v.median * 1e3, v.min * 1e3, b.median * 1e3, b.min * 1e3, "ms",
               fmt::format("vs a bare pseudo-terminal; p90 {:.3f} against {:.3f} ms", percentile(p.vorn, 0.9) * 1e3,
                           percentile(p.bare, 0.9) * 1e3));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == kEchoRole) return run_echo();
    if (!args.empty() && args[0] == kFloodRole) return run_flood();
    const std::string self = fs::canonical("/proc/self/exe").string();
    if (!args.empty() && args[0] == "--serve-bare") return serve_bare(self);

    const std::string vorn_bin = take_vorn_binary(args, VORN_BINARY);
    const int pairs = args.empty() ? 200 : std::stoi(args[0]);

    const fs::path tmp = fs::temp_directory_path() / fmt::format("vorn-echo-bench-{}", getpid());
    fs::remove_all(tmp);
    const fs::path bin = tmp / "bin", pids = tmp / "pids", role_file = tmp / "role";
    fs::create_directories(bin);
    fs::create_directories(pids);
    // The agent program: this benchmark itself, in the role the role file names when it starts.
    std::ofstream(bin / "claude") << fmt::format(
        "#!/bin/sh\nrole=$(cat '{}')\n: > '{}'/\"$role.$$\"\nexec '{}' \"--$role-role\"\n", role_file.string(),
        pids.string(), self);
    fs::permissions(bin / "claude", fs::perms::owner_all);

    Watchdog watchdog;
    std::printf("vorn: %s\n", vorn_bin.c_str());
    watchdog.step("vorn --headless to start");
    HeadlessVorn vorn(vorn_bin, bench_environment(tmp, bin));
    children().add(vorn.pid());
    BridgeClient client(vorn.port(), vorn.token(), BridgeClient::SocketOptions::None);
    client.send_ready();
    // One at a time: each reads its role before the next is named.
    const auto spawn = [&](const std::string& role, const std::string& name) {
        const std::size_t before = pids_in(pids, role).size();
        std::ofstream(role_file) << role;
        watchdog.step("an agent to start");
        const std::string id =
            client.invoke("spawn_agent", {{"instruction", ""}, {"name", name}, {"agentType", "claude"}})
                .at("id")
                .get<std::string>();
        while (pids_in(pids, role).size() == before) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (pid_t p : pids_in(pids, role)) children().add(p);
        watchdog.idle();
        return id;
    };
    const std::string echo_agent = spawn("echo", "Echo");
    client.invoke("set_selected_agent", {{"agentId", echo_agent}});
    for (int i = 0; i < kFlooders; ++i) (void)spawn("flood", fmt::format("Flood {}", i + 1));
    const std::vector<pid_t> vorn_flooders = pids_in(pids, "flood");
    const auto set_vorn_flood = [&](bool on) {
        for (pid_t p : vorn_flooders) kill(p, on ? SIGCONT : SIGSTOP);
    };
    set_vorn_flood(false);

    BareTerminal bare_echo = open_bare(self, kEchoRole);
    BareFlood bare_flood(self, kFlooders);
    // The echoing programs are up once they answer; these keys are not counted.
    watchdog.step("the first echoes");
    for (int i = 0; i < 5; ++i) {
        (void)vorn_key(client, echo_agent, key_for(i));
        (void)bare_key(bare_echo, key_for(i));
    }
    watchdog.idle();

    // A person types a few keys a second at most: keys are spaced, so one echo never waits
    // for the last.
    const auto gap = [] { std::this_thread::sleep_for(std::chrono::milliseconds(15)); };
    const auto measure = [&](bool flood) {
        Phase p;
        int k = 0;
        for (int i = 0; i < pairs; ++i) {
            const auto ours = [&] {
                if (flood) set_vorn_flood(true);
                gap();
                watchdog.step("an echo through the bridge");
                const double cpu0 = vorn.cpu_seconds(), t0 = now_seconds();
                p.vorn.push_back(vorn_key(client, echo_agent, key_for(k++)));
                p.vorn_cpu += vorn.cpu_seconds() - cpu0;
                p.vorn_wall += now_seconds() - t0;
                if (flood) set_vorn_flood(false);
            };
            const auto reference = [&] {
                if (flood) bare_flood.set(true);
                gap();
                watchdog.step("an echo in the bare terminal");
                const double cpu0 = self_and_children_cpu_seconds(), t0 = now_seconds();
                p.bare.push_back(bare_key(bare_echo, key_for(k++)));
                p.bare_cpu += self_and_children_cpu_seconds() - cpu0;
                p.bare_wall += now_seconds() - t0;
                if (flood) bare_flood.set(false);
            };
            if (i % 2 == 0) {
                ours();
                reference();
            } else {
                reference();
                ours();
            }
        }
        watchdog.idle();
        return p;
    };
    print_phase("keystroke echo, quiet", measure(false));
    print_phase(
        fmt::format("keystroke echo, {} other agents printing {} KiB/ms each", kFlooders, kFloodChunk / 1024).c_str(),
        measure(true));
    std::printf(
        "(cpu: the vorn process, and this benchmark's own process for the bare side, over the timed keys;\n"
        " /proc counts in ticks, so short phases read coarse)\n");

    close_bare(bare_echo);
    for (pid_t p : pids_in(pids, "echo")) kill(p, SIGKILL);
    for (pid_t p : vorn_flooders) {
        kill(p, SIGCONT);
        kill(p, SIGKILL);
    }
    vorn.stop();
    fs::remove_all(tmp);
    return 0;
}
