// The inline TODO scan through the whole user path (list_inline_todos over /__bridge of
// vorn --headless, a fresh scan each time) against ripgrep on the same tree, in alternating
// pairs in one run. ripgrep gets the same ignore behaviour: hidden files skipped, ignore
// files honoured, the same folder names left out, and no size limit (the scan has none).
// Two trees of 40,000 files: one with a 1,600-line .gitignore, one with a small .gitignore.
// The scan searches on as many threads as vorn gives it (the cores, at most eight): rg gets
// the same number (-j), and, apart, one thread (-j1). Markers are rare, so the scan's match
// cap is not reached and both sides read every file.
//
//   vorn_todos_bench [--vorn PATH] [files]     (default: 40000)
#include <fmt/format.h>

#include <algorithm>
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

constexpr int kPairs = 9;

void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// A .gitignore like a large generated one: names, extensions, prefixes, anchored paths,
// folder patterns and a few globs, none of which matches the tree's own files.
std::string big_gitignore(std::size_t lines) {
    std::string out = "# generated\n";
    for (std::size_t i = 0; i < lines; ++i) {
        switch (i % 8) {
            case 0: out += fmt::format("cache-{}\n", i); break;
            case 1: out += fmt::format("*.ext{}\n", i); break;
            case 2: out += fmt::format("tmp{}*\n", i); break;
            case 3: out += fmt::format("/out{}/\n", i); break;
            case 4: out += fmt::format("gen{}/\n", i); break;
            case 5: out += fmt::format("docs/build{}/*.html\n", i); break;
            case 6: out += fmt::format("**/logs{}/**\n", i); break;
            case 7: out += fmt::format("!keep{}.ext{}\n", i, i - 6); break;
        }
    }
    out += "*.o\ngenerated/\n";
    return out;
}

fs::path make_tree(const fs::path& at, std::size_t files, const std::string& gitignore) {
    fs::create_directories(at);
    must_run({"git", "init", "-q", at.string()}, at);
    write(at / ".gitignore", gitignore);
    std::string body;
    for (int l = 0; l < 60; ++l) body += fmt::format("    int value_{} = compute(a, b, c) + other_function(d);\n", l);
    const std::string marked = body + "    // TODO: handle this case\n";
    for (std::size_t i = 0; i < files; ++i) {
        const fs::path dir = at / fmt::format("mod{:03}", i / 400) / fmt::format("sub{}", (i / 40) % 10);
        if (i % 40 == 0) {
            fs::create_directories(dir / "generated");
            write(dir / "ignored.o", marked);
            write(dir / "generated" / "gen.cpp", marked);
        }
        write(dir / fmt::format("file{:05}.cpp", i), i % 199 == 0 ? marked : body);
    }
    return at;
}

// The threads vorn's scan searches on.
unsigned scan_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 8u); }

std::vector<std::string> rg_args(const fs::path& root, unsigned threads) {
    std::vector<std::string> a = {"rg", "-n", "--no-messages"};
    a.push_back(fmt::format("-j{}", threads));
    for (const char* name : {"node_modules", "target", "dist", "build", ".worktrees", ".next", ".cache"}) {
        a.push_back("-g");
        a.push_back(fmt::format("!{}", name));
    }
    a.push_back("\\b(TODO|FIXME|HACK|XXX):?");
    a.push_back(root.string());
    return a;
}

std::size_t count_lines(const std::string& s) {
    std::size_t n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

void compare(BridgeClient& client, const HeadlessVorn& vorn, const fs::path& tree, const char* title,
             std::size_t files) {
    const Json args = {{"workspace", tree.string()}, {"force", true}};
    const unsigned threads = scan_threads();
    const auto rg_same = rg_args(tree, threads);
    const auto rg_one = rg_args(tree, 1);
    // Untimed: warm the page cache and show both sides find the same markers.
    const Json items = client.invoke("list_inline_todos", args);
    const RefRun first = run_reference(rg_same, tree);
    std::printf("%s: list_inline_todos %zu items, rg %zu lines\n", tree.c_str(), items.size(), count_lines(first.out));
    // vorn stops at its caps; rg reads on: above them it is not the same work, and said so.
    std::string note;
    if (files > 50000) note = fmt::format("above the cap: vorn scans 50,000 files of {}", files);
    if (items.size() >= 500)
        note += fmt::format("{}above the cap: vorn stops at 500 matches, rg found {}", note.empty() ? "" : "; ",
                            count_lines(first.out));
    Pairs same, one;
    for (int i = 0; i < kPairs; ++i) {
        Sample ours, ref_same, ref_one;
        if (i % 2 == 0) {
            ours = timed_call(client, vorn, "list_inline_todos", args).sample;
            ref_same = run_reference(rg_same, tree).sample;
            ref_one = run_reference(rg_one, tree).sample;
        } else {
            ref_one = run_reference(rg_one, tree).sample;
            ref_same = run_reference(rg_same, tree).sample;
            ours = timed_call(client, vorn, "list_inline_todos", args).sample;
        }
        same.add(ours, ref_same);
        one.add(ours, ref_one);
    }
    print_pairs(title, fmt::format("rg -n -j{} (the scan's threads)", threads).c_str(), same, note);
    print_pairs(fmt::format("{}, against one thread", title).c_str(), "rg -n -j1", one, note);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const std::string vorn_bin = take_vorn_binary(args, VORN_BINARY);
    const std::size_t files = args.empty() ? 40000 : std::stoul(args[0]);

    const fs::path tmp = fs::temp_directory_path() / fmt::format("vorn-todos-bench-{}", getpid());
    fs::remove_all(tmp);
    fs::create_directories(tmp / "home");
    std::printf("vorn: %s\ngenerating two trees of %zu files...\n", vorn_bin.c_str(), files);
    std::fflush(stdout);
    const fs::path big = make_tree(tmp / "big-ignore", files, big_gitignore(1600));
    const fs::path small = make_tree(tmp / "small-ignore", files, "*.o\ngenerated/\n/logs\n!keep.o\n");

    const auto env = bench_environment(tmp);
    HeadlessVorn vorn(vorn_bin, env);
    BridgeClient client(vorn);
    compare(client, vorn, big, fmt::format("list_inline_todos, {} files, 1,600-line .gitignore", files).c_str(), files);
    compare(client, vorn, small, fmt::format("list_inline_todos, {} files, small .gitignore", files).c_str(), files);
    vorn.stop();
    fs::remove_all(tmp);
    return 0;
}
