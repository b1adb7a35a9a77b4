// Spawning an agent through the whole user path: spawn_agent over /__bridge of vorn
// --headless, timed until the "agent-spawned" event reaches the client, against what the
// work needs at the least: `git worktree add -b <branch> <folder> HEAD` and starting the agent
// program (timed until it runs, as vorn's event comes once it has started it; the figure with
// the program run to its exit is shown beside), in alternating pairs in one run on a small
// repository. Each agent is stopped and its worktree removed between pairs, untimed.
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

// Starts the agent program as vorn would at the least, timed until it runs (the spawn
// returns once the program is executing): vorn's timer stops at "agent-spawned", before
// the program has done anything either. Its CPU is what it took up to then, read when it is
// ended at once.
Sample start_agent(const fs::path& program, const fs::path& cwd) {
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    const double start = now_seconds();
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, environ);
    const double wall = now_seconds() - start;
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return {};
    kill(pid, SIGKILL);
    rusage ru{};
    while (wait4(pid, nullptr, 0, &ru) < 0 && errno == EINTR) {
    }
    return Sample{wall, static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6};
}

// The same program run until it leaves (at once here): the figure this benchmark used to
// compare with, kept beside the like-for-like one.
Sample run_agent_to_exit(const fs::path& program, const fs::path& cwd) {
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
    // The git call once per pair; the two ways of starting the program each after it.
    struct Reference {
        Sample started, ran;
    };
    auto reference = [&](int i) {
        const fs::path folder = tmp / fmt::format("ref-tree-{}", i);
        const std::string branch = fmt::format("ref/{}", i);
        const RefRun add = run_reference({"git", "-c", "core.quotePath=false", "worktree", "add", "-b", branch,
                                          "--end-of-options", folder.string(), "HEAD"},
                                         repo, git_env);
        const Sample started = start_agent(bin / "claude", folder);
        const Sample ran = run_agent_to_exit(bin / "claude", folder);
        must_run({"git", "worktree", "remove", "--force", folder.string()}, repo);
        must_run({"git", "branch", "-D", branch}, repo);
        return Reference{{add.sample.wall_s + started.wall_s, add.sample.cpu_s + started.cpu_s},
                         {add.sample.wall_s + ran.wall_s, add.sample.cpu_s + ran.cpu_s}};
    };
    // One untimed pair warms both paths.
    (void)ours(-1);
    (void)reference(-1);
    Pairs started, ran;
    for (int i = 0; i < pairs; ++i) {
        Sample a;
        Reference b;
        if (i % 2 == 0) {
            a = ours(i);
            b = reference(i);
        } else {
            b = reference(i);
            a = ours(i);
        }
        started.add(a, b.started);
        ran.add(a, b.ran);
    }
    print_pairs("spawn_agent to \"agent-spawned\", small repository", "git worktree add + start of the agent", started);
    print_pairs("  the same vorn runs", "git worktree add + the agent run to its exit", ran);
    vorn.stop();
    fs::remove_all(tmp);
    return 0;
}
