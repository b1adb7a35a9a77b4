// The file listing and the change list through the whole user path: a WebSocket client
// calls vorn --headless over /__bridge, against the raw git calls those commands are built
// on, taken in alternating pairs in one run on the same generated repository:
//   list_worktree_files  vs  git ls-files -z --cached --others --exclude-standard
//   get_diff             vs  git diff --numstat -z --no-renames HEAD  +  git ls-files -z --others --exclude-standard,
//                        run at once as vorn runs them (and, apart, one after the other)
// and the resident memory of vorn before and after 100 listings.
//
//   vorn_diff_bench [--vorn PATH] [files] [changed]     (default: 50000 files, 20000 changed)
#include <fmt/format.h>

#include <chrono>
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

constexpr int kPairs = 20;
constexpr int kListings = 100;
const std::map<std::string, std::string> kGitEnv = {{"LC_ALL", "C"}, {"GIT_TERMINAL_PROMPT", "0"}};

void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

fs::path file_path(const fs::path& root, std::size_t i) {
    return root / fmt::format("pkg{:03}", i / 1000) / fmt::format("mod{:02}", (i / 50) % 20) /
           fmt::format("file{:05}.txt", i);
}

void make_repo(const fs::path& repo, std::size_t files) {
    fs::create_directories(repo);
    must_run({"git", "init", "-q", "-b", "main", repo.string()}, repo);
    must_run({"git", "config", "user.email", "bench@example.com"}, repo);
    must_run({"git", "config", "user.name", "bench"}, repo);
    write(repo / ".gitignore", "*.log\nbuild/\n");
    for (std::size_t i = 0; i < files; ++i) {
        const fs::path p = file_path(repo, i);
        if (i % 50 == 0) fs::create_directories(p.parent_path());
        write(p, fmt::format("line one of {}\nline two\n", i));
    }
    must_run({"git", "add", "-A"}, repo);
    must_run({"git", "commit", "-q", "-m", "files"}, repo);
}

// The agent program: waits quietly until it is stopped.
fs::path fake_agent_dir(const fs::path& at) {
    fs::create_directories(at);
    write(at / "claude", "#!/bin/sh\nexec sleep 100000\n");
    fs::permissions(at / "claude", fs::perms::owner_all);
    return at;
}

std::size_t count_nul(const std::string& s) {
    std::size_t n = 0;
    for (char c : s) n += c == '\0';
    return n;
}

void run(HeadlessVorn& vorn, const fs::path& repo, std::size_t changed, std::size_t files);

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const std::string vorn_bin = take_vorn_binary(args, VORN_BINARY);
    const std::size_t files = args.size() > 0 ? std::stoul(args[0]) : 50000;
    const std::size_t changed = args.size() > 1 ? std::stoul(args[1]) : 20000;

    const fs::path tmp = fs::temp_directory_path() / fmt::format("vorn-diff-bench-{}", getpid());
    fs::remove_all(tmp);
    fs::create_directories(tmp / "home");
    std::printf("vorn: %s\ngenerating %zu files...\n", vorn_bin.c_str(), files);
    std::fflush(stdout);
    const fs::path repo = tmp / "repo";
    make_repo(repo, files);
    const fs::path bin = fake_agent_dir(tmp / "bin");

    auto env = bench_environment(tmp, bin);
    // VORN_BENCH_STDERR=<file>: vorn logs there at debug level (off otherwise).
    const char* log_file = std::getenv("VORN_BENCH_STDERR");
    if (log_file) env["RUST_LOG"] = "vorn=debug";
    HeadlessVorn vorn(vorn_bin, env, log_file ? log_file : "/dev/null");
    // A run that breaks off says whether vorn ended or only the connection did.
    try {
        run(vorn, repo, changed, files);
    } catch (const std::exception& e) {
        std::printf("the run broke off: %s; vorn: %s%s\n", e.what(), vorn.state().c_str(),
                    log_file ? "" : " (VORN_BENCH_STDERR=<file> keeps its log)");
        vorn.stop();
        fs::remove_all(tmp);
        return 1;
    }
    vorn.stop();
    fs::remove_all(tmp);
    return 0;
}

