// Agent output end to end: fake agents cat a file through `vorn --headless`, and the last
// byte is read by a WebSocket client on /__bridge; the reference is one bare pseudo-terminal
// read loop per agent over the same `cat`, all at once on threads of their own, measured in
// the same run, in alternating pairs. Reports wall time and CPU per MiB (the whole vorn
// process against the bare loops' threads), median and minimum.
//
//   vorn_output_bench VORN_BINARY [MiB, default 200] [pairs, default 5] [fast|dom] [agents, default 1]
//
// With several agents each prints the whole file; the first one started is the one shown
// (its output streams to the client), the others fill their buffers and announce activity,
// as in the interface.
// The client decodes every frame in full. "fast" (the default) decodes with Boost.JSON into
// memory reused between frames, near what a page's JSON.parse costs; "dom" uses the
// nlohmann DOM of the other benches, which is slow enough that the client itself holds
// the stream back (it needs about three quarters of a core at the terminal's rate).
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/src.hpp>
#include <fmt/format.h>

#include "bridge_client.hpp"

namespace fs = std::filesystem;
using namespace vorn::bench;

namespace {

// Agent-like output: colour sequences, title strings, progress lines, multi-byte text.
void write_output_file(const fs::path& path, std::size_t total) {
    std::string block;
    for (int i = 0; block.size() < (1u << 20); ++i) {
        block += "\x1b[32m> \x1b[0mline " + std::to_string(i) + " of mixed output \xE2\x9D\xAF caf\xC3\xA9 /review\r\n";
        if (i % 7 == 0) block += "\x1b]0;title " + std::to_string(i) + "\x07";
        if (i % 5 == 0) block += "\x1b[1;34mbold blue\x1b[0m \x1b[2K\x1b[1G progress 42%\r\n";
    }
    std::ofstream out(path, std::ios::binary);
    for (std::size_t sent = 0; sent < total; sent += block.size())
        out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), total - sent)));
}

double thread_cpu_seconds() {
    rusage r{};
    getrusage(RUSAGE_THREAD, &r);
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// User + system CPU of the process itself (its threads), children not included.
double own_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::vector<std::string> f;
    for (std::string s; fields >> s;) f.push_back(s);
    return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The raw tool: `cat` on a pseudo-terminal, read in 4096-byte reads until the end of output.
Sample bare_loop(const fs::path& file, std::size_t& got) {
    int master = -1;
    winsize ws{30, 120, 0, 0};
    const double cpu0 = thread_cpu_seconds();
    const double t0 = now_seconds();
    const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) std::abort();
    if (pid == 0) {
        execlp("cat", "cat", "--", file.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    char buf[4096];
    got = 0;
    for (;;) {
        const ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;  // EIO: the program closed the terminal
    }
    Sample s{now_seconds() - t0, thread_cpu_seconds() - cpu0};
    close(master);
    waitpid(pid, nullptr, 0);
    return s;
}

// `agents` bare loops at once: the wall time until the last ends, the CPU of all of them.
Sample bare_run(const fs::path& file, int agents, std::size_t& got) {
    std::vector<Sample> samples(static_cast<std::size_t>(agents));
    std::vector<std::size_t> bytes(static_cast<std::size_t>(agents));
    const double t0 = now_seconds();
    std::vector<std::thread> loops;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        loops.emplace_back([&, i] { samples[i] = bare_loop(file, bytes[i]); });
    }
    for (auto& t : loops) t.join();
    Sample all{now_seconds() - t0, 0};
    got = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        all.cpu_s += samples[i].cpu_s;
        got += bytes[i];
    }
    return all;
}

