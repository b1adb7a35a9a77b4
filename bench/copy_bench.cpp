// Turning a linked file into a private copy through the whole user path: a WebSocket client
// calls convert_link_to_copy on vorn --headless over /__bridge, against copying the same
// file with cp and making it durable with sync (what the command does: the copy is
// flushed before it replaces the link), and against cp alone, taken in alternating pairs in
// one run. Also the peak resident memory of vorn over all the copies.
//
//   vorn_copy_bench [--vorn PATH] [megabytes] [pairs]     (default: 1024 MB, 5 pairs)
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_util.hpp"

namespace fs = std::filesystem;
using namespace vorn::bench;

namespace {

// The largest resident size the process has had, in bytes.
std::uint64_t peak_rss(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// A file of `mb` megabytes of data (no holes): what a model or a database is.
void make_data_file(const fs::path& p, std::size_t mb) {
    std::ofstream out(p, std::ios::binary);
    std::mt19937_64 rng(42);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    for (std::size_t i = 0; i < mb; ++i) {
        for (auto& w : block) w = rng();
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const std::string vorn_bin = take_vorn_binary(args, VORN_BINARY);
    const std::size_t mb = args.size() > 0 ? std::stoul(args[0]) : 1024;
    const int pairs = args.size() > 1 ? std::stoi(args[1]) : 5;

    const fs::path tmp = fs::temp_directory_path() / fmt::format("vorn-copy-bench-{}", getpid());
    fs::remove_all(tmp);
    const fs::path ws = tmp / "ws";
    fs::create_directories(ws);
    std::printf("vorn: %s\nwriting a %zu MB file...\n", vorn_bin.c_str(), mb);
    std::fflush(stdout);
    make_data_file(ws / "model.bin", mb);

    HeadlessVorn vorn(vorn_bin, bench_environment(tmp));
    BridgeClient client(vorn);
    client.send_ready();
    const std::uint64_t idle_peak = peak_rss(vorn.pid());

    Pairs durable, plain;
    for (int i = 0; i < pairs; ++i) {
        const fs::path wt = tmp / fmt::format("wt{}", i);
        const fs::path ref = tmp / fmt::format("ref{}", i);
        fs::create_directories(wt);
        fs::create_directories(ref);
        client.invoke(
            "install_asset_link",
            {{"worktreePath", wt.string()}, {"sourcePath", ws.string()}, {"sourceRel", "model.bin"}, {"isDir", false}});
        const Json convert = {{"worktreePath", wt.string()}, {"relPath", "model.bin"}};
        auto cp_sync = [&] {
            const RefRun a = run_reference({"cp", (ws / "model.bin").string(), (ref / "a.bin").string()}, ref);
            const RefRun b = run_reference({"sync", (ref / "a.bin").string()}, ref);
            return Sample{a.sample.wall_s + b.sample.wall_s, a.sample.cpu_s + b.sample.cpu_s};
        };
        Sample ours, ref_durable;
        if (i % 2 == 0) {
            ours = timed_call(client, vorn, "convert_link_to_copy", convert).sample;
            ref_durable = cp_sync();
        } else {
            ref_durable = cp_sync();
            ours = timed_call(client, vorn, "convert_link_to_copy", convert).sample;
        }
        durable.add(ours, ref_durable);
        const Sample ref_plain =
            run_reference({"cp", (ws / "model.bin").string(), (ref / "b.bin").string()}, ref).sample;
        plain.add(ours, ref_plain);
        if (fs::file_size(wt / "model.bin") != fs::file_size(ws / "model.bin") || fs::is_symlink(wt / "model.bin")) {
            std::fprintf(stderr, "the copy in %s is not a whole copy\n", wt.c_str());
            return 1;
        }
        fs::remove_all(wt);
        fs::remove_all(ref);
    }
    const std::uint64_t after_peak = peak_rss(vorn.pid());
    print_pairs(fmt::format("convert_link_to_copy, {} MB", mb).c_str(), "cp, then sync of the copy", durable);
    print_pairs(fmt::format("convert_link_to_copy, {} MB", mb).c_str(), "cp alone", plain);
    std::printf("peak RSS of vorn: %.1f MB once idle, %.1f MB after %d copies of %zu MB\n",
                static_cast<double>(idle_peak) / 1e6, static_cast<double>(after_peak) / 1e6, pairs, mb);
    vorn.stop();
    fs::remove_all(tmp);
    return 0;
}
