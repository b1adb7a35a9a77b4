// The inline TODO scan against ripgrep on the same trees, in one run. ripgrep gets the same
// ignore behaviour: hidden files skipped, ignore files honoured, the same folder names and
// the same file size limit left out.
//
//   vorn_todos_bench [tree ...]     (default: /usr/include and a generated repository)
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "todos/inline.hpp"

namespace fs = std::filesystem;
using namespace vorn;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 5;

struct Timing {
    double best_ms = 1e300;
    std::size_t matches = 0;
};

template <class F>
Timing best_of(F f) {
    Timing t;
    for (int i = 0; i < kRounds; ++i) {
        const auto start = Clock::now();
        t.matches = f();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        t.best_ms = std::min(t.best_ms, ms);
    }
    return t;
}

std::size_t count_lines(const std::string& s) {
    std::size_t n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

std::size_t run_rg(const fs::path& root, bool single_thread) {
    ProcessSpec spec;
    spec.program = "rg";
    spec.args = {"-n", "--no-messages", "--max-filesize", "4M"};
    if (single_thread) spec.args.push_back("-j1");
    for (const char* name : {"node_modules", "target", "dist", "build", ".worktrees", ".next", ".cache"}) {
        spec.args.push_back("-g");
        spec.args.push_back(fmt::format("!{}", name));
    }
    spec.args.push_back("\\b(TODO|FIXME|HACK|XXX):?");
    spec.args.push_back(root.string());
    auto r = run_process(spec);
    if (!r.ok()) {
        fmt::print(stderr, "rg could not run: {}\n", r.error().message());
        std::exit(1);
    }
    return count_lines(r.value().out);
}

fs::path generate_tree(const fs::path& at) {
    fs::remove_all(at);
    fs::create_directories(at);
    ProcessSpec init;
    init.program = "git";
    init.args = {"init", "-q", at.string()};
    (void)run_process(init);
    std::ofstream(at / ".gitignore") << "*.o\ngenerated/\n/logs\n!keep.o\n";
    std::string body;
    for (int l = 0; l < 400; ++l) {
        if (l % 97 == 0) {
            body += "    // TODO: handle the case of line " + std::to_string(l) + "\n";
        } else if (l % 151 == 0) {
            body += "    x = y; // FIXME later\n";
        } else {
            body += "    int value_" + std::to_string(l) + " = compute(a, b, c) + other_function(d);\n";
        }
    }
    for (int d = 0; d < 200; ++d) {
        const fs::path dir = at / fmt::format("mod{}", d) / fmt::format("sub{}", d % 7);
        fs::create_directories(dir);
        for (int f = 0; f < 60; ++f) std::ofstream(dir / fmt::format("file{}.cpp", f)) << body;
        std::ofstream(dir / "ignored.o") << body;
        fs::create_directories(dir / "generated");
        std::ofstream(dir / "generated" / "gen.cpp") << body;
    }
    return at;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<fs::path> trees;
    for (int i = 1; i < argc; ++i) trees.emplace_back(argv[i]);
    if (trees.empty()) {
        trees.emplace_back("/usr/include");
        trees.push_back(generate_tree(fs::temp_directory_path() / "vorn-todos-bench-tree"));
    }
    InlineScanLimits unlimited;
    unlimited.max_files = SIZE_MAX;
    unlimited.max_matches = SIZE_MAX;
    for (const auto& tree : trees) {
        // One untimed pass of each warms the page cache.
        (void)scan_inline_todos(tree, unlimited);
        (void)run_rg(tree, true);
        const Timing ours = best_of([&] { return scan_inline_todos(tree, unlimited).size(); });
        const Timing rg1 = best_of([&] { return run_rg(tree, true); });
        const Timing rgn = best_of([&] { return run_rg(tree, false); });
        fmt::print("{}\n", tree.string());
        fmt::print("  list_inline_todos scan : {:8.1f} ms  {} matches\n", ours.best_ms, ours.matches);
        fmt::print("  rg -n -j1              : {:8.1f} ms  {} matches   ratio {:.2f}\n", rg1.best_ms, rg1.matches,
                   ours.best_ms / rg1.best_ms);
        fmt::print("  rg -n (all threads)    : {:8.1f} ms  {} matches   ratio {:.2f}\n", rgn.best_ms, rgn.matches,
                   ours.best_ms / rgn.best_ms);
    }
    return 0;
}
