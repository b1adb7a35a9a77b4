// The change collection and the file listing against the raw git calls they are built
// on, on the same generated repository, in one run:
//   get_diff's collection       vs  git diff --numstat HEAD + git ls-files --others --exclude-standard
//   list_worktree_files' list   vs  git ls-files (and the same arguments it passes)
//
//   vorn_diff_bench [files] [changed]     (default: 50000 files, 2000 changed)
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "files/listing.hpp"
#include "platform/process.hpp"
#include "worktree/changes.hpp"

namespace fs = std::filesystem;
using namespace vorn;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 7;

void must(const std::vector<std::string>& argv, const fs::path& cwd) {
    ProcessSpec spec;
    spec.program = argv[0];
    spec.args.assign(argv.begin() + 1, argv.end());
    spec.cwd = cwd;
    auto r = run_process(spec);
    if (!r || !r->success()) {
        std::fprintf(stderr, "failed: %s\n%s\n", argv[1].c_str(), r ? r->err.c_str() : "");
        std::exit(1);
    }
}

std::size_t raw_git(const fs::path& cwd, std::vector<std::string> args) {
    ProcessSpec spec;
    spec.program = "git";
    spec.args = std::move(args);
    spec.cwd = cwd;
    spec.env = {{"LC_ALL", "C"}};
    auto r = run_process(spec);
    return r ? r->out.size() : 0;
}

void write(const fs::path& p, const std::string& s) {
    std::ofstream(p, std::ios::binary) << s;
}

template <class T>
T await(Runtime& rt, Task<T> task) {
    auto wrap = [](Task<T> t) -> Task<std::optional<T>> { co_return co_await std::move(t); };
    return std::move(*asio::co_spawn(rt.executor(), wrap(std::move(task)), asio::use_future).get());
}

template <class F>
double best_ms(F f) {
    double best = 1e300;
    for (int i = 0; i < kRounds; ++i) {
        const auto start = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return best;
}

fs::path generate(const fs::path& root, int files, int changed) {
    const fs::path repo = root / "repo";
    fs::create_directories(repo);
    must({"git", "init", "-q", "-b", "main", repo.string()}, root);
    must({"git", "config", "user.email", "b@example.com"}, repo);
    must({"git", "config", "user.name", "Bench"}, repo);
    must({"git", "config", "commit.gpgsign", "false"}, repo);
    write(repo / ".gitignore", "*.log\nbuild/\n");
    const int per_dir = 100;
    for (int i = 0; i < files; ++i) {
        const fs::path dir = repo / fmt::format("pkg{:03}", i / per_dir / 10) / fmt::format("mod{:04}", i / per_dir);
        if (i % per_dir == 0) fs::create_directories(dir);
        write(dir / fmt::format("file{:05}.txt", i), fmt::format("line one of {}\nline two\nline three\n", i));
    }
    must({"git", "add", "-A"}, repo);
    must({"git", "commit", "-q", "-m", "base"}, repo);

    // A third of the changes committed, a third staged, a third untracked.
    const int third = changed / 3;
    auto path_of = [&](int i) {
        return repo / fmt::format("pkg{:03}", i / per_dir / 10) / fmt::format("mod{:04}", i / per_dir) /
               fmt::format("file{:05}.txt", i);
    };
    const int stride = files / changed;
    for (int k = 0; k < third; ++k) write(path_of(k * stride), "committed change\n");
    must({"git", "commit", "-q", "-a", "-m", "work"}, repo);
    for (int k = third; k < 2 * third; ++k) write(path_of(k * stride), "staged change\nmore\n");
    must({"git", "add", "-u"}, repo);
    for (int k = 2 * third; k < changed; ++k) write(repo / fmt::format("untracked{:05}.txt", k), "new\n");
    write(repo / "noise.log", "ignored\n");
    return repo;
}

}  // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 50'000;
    const int changed = argc > 2 ? std::atoi(argv[2]) : 2'000;
    const fs::path root = fs::temp_directory_path() / fmt::format("vorn-diff-bench-{}", ::getpid());
    fs::create_directories(root);
    std::printf("generating %d files, %d changed...\n", files, changed);
    const fs::path repo = generate(root, files, changed);
    Runtime rt(2, 4);

    std::size_t ours_changes = 0;
    const double raw_diff = best_ms([&] {
        raw_git(repo, {"diff", "--numstat", "HEAD"});
        raw_git(repo, {"ls-files", "--others", "--exclude-standard"});
    });
    const double ours_diff = best_ms([&] {
        auto r = await(rt, worktree_diff(rt, "bench", repo));
        ours_changes = r ? r->changes.size() : 0;
    });

    std::size_t ours_entries = 0;
    const double raw_ls = best_ms([&] { raw_git(repo, {"ls-files"}); });
    const double raw_ls_same = best_ms([&] { raw_git(repo, {"ls-files", "-z", "--cached", "--others", "--exclude-standard"}); });
    const double ours_ls = best_ms([&] {
        auto r = await(rt, list_files(rt, repo, false));
        ours_entries = r ? r->files.size() : 0;
    });

    std::printf("best of %d runs\n", kRounds);
    std::printf("get_diff collection   %8.1f ms  (%zu changes)\n", ours_diff, ours_changes);
    std::printf("  raw numstat+others  %8.1f ms  ratio %.2f\n", raw_diff, ours_diff / raw_diff);
    std::printf("list_files            %8.1f ms  (%zu entries)\n", ours_ls, ours_entries);
    std::printf("  raw git ls-files    %8.1f ms  ratio %.2f\n", raw_ls, ours_ls / raw_ls);
    std::printf("  raw, same arguments %8.1f ms  ratio %.2f\n", raw_ls_same, ours_ls / raw_ls_same);
    rt.shutdown();
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