// The user's path: spawn a fake agent over the bridge and read its output events until
// the line that closes its output.
Sample vorn_run(const std::string& binary, const std::map<std::string, std::string>& env, bool fast, int agents,
                std::size_t& got, double& client_cpu) {
    HeadlessVorn vorn(binary, env);
    BridgeClient client(vorn);
    client.send_ready();
    const double cpu0 = own_cpu_seconds(vorn.pid());
    const double t0 = now_seconds();
    const double client_cpu0 = thread_cpu_seconds();
    for (int i = 0; i < agents; ++i) {
        client.send_invoke(
            "spawn_agent",
            {{"instruction", "print"}, {"name", fmt::format("Bench {}", i + 1)}, {"agentType", "claude"}});
    }
    got = 0;
    // Every agent's end is told by its change to idle, sent after its last output; the bytes
    // counted are the shown agent's.
    int ended_count = 0;
    bool ended = false;
    std::string shown;
    if (fast) {
        namespace bj = boost::json;
        std::vector<unsigned char> arena;
        const auto on_message = [&](const bj::value& v) {
            const bj::object* m = v.if_object();
            if (!m) return;
            const bj::value* kind = m->if_contains("kind");
            const bj::value* event = m->if_contains("event");
            if (!kind || !event || *kind != "event") return;
            if (*event == "agent-state-changed") {
                if (m->at("payload").at("state").at("type") == "Idle") ended = ++ended_count == agents;
                return;
            }
            if (*event != "agent-output") return;
            const bj::string& data = m->at("payload").at("data").as_string();
            const bj::string& id = m->at("payload").at("agent_id").as_string();
            if (shown.empty()) shown = std::string(id);
            if (id == shown) got += data.size();
        };
        while (!ended) {
            const std::string_view text = client.read_frame_view();
            if (arena.size() < text.size() * 2) arena.resize(text.size() * 2);
            bj::monotonic_resource memory(arena.data(), arena.size());
            const bj::value frame = bj::parse(text, &memory);
            const bj::object& f = frame.as_object();
            if (const bj::value* kind = f.if_contains("kind"); kind && *kind == "batch") {
                for (const bj::value& m : f.at("messages").as_array()) on_message(m);
            } else {
                on_message(frame);
            }
        }
        client_cpu = thread_cpu_seconds() - client_cpu0;
        return Sample{now_seconds() - t0, own_cpu_seconds(vorn.pid()) - cpu0};
    }
    while (!ended) {
        client.read_frame([&](Json m) {
            if (m.value("kind", "") != "event") return;
            if (m.value("event", "") == "agent-state-changed") {
                if (m["payload"]["state"].value("type", "") == "Idle") ended = ++ended_count == agents;
                return;
            }
            if (m.value("event", "") != "agent-output") return;
            const std::string& data = m["payload"]["data"].get_ref<const std::string&>();
            const std::string& id = m["payload"]["agent_id"].get_ref<const std::string&>();
            if (shown.empty()) shown = id;
            if (id == shown) got += data.size();
        });
    }
    client_cpu = thread_cpu_seconds() - client_cpu0;
    return Sample{now_seconds() - t0, own_cpu_seconds(vorn.pid()) - cpu0};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s VORN_BINARY [MiB] [pairs] [fast|dom] [agents]\n", argv[0]);
        return 2;
    }
    const std::string binary = fs::absolute(argv[1]).string();
    const std::size_t mib = argc > 2 ? std::stoul(argv[2]) : 200;
    const int pairs = argc > 3 ? std::stoi(argv[3]) : 5;
    const bool fast = argc <= 4 || std::string_view(argv[4]) != "dom";
    const int agents = argc > 5 ? std::max(1, std::stoi(argv[5])) : 1;
    std::printf("client decoder: %s; %d agent(s) printing %zu MiB each\n",
                fast ? "Boost.JSON, memory reused" : "nlohmann DOM", agents, mib);

    char tmpl[] = "/tmp/vorn-output-bench-XXXXXX";
    const fs::path dir = mkdtemp(tmpl);
    const fs::path file = dir / "output.bin";
    write_output_file(file, mib << 20);
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "tmp");
    {
        std::ofstream agent(dir / "bin" / "claude");
        agent << "#!/bin/sh\nexec cat -- \"$VORN_BENCH_OUTPUT\"\n";
    }
    fs::permissions(dir / "bin" / "claude", fs::perms::owner_all);
    const std::map<std::string, std::string> env = {
        {"PATH", (dir / "bin").string() + ":" + std::getenv("PATH")},
        {"HOME", (dir / "home").string()},
        {"XDG_DATA_HOME", (dir / "home" / "data").string()},
        {"XDG_CONFIG_HOME", (dir / "home" / "config").string()},
        {"XDG_CACHE_HOME", (dir / "home" / "cache").string()},
        {"TMPDIR", (dir / "tmp").string()},
        {"VORN_BENCH_OUTPUT", file.string()},
        {"RUST_LOG", "off"},
    };

    std::vector<double> wall_ratio, cpu_ratio, vorn_ms_per_mib, bare_ms_per_mib, client_share;
    std::printf("%-5s %12s %12s %14s %14s %8s %8s\n", "pair", "bare wall s", "vorn wall s", "bare ms/MiB",
                "vorn ms/MiB", "wall x", "cpu x");
    for (int i = 0; i < pairs; ++i) {
        std::size_t bare_bytes = 0, vorn_bytes = 0;
        double client_cpu = 0;
        // Alternate the order so neither side always runs on a warmer cache.
        Sample bare, vorn;
        if (i % 2 == 0) {
            bare = bare_run(file, agents, bare_bytes);
            vorn = vorn_run(binary, env, fast, agents, vorn_bytes, client_cpu);
        } else {
            vorn = vorn_run(binary, env, fast, agents, vorn_bytes, client_cpu);
            bare = bare_run(file, agents, bare_bytes);
        }
        const double mibs = static_cast<double>(bare_bytes) / (1 << 20);
        bare_ms_per_mib.push_back(bare.cpu_s * 1000 / mibs);
        vorn_ms_per_mib.push_back(vorn.cpu_s * 1000 / mibs);
        wall_ratio.push_back(vorn.wall_s / bare.wall_s);
        cpu_ratio.push_back(vorn.cpu_s / bare.cpu_s);
        client_share.push_back(client_cpu / vorn.wall_s);
        std::printf("%-5d %12.3f %12.3f %14.2f %14.2f %8.2f %8.2f%s\n", i + 1, bare.wall_s, vorn.wall_s,
                    bare_ms_per_mib.back(), vorn_ms_per_mib.back(), wall_ratio.back(), cpu_ratio.back(),
                    vorn_bytes * static_cast<std::size_t>(agents) == bare_bytes ? "" : "  (byte counts differ)");
    }
    const auto show = [](const char* what, const std::vector<double>& v) {
        const Stats s = stats_of(v);
        std::printf("%-28s median %8.2f  min %8.2f\n", what, s.median, s.min);
    };
    show("wall, vorn / bare", wall_ratio);
    show("CPU per MiB, vorn / bare", cpu_ratio);
    show("vorn CPU ms/MiB", vorn_ms_per_mib);
    show("bare CPU ms/MiB", bare_ms_per_mib);
    // Near 1, the client itself limits the stream and the wall figure says little of vorn.
    show("client CPU / vorn wall", client_share);
    // The table's rows: CPU per MiB and wall time against the bare loops.
    const Stats vc = stats_of(vorn_ms_per_mib), bc = stats_of(bare_ms_per_mib), cr = stats_of(cpu_ratio),
                wr = stats_of(wall_ratio);
    const std::string figure = fmt::format("agent output, {} agent(s), {} MiB each", agents, mib);
    std::printf(
        "BENCH-ROW\t%s\t%s\t%.4f\t%.4f\t%.4f\t%.4f\t%s\t%s\n", figure.c_str(), "cpu", vc.median, vc.min, bc.median,
        bc.min, "ms/MiB",
        fmt::format("vs bare pty read loops; ratio per pair median {:.2f} min {:.2f}", cr.median, cr.min).c_str());
    std::printf("BENCH-ROW\t%s\t%s\t%.4f\t%.4f\t%.4f\t%.4f\t%s\t%s\n", figure.c_str(), "wall ratio", wr.median, wr.min,
                1.0, 1.0, "x", "vorn wall / bare wall per pair");
    fs::remove_all(dir);
    return 0;
}
