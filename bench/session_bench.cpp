// Saving and restoring a session of many agents through the whole user path, over /__bridge
// of vorn --headless: agents spawned on a small repository, persist_session with every
// agent's terminal contents as the page sends them (a full scroll-back each), and
// restore_session in a fresh vorn on the same data folder, each answer timed from sending to
// its last byte. The reference of each pair is `get_agents` in the same vorn: the round trip
// of a command that does no work, so the figure is what the save or the restore adds.
//
//   vorn_session_bench [--vorn PATH] [agents] [pairs]     (default: 16 agents, 9 pairs)
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.hpp"

namespace fs = std::filesystem;
using namespace vorn::bench;

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const std::string vorn_bin = take_vorn_binary(args, VORN_BINARY);
    const int agents = args.size() > 0 ? std::stoi(args[0]) : 16;
    const int pairs = args.size() > 1 ? std::stoi(args[1]) : 9;

    const fs::path tmp = fs::temp_directory_path() / fmt::format("vorn-session-bench-{}", getpid());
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
    std::ofstream(bin / "claude") << "#!/bin/sh\nexec sleep 100000\n";
    fs::permissions(bin / "claude", fs::perms::owner_all);
    const auto env = bench_environment(tmp, bin);
    std::printf("vorn: %s\n%d agents, 5000 lines of scroll-back each\n", vorn_bin.c_str(), agents);

    // A full terminal of each agent, as the page reads it out of its terminal.
    Json buffers = Json::object();
    std::vector<std::string> ids;
    Pairs save, restore;
    {
        HeadlessVorn vorn(vorn_bin, env);
        BridgeClient client(vorn);
        client.send_ready();
        for (int i = 0; i < agents; ++i) {
            const Json info = client.invoke(
                "spawn_agent",
                {{"workspace", repo.string()}, {"instruction", ""}, {"name", fmt::format("agent {}", i)}});
            ids.push_back(info["id"].get<std::string>());
        }
        for (const auto& id : ids) {
            Json lines = Json::array();
            for (int l = 0; l < 5000; ++l)
                lines.push_back(
                    fmt::format("\x1b[32m{}\x1b[0m line {:5} of the agent's scroll-back, text as wide as a "
                                "terminal of 120 columns fills it \xE2\x9D\xAF ok",
                                id.substr(0, 8), l));
            buffers[id] = std::move(lines);
        }
        const Json persist_args = {{"buffers", buffers}, {"workspaceOrder", Json::array({repo.string()})}};
        (void)timed_call(client, vorn, "persist_session", persist_args);
        for (int i = 0; i < pairs; ++i) {
            const Sample a = timed_call(client, vorn, "persist_session", persist_args).sample;
            const Sample b = timed_call(client, vorn, "get_agents", Json::object()).sample;
            save.add(a, b);
        }
        // The last save reaches the file before the program ends.
        client.invoke("exit_app", Json::object());
        for (int i = 0; i < 200 && vorn.state() == "still running"; ++i) usleep(50000);
    }
    for (int i = 0; i < pairs + 1; ++i) {
        HeadlessVorn vorn(vorn_bin, env);
        BridgeClient client(vorn);
        client.send_ready();
        const Sample ref = timed_call(client, vorn, "get_agents", Json::object()).sample;
        const CallRun r = timed_call(client, vorn, "restore_session", Json::object());
        if (r.frame.find(R"("ok":true)") == std::string::npos) {
            std::fprintf(stderr, "restore failed: %.300s\n", r.frame.c_str());
            return 1;
        }
        if (i > 0) restore.add(r.sample, ref);  // the first warms the caches
    }
    print_pairs(fmt::format("persist_session, {} agents with full buffers", agents).c_str(),
                "get_agents (a round trip doing no work)", save);
    print_pairs(fmt::format("restore_session, {} agents with full buffers", agents).c_str(),
                "get_agents (a round trip doing no work)", restore);
    fs::remove_all(tmp);
    return 0;
}
