// Spawning an agent through the whole user path: spawn_agent over /__bridge of vorn
// --headless, timed until the "agent-spawned" event reaches the client, against what the
// work needs at the least: `git worktree add -b <branch> <folder> HEAD` and starting the agent
// program, in alternating pairs in one run on a small repository. Each agent is stopped
// and its worktree removed between pairs, untimed.
//
//   vorn_spawn_bench [--vorn PATH] [pairs]     (default: 15)
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.hpp"

namespace fs = std::filesystem;
using namespace vorn::bench;

namespace {

void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Starts the agent program as vorn would at the least (it leaves at once here).
Sample exec_agent(const fs::path& program, const fs::path& cwd) {
    return run_reference({program.string()}, cwd, {{"VORN_BENCH_EXIT", "1"}}).sample;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const std::string vorn_bin = take_vorn_binary(args, VORN_BINARY);
    const int pairs = args.empty() ? 15 : std::stoi(args[0]);

    const fs::path tmp = fs::temp_directory_path() / fmt::format("vorn-spawn-bench-{}", getpid());
    fs::remove_all(tmp);
    fs::create_directories(tmp / "home");
    const fs::path repo = tmp / "repo";
    fs::create_directories(repo / "src");
    must_run({"git", "init", "-q", "-b", "main", repo.string()}, repo);
    must_run({"git", "config", "user.email", "bench@example.com"}, repo);
    must_run({"git", "config", "user.name", "bench"}, repo);
    for (int i = 0; i < 40; ++i) write(repo / "src" / fmt::format("f{}.txt", i), fmt::format("file {}\n", i));
    write(repo / "README.md", "small\n");
    must_run({"git", "add", "-A"}, repo);
    must_run({"git", "commit", "-q", "-m", "start"}, repo);

    // The agent program: started, it stays until stopped; the reference asks it to leave
    // at once, as only its start is measured.
    const fs::path bin = tmp / "bin";
    fs::create_directories(bin);
    write(bin / "claude", "#!/bin/sh\n[ -n \"$VORN_BENCH_EXIT\" ] && exit 0\nexec sleep 100000\n");
    fs::permissions(bin / "claude", fs::perms::owner_all);

    const auto env = bench_environment(tmp, bin);
    std::printf("vorn: %s\n", vorn_bin.c_str());
    HeadlessVorn vorn(vorn_bin, env);
    BridgeClient client(vorn);
    client.send_ready();

    const std::map<std::string, std::string> git_env = {{"LC_ALL", "C"}, {"GIT_TERMINAL_PROMPT", "0"}};
    auto ours = [&](int i) {
        const std::string id = fmt::format("bench-{}", i);
        const double cpu0 = vorn.cpu_seconds();
        const double start = now_seconds();
        client.send_invoke("spawn_agent",
                           {{"workspace", repo.string()}, {"instruction", ""}, {"name", "bench"}, {"agentId", id}});
        const Json info = client.wait_event("agent-spawned", [&](const Json& p) { return p.value("id", "") == id; }, true);
        Sample s{now_seconds() - start, vorn.cpu_seconds() - cpu0};
        // Removing the agent removes its worktree and branch; the git calls make sure.
        client.invoke("remove_agent", {{"agentId", id}});
        (void)run_reference({"git", "worktree", "remove", "--force", info["worktree_path"].get<std::string>()}, repo);
        (void)run_reference({"git", "branch", "-D", "vorn/" + id}, repo);
        return s;
    };
    auto reference = [&](int i) {
        const fs::path folder = tmp / fmt::format("ref-tree-{}", i);
        const std::string branch = fmt::format("ref/{}", i);
        const RefRun add = run_reference({"git", "-c", "core.quotePath=false", "worktree", "add", "-b", branch,
                                          "--end-of-options", folder.string(), "HEAD"},
                                         repo, git_env);
        const Sample started = exec_agent(bin / "claude", folder);
        must_run({"git", "worktree", "remove", "--force", folder.string()}, repo);
        must_run({"git", "branch", "-D", branch}, repo);
        return Sample{add.sample.wall_s + started.wall_s, add.sample.cpu_s + started.cpu_s};
    };
    // One untimed pair warms both paths.
    (void)ours(-1);
    (void)reference(-1);
    Pairs p;
    for (int i = 0; i < pairs; ++i) {
        Sample a, b;
        if (i % 2 == 0) {
            a = ours(i);
            b = reference(i);
        } else {
            b = reference(i);
            a = ours(i);
        }
        p.add(a, b);
    }
    print_pairs("spawn_agent to \"agent-spawned\", small repository", "git worktree add + exec of the agent", p);
    vorn.stop();
    fs::remove_all(tmp);
    return 0;
}
