// Memory that comes back: agents spawned and removed over and over through the whole user
// path (spawn_agent, then remove_agent, over /__bridge of vorn --headless, on a small
// repository), with the vorn process's resident memory, descriptors and threads read after
// each step of cycles. Run twice in one go: agents that print nothing, and agents that print
// a screen of output before they wait. What must hold: the resident memory after the last
// cycle stays near the one after the first few; descriptors and threads stay flat.
//
//   vorn_cycle_bench [--vorn PATH] [cycles]     (default: 300)
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"

namespace fs = std::filesystem;
using namespace vorn::bench;

namespace {

std::size_t entries(const fs::path& dir) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    return n;
}

struct Reading {
    int cycles = 0;
    std::uint64_t rss = 0;
    std::size_t fds = 0, threads = 0;
};

Reading read_process(pid_t pid, int cycles) {
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    return Reading{cycles, process_rss_bytes(pid), entries(proc / "fd"), entries(proc / "task")};
}

void run(const std::string& vorn_bin, int cycles, bool prints) {
    const fs::path tmp = fs::temp_directory_path() / fmt::format("vorn-cycle-bench-{}", getpid());
    fs::remove_all(tmp);
    const fs::path repo = tmp / "repo", bin = tmp / "bin";
    fs::create_directories(repo);
    fs::create_directories(bin);
    must_run({"git", "init", "-q", "-b", "main", repo.string()}, repo);
    must_run({"git", "config", "user.email", "bench@example.com"}, repo);
    must_run({"git", "config", "user.name", "bench"}, repo);
    std::ofstream(repo / "README.md") << "small\n";
    must_run({"git", "add", "-A"}, repo);
    must_run({"git", "commit", "-q", "-m", "start"}, repo);
    // The agent program: a screen of output (80 lines) or none, then it waits to be stopped.
    std::string script = "#!/bin/sh\n";
    if (prints)
        script += "i=0; while [ $i -lt 80 ]; do echo \"line $i of the agent's first screen\"; i=$((i+1)); done\n";
    script += "exec sleep 100000\n";
    std::ofstream(bin / "claude") << script;
    fs::permissions(bin / "claude", fs::perms::owner_all);

    HeadlessVorn vorn(vorn_bin, bench_environment(tmp, bin));
    BridgeClient client(vorn);
    client.send_ready();
    std::vector<Reading> readings{read_process(vorn.pid(), 0)};
    const double cpu0 = vorn.cpu_seconds(), t0 = now_seconds();
    for (int i = 1; i <= cycles; ++i) {
        const std::string id = fmt::format("cycle-{}", i);
        client.invoke("spawn_agent",
                      {{"workspace", repo.string()}, {"instruction", ""}, {"name", "cycle"}, {"agentId", id}});
        if (prints) {
            // Its output is in before it goes (read from its buffer: only a shown agent streams).
            while (client.invoke("get_agent_tail", {{"agentId", id}}).get<std::string>().find("line 79 of") ==
                   std::string::npos) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        client.invoke("remove_agent", {{"agentId", id}});
        if (i == 10 || i % 50 == 0 || i == cycles) {
            // Removal finishes its clean-up in the background: let it settle first.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            readings.push_back(read_process(vorn.pid(), i));
        }
    }
    const double wall = now_seconds() - t0, cpu = vorn.cpu_seconds() - cpu0;

    std::printf("%s: %d cycles of spawn_agent + remove_agent, %.2f ms wall and %.2f ms vorn CPU per cycle\n",
                prints ? "agents printing 80 lines" : "silent agents", cycles, wall / cycles * 1e3, cpu / cycles * 1e3);
    std::printf("  %8s %12s %8s %8s\n", "cycles", "RSS MiB", "fds", "threads");
    for (const auto& r : readings) {
        std::printf("  %8d %12.2f %8zu %8zu\n", r.cycles, static_cast<double>(r.rss) / (1 << 20), r.fds, r.threads);
    }
    const Reading* ten = nullptr;
    for (const auto& r : readings) {
        if (r.cycles == 10) ten = &r;
    }
    if (ten) {
        const double grown = (static_cast<double>(readings.back().rss) - static_cast<double>(ten->rss)) / (1 << 20);
        std::printf("  RSS after %d cycles - after 10: %+.2f MiB (%.1f KiB per cycle)\n", readings.back().cycles, grown,
                    grown * 1024 / std::max(1, readings.back().cycles - 10));
        report_row(fmt::format("RSS over {} spawn/remove cycles, {}", readings.back().cycles,
                               prints ? "agents printing" : "silent agents"),
                   "memory", grown, grown, 0, 0, "MiB", "after the last cycle less after the tenth");
    }
    std::fflush(stdout);
    vorn.stop();
    fs::remove_all(tmp);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const std::string vorn_bin = take_vorn_binary(args, VORN_BINARY);
    const int cycles = args.empty() ? 300 : std::stoi(args[0]);
    std::printf("vorn: %s\n", vorn_bin.c_str());
    run(vorn_bin, cycles, false);
    run(vorn_bin, cycles, true);
    return 0;
}