namespace {

void run(HeadlessVorn& vorn, const fs::path& repo, std::size_t changed, std::size_t files) {
    BridgeClient client(vorn);
    client.send_ready();

    const Json info =
        client.invoke("spawn_agent", {{"workspace", repo.string()}, {"instruction", ""}, {"name", "bench"}});
    const std::string agent_id = info["id"];
    const fs::path tree = info["worktree_path"].get<std::string>();
    std::printf("agent worktree: %s\n", tree.c_str());
    for (std::size_t i = 0; i < changed && i < files; ++i) {
        std::ofstream(file_path(tree, i), std::ios::app) << "changed\n";
    }
    for (int i = 0; i < 100; ++i) write(tree / fmt::format("untracked{}.txt", i), "new\n");
    for (int i = 0; i < 100; ++i) write(tree / fmt::format("ignored{}.log", i), "ignored\n");

    const Json list_args = {{"agentId", agent_id}, {"showHidden", false}};
    const std::vector<std::string> ls = {"git",      "-c",       "core.quotePath=false", "ls-files", "-z",
                                         "--cached", "--others", "--exclude-standard"};
    // Untimed: warm the page cache and the index, and show both sides agree in size.
    std::string cap_note;
    {
        const Json listed = client.invoke("list_worktree_files", list_args);
        const RefRun ref = run_reference(ls, tree, kGitEnv);
        std::printf("list_worktree_files: %zu entries (files and folders); git ls-files: %zu files\n",
                    listed["files"].size(), count_nul(ref.out));
        // vorn stops at its cap; git lists everything: not the same work, and said so.
        if (listed["files"].size() >= 50000 && count_nul(ref.out) > listed["files"].size())
            cap_note = fmt::format("above the cap: vorn stops at 50,000 entries, git lists {}", count_nul(ref.out));
        const Json diff = client.invoke("get_diff", {{"agentId", agent_id}});
        std::printf("get_diff: %zu changes\n", diff["changes"].size());
    }
    // Idle: after the warm-up, with freed memory given back.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::uint64_t idle_rss = vorn.rss_bytes();

    Pairs list_pairs;
    for (int i = 0; i < kPairs; ++i) {
        Sample ours, ref;
        if (i % 2 == 0) {
            ours = timed_call(client, vorn, "list_worktree_files", list_args).sample;
            ref = run_reference(ls, tree, kGitEnv).sample;
        } else {
            ref = run_reference(ls, tree, kGitEnv).sample;
            ours = timed_call(client, vorn, "list_worktree_files", list_args).sample;
        }
        list_pairs.add(ours, ref);
    }
    // A hundred listings in all, as a session of browsing makes them; then the memory once the work ends.
    for (int i = kPairs; i < kListings; ++i) (void)timed_call(client, vorn, "list_worktree_files", list_args);
    const std::uint64_t after_rss = vorn.rss_bytes();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::uint64_t settled_rss = vorn.rss_bytes();
    print_pairs(fmt::format("list_worktree_files, {} files", files).c_str(),
                "git ls-files --cached --others --exclude-standard", list_pairs, cap_note);
    std::printf("RSS of vorn: idle %.1f MB; after %d listings %.1f MB; one second later %.1f MB (+%.1f MB over idle)\n",
                static_cast<double>(idle_rss) / 1e6, kListings, static_cast<double>(after_rss) / 1e6,
                static_cast<double>(settled_rss) / 1e6,
                (static_cast<double>(settled_rss) - static_cast<double>(idle_rss)) / 1e6);
    const double mib = 1 << 20;
    report_row(fmt::format("RSS after {} listings of {} files, over idle", kListings, files), "memory",
               (static_cast<double>(settled_rss) - static_cast<double>(idle_rss)) / mib,
               (static_cast<double>(settled_rss) - static_cast<double>(idle_rss)) / mib, 0, 0, "MiB",
               fmt::format("idle {:.1f} MiB, one second after the work {:.1f} MiB", static_cast<double>(idle_rss) / mib,
                           static_cast<double>(settled_rss) / mib));

    const std::vector<std::string> numstat = {
        "git", "-c", "core.quotePath=false", "diff", "--numstat", "-z", "--no-renames", "HEAD", "--"};
    const std::vector<std::string> others = {"git", "-c",       "core.quotePath=false", "ls-files",
                                             "-z",  "--others", "--exclude-standard"};
    auto raw_calls_in_turn = [&] {
        const RefRun a = run_reference(numstat, tree, kGitEnv);
        const RefRun b = run_reference(others, tree, kGitEnv);
        return Sample{a.sample.wall_s + b.sample.wall_s, a.sample.cpu_s + b.sample.cpu_s};
    };
    // vorn starts both calls together: so does the like-for-like reference.
    auto raw_calls_at_once = [&] {
        const double start = now_seconds();
        RefRun b;
        std::thread second([&] { b = run_reference(others, tree, kGitEnv); });
        const RefRun a = run_reference(numstat, tree, kGitEnv);
        second.join();
        return Sample{now_seconds() - start, a.sample.cpu_s + b.sample.cpu_s};
    };
    const Json diff_args = {{"agentId", agent_id}};
    Pairs at_once_pairs, in_turn_pairs;
    for (int i = 0; i < kPairs; ++i) {
        Sample ours, at_once, in_turn;
        if (i % 2 == 0) {
            ours = timed_call(client, vorn, "get_diff", diff_args).sample;
            at_once = raw_calls_at_once();
            in_turn = raw_calls_in_turn();
        } else {
            in_turn = raw_calls_in_turn();
            at_once = raw_calls_at_once();
            ours = timed_call(client, vorn, "get_diff", diff_args).sample;
        }
        at_once_pairs.add(ours, at_once);
        in_turn_pairs.add(ours, in_turn);
    }
    print_pairs(fmt::format("get_diff, {} files, {} changed", files, changed).c_str(),
                "git diff --numstat HEAD + git ls-files --others, at once", at_once_pairs);
    print_pairs(fmt::format("get_diff, {} files, {} changed, against git in turn", files, changed).c_str(),
                "the two git calls one after the other", in_turn_pairs);

    client.invoke("stop_agent", {{"agentId", agent_id}});
}

}  // namespace
