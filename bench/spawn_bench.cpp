// Spawning an agent through the whole user path: spawn_agent over /__bridge of vorn
// --headless, timed until the agent's first output reaches the client as an event (and,
// beside it, until the "agent-spawned" event), against what the work needs at the least:
// `git worktree add -b <branch> <folder> HEAD` and starting the agent program, until its
// first output comes through a pipe (or until it runs), in alternating pairs in one run, on a
// small repository and on one of 10,000 files. Each agent is stopped and its worktree
// removed between pairs, untimed.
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
// returns once the program is executing) and until its first output arrives on a pipe. Its
// CPU is what it took up to then, read when it is ended at once.
struct Started {
    Sample running, first_output;
};
Started start_agent(const fs::path& program, const fs::path& cwd) {
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    const double start = now_seconds();
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, environ);
    const double running = now_seconds() - start;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return {};
    }
    char byte = 0;
    while (read(out[0], &byte, 1) < 0 && errno == EINTR) {
    }
    const double first = now_seconds() - start;
    close(out[0]);
    kill(pid, SIGKILL);
    rusage ru{};
    while (wait4(pid, nullptr, 0, &ru) < 0 && errno == EINTR) {
    }
    const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                       static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    return Started{{running, cpu}, {first, cpu}};
}

fs::path make_repo(const fs::path& repo, int files) {
    fs::create_directories(repo / "src");
    must_run({"git", "init", "-q", "-b", "main", repo.string()}, repo);
    must_run({"git", "config", "user.email", "bench@example.com"}, repo);
    must_run({"git", "config", "user.name", "bench"}, repo);
    for (int i = 0; i < files; ++i) {
        const fs::path dir = repo / "src" / fmt::format("d{}", i / 100);
        if (i % 100 == 0) fs::create_directories(dir);
        write(dir / fmt::format("f{}.txt", i), fmt::format("file {}\n", i));
    }
    write(repo / "README.md", "bench\n");
    must_run({"git", "add", "-A"}, repo);
    must_run({"git", "commit", "-q", "-m", "start"}, repo);
    return repo;
}

void run(const std::string& vorn_bin, const fs::path& tmp, const fs::path& bin, const fs::path& repo, int pairs,
         const std::string& label) {
    const auto env = bench_environment(tmp, bin);
    HeadlessVorn vorn(vorn_bin, env);
    BridgeClient client(vorn);
    client.send_ready();

    const std::map<std::string, std::string> git_env = {{"LC_ALL", "C"}, {"GIT_TERMINAL_PROMPT", "0"}};
    struct Ours {
        Sample spawned, first_output;
    };
    auto ours = [&](int i) {
        const std::string id = fmt::format("bench-{}", i);
        // Shown at once, as the page shows an agent it just made: its output comes as events.
        client.invoke("set_selected_agent", {{"agentId", id}});
        const double cpu0 = vorn.cpu_seconds();
        const double start = now_seconds();
        client.send_invoke("spawn_agent",
                           {{"workspace", repo.string()}, {"instruction", ""}, {"name", "bench"}, {"agentId", id}});
        const Json info = client.wait_event(
            "agent-spawned", [&](const Json& p) { return p.value("id", "") == id; }, true);
        const Sample spawned{now_seconds() - start, vorn.cpu_seconds() - cpu0};
        (void)client.wait_event(
            "agent-output", [&](const Json& p) { return p.value("agent_id", "") == id; }, true);
        const Sample first{now_seconds() - start, vorn.cpu_seconds() - cpu0};
        // Removing the agent removes its worktree and branch; the git calls make sure.
        client.invoke("remove_agent", {{"agentId", id}});
        (void)run_reference({"git", "worktree", "remove", "--force", info["worktree_path"].get<std::string>()}, repo);
        (void)run_reference({"git", "branch", "-D", "vorn/" + id}, repo);
        return Ours{spawned, first};
    };
    // The git call once per pair, then the program started and read until its first output.
    auto reference = [&](int i) {
        const fs::path folder = tmp / fmt::format("ref-tree-{}", i);
        const std::string branch = fmt::format("ref/{}", i);
        const RefRun add = run_reference({"git", "-c", "core.quotePath=false", "worktree", "add", "-b", branch,
                                          "--end-of-options", folder.string(), "HEAD"},
                                         repo, git_env);
        const Started started = start_agent(bin / "claude", folder);
        must_run({"git", "worktree", "remove", "--force", folder.string()}, repo);
        must_run({"git", "branch", "-D", branch}, repo);
        const auto plus = [&](const Sample& s) {
            return Sample{add.sample.wall_s + s.wall_s, add.sample.cpu_s + s.cpu_s};
        };
        return Started{plus(started.running), plus(started.first_output)};
    };
    // One untimed pair warms both paths.
    (void)ours(-1);
    (void)reference(-1);
    Pairs spawned, first;
    for (int i = 0; i < pairs; ++i) {
        Ours a;
        Started b;
        if (i % 2 == 0) {
            a = ours(i);
            b = reference(i);
        } else {
            b = reference(i);
            a = ours(i);
        }
        spawned.add(a.spawned, b.running);
        first.add(a.first_output, b.first_output);
    }
    print_pairs(fmt::format("spawn_agent to first output, {}", label).c_str(),
                "git worktree add + the agent to its first output", first);
    print_pairs(fmt::format("spawn_agent to \"agent-spawned\", {}", label).c_str(),
                "git worktree add + start of the agent", spawned);
    vorn.stop();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const std::string vorn_bin = take_vorn_binary(args, VORN_BINARY);
    const int pairs = args.empty() ? 15 : std::stoi(args[0]);

    const fs::path tmp = fs::temp_directory_path() / fmt::format("vorn-spawn-bench-{}", getpid());
    fs::remove_all(tmp);
    fs::create_directories(tmp / "home");
    // The agent program: it prints its first line and stays until stopped.
    const fs::path bin = tmp / "bin";
    fs::create_directories(bin);
    write(bin / "claude", "#!/bin/sh\nprintf 'ready\\n'\nexec sleep 100000\n");
    fs::permissions(bin / "claude", fs::perms::owner_all);
    std::printf("vorn: %s\n", vorn_bin.c_str());
    run(vorn_bin, tmp, bin, make_repo(tmp / "small", 40), pairs, "small repository");
    run(vorn_bin, tmp, bin, make_repo(tmp / "large", 10000), pairs, "10,000-file repository");
    fs::remove_all(tmp);
    return 0;
}
