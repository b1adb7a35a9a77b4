// Committing many new files through the whole user path: a WebSocket client calls
// commit_changes on vorn --headless over /__bridge, against `git add -A` then `git commit`
// in a second worktree of the same repository, taken in alternating pairs in one run. Before
// every run, timed or not, the same new files are written (untimed) and the previous commit
// is taken back.
//
//   vorn_commit_bench [--vorn PATH] [new files] [pairs]     (default: 20000 new files, 5 pairs)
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

const std::map<std::string, std::string> kGitEnv = {{"LC_ALL", "C"}, {"GIT_TERMINAL_PROMPT", "0"}};

void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

void make_repo(const fs::path& repo) {
    fs::create_directories(repo);
    must_run({"git", "init", "-q", "-b", "main", repo.string()}, repo);
    must_run({"git", "config", "user.email", "bench@example.com"}, repo);
    must_run({"git", "config", "user.name", "bench"}, repo);
    write(repo / "README.md", "bench\n");
    must_run({"git", "add", "-A"}, repo);
    must_run({"git", "commit", "-q", "-m", "start"}, repo);
}

// The new files of one run, below `new/` of the tree; the last commit, when it holds them,
// is taken back first.
void prepare(const fs::path& tree, std::size_t files) {
    const std::string subject = must_run({"git", "log", "-1", "--format=%s"}, tree);
    if (subject.find("bench commit") != std::string::npos) must_run({"git", "reset", "-q", "--hard", "HEAD~1"}, tree);
    fs::remove_all(tree / "new");
    for (std::size_t i = 0; i < files; ++i) {
        const fs::path p = tree / "new" / fmt::format("d{:03}", i / 200) / fmt::format("file{:05}.txt", i);
        if (i % 200 == 0) fs::create_directories(p.parent_path());
        write(p, fmt::format("new file {}\n", i));
    }
}

fs::path fake_agent_dir(const fs::path& at) {
    fs::create_directories(at);
    write(at / "claude", "#!/bin/sh\nexec sleep 100000\n");
    fs::permissions(at / "claude", fs::perms::owner_all);
    return at;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const std::string vorn_bin = take_vorn_binary(args, VORN_BINARY);
    const std::size_t files = args.size() > 0 ? std::stoul(args[0]) : 20000;
    const int pairs = args.size() > 1 ? std::stoi(args[1]) : 5;

    const fs::path tmp = fs::temp_directory_path() / fmt::format("vorn-commit-bench-{}", getpid());
    fs::remove_all(tmp);
    fs::create_directories(tmp / "home");
    std::printf("vorn: %s\n%zu new files per commit\n", vorn_bin.c_str(), files);
    std::fflush(stdout);
    const fs::path repo = tmp / "repo";
    make_repo(repo);
    const fs::path ref_tree = tmp / "reference";
    must_run({"git", "worktree", "add", "-q", "-b", "reference", ref_tree.string()}, repo);
    const fs::path bin = fake_agent_dir(tmp / "bin");

    auto env = bench_environment(tmp, bin);
    HeadlessVorn vorn(vorn_bin, env, "/dev/null");
    BridgeClient client(vorn);
    client.send_ready();
    const Json info =
        client.invoke("spawn_agent", {{"workspace", repo.string()}, {"instruction", ""}, {"name", "bench"}});
    const std::string agent_id = info["id"];
    const fs::path tree = info["worktree_path"].get<std::string>();
    const Json commit_args = {{"agentId", agent_id}, {"message", "bench commit"}};
    const std::vector<std::string> add = {"git", "add", "-A"};
    const std::vector<std::string> commit = {"git", "commit", "-q", "-m", "bench commit"};
    auto reference = [&] {
        const RefRun a = run_reference(add, ref_tree, kGitEnv);
        const RefRun b = run_reference(commit, ref_tree, kGitEnv);
        return Sample{a.sample.wall_s + b.sample.wall_s, a.sample.cpu_s + b.sample.cpu_s};
    };
    auto ours = [&] {
        const CallRun r = timed_call(client, vorn, "commit_changes", commit_args);
        if (r.frame.find(fmt::format("\"files_changed\":{}", files)) == std::string::npos)
            std::printf("unexpected answer: %.300s\n", r.frame.c_str());
        return r.sample;
    };
    // Untimed: one of each, so both start from a warm page cache.
    prepare(tree, files);
    (void)ours();
    prepare(ref_tree, files);
    (void)reference();

    Pairs p;
    for (int i = 0; i < pairs; ++i) {
        Sample a, b;
        if (i % 2 == 0) {
            prepare(tree, files);
            a = ours();
            prepare(ref_tree, files);
            b = reference();
        } else {
            prepare(ref_tree, files);
            b = reference();
            prepare(tree, files);
            a = ours();
        }
        p.add(a, b);
    }
    print_pairs(fmt::format("commit_changes, {} new files", files).c_str(), "git add -A, then git commit", p);

    client.invoke("stop_agent", {{"agentId", agent_id}});
    vorn.stop();
    fs::remove_all(tmp);
    return 0;
}
