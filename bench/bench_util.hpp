// Shared pieces of the end-to-end benchmarks: running a reference program with its CPU
// time measured, timing one bridge call, and printing pairs as median and minimum.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bridge_client.hpp"

namespace vorn::bench {

// One run of a reference program: wall and CPU (user + system of it and its children).
struct RefRun {
    Sample sample;
    std::string out;
    int status = -1;
};

// Runs argv in cwd (stdin /dev/null, stderr dropped), reading all of its output as a
// caller of it would. `extra_env` is added to the current environment.
inline RefRun run_reference(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                            const std::map<std::string, std::string>& extra_env = {}) {
    RefRun r;
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    for (const auto& [k, v] : extra_env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> cargv;
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    const double start = now_seconds();
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0].c_str(), &fa, nullptr, cargv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return r;
    }
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        r.out.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    rusage ru{};
    int status = 0;
    while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
    }
    r.sample.wall_s = now_seconds() - start;
    r.sample.cpu_s = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    r.status = status;
    return r;
}

// One bridge call, timed from sending to the last byte of its answer, with the CPU the
// vorn process (and the programs it ran and reaped) spent meanwhile. The answer is read as
// text: parsing it is the client's cost, not vorn's.
struct CallRun {
    Sample sample;
    std::string frame;
};

inline CallRun timed_call(BridgeClient& client, const HeadlessVorn& vorn, const std::string& cmd, const Json& args) {
    CallRun r;
    const double cpu0 = vorn.cpu_seconds();
    const double start = now_seconds();
    const std::uint64_t id = client.send_invoke(cmd, args);
    const std::string marker = R"("kind":"result","id":)" + std::to_string(id) + ",";
    for (;;) {
        std::string frame = client.read_frame_text();
        if (frame.find(marker) != std::string::npos) {
            r.frame = std::move(frame);
            break;
        }
    }
    r.sample.wall_s = now_seconds() - start;
    r.sample.cpu_s = vorn.cpu_seconds() - cpu0;
    return r;
}

// The pairs of one figure: vorn's runs and the reference's, taken alternately.
struct Pairs {
    std::vector<double> wall, cpu, ref_wall, ref_cpu;
    void add(const Sample& ours, const Sample& ref) {
        wall.push_back(ours.wall_s);
        cpu.push_back(ours.cpu_s);
        ref_wall.push_back(ref.wall_s);
        ref_cpu.push_back(ref.cpu_s);
    }
};

// One figure as a line scripts/bench gathers into its table: "BENCH-ROW", then tab-separated
// the figure, what is measured, vorn's median and minimum, the reference's median and
// minimum, the unit and a note ("-" for a figure without a reference).
inline void report_row(const std::string& figure, const std::string& measure, double median, double min,
                       double ref_median, double ref_min, const std::string& unit, const std::string& note = "") {
    std::printf("BENCH-ROW\t%s\t%s\t%.4f\t%.4f\t%.4f\t%.4f\t%s\t%s\n", figure.c_str(), measure.c_str(), median, min,
                ref_median, ref_min, unit.c_str(), note.c_str());
}

inline void print_pairs(const char* title, const char* reference, const Pairs& p, const std::string& note = "") {
    const Stats w = stats_of(p.wall), c = stats_of(p.cpu), rw = stats_of(p.ref_wall), rc = stats_of(p.ref_cpu);
    std::printf("%s  (%zu pairs)\n", title, p.wall.size());
    std::printf("  %-46s wall median %9.2f ms  min %9.2f ms   cpu median %9.2f ms  min %9.2f ms\n", "vorn",
                w.median * 1e3, w.min * 1e3, c.median * 1e3, c.min * 1e3);
    std::printf("  %-46s wall median %9.2f ms  min %9.2f ms   cpu median %9.2f ms  min %9.2f ms\n", reference,
                rw.median * 1e3, rw.min * 1e3, rc.median * 1e3, rc.min * 1e3);
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("  ratio vorn/reference: wall median %.2f  min %.2f   cpu median %.2f  min %.2f\n",
                ratio(w.median, rw.median), ratio(w.min, rw.min), ratio(c.median, rc.median), ratio(c.min, rc.min));
    std::string figure = title;
    while (!figure.empty() && figure.front() == ' ') figure.erase(figure.begin());
    const std::string against =
        note.empty() ? std::string("vs ") + reference : std::string("vs ") + reference + "; " + note;
    report_row(figure, "wall", w.median * 1e3, w.min * 1e3, rw.median * 1e3, rw.min * 1e3, "ms", against);
    report_row(figure, "cpu", c.median * 1e3, c.min * 1e3, rc.median * 1e3, rc.min * 1e3, "ms", against);
    std::fflush(stdout);
}

// The vorn binary: `--vorn PATH` among the arguments (removed from them), else $VORN_BIN,
// else the one built beside the benchmarks.
inline std::string take_vorn_binary(std::vector<std::string>& args, const std::string& built) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--vorn") {
            std::string path = args[i + 1];
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                       args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
            return path;
        }
    }
    if (const char* env = std::getenv("VORN_BIN"); env && *env) return env;
    return built;
}

// The environment of a vorn under test: its own HOME and XDG folders below `tmp`, no
// logging, and `bin` (when given) first on PATH for fake agent programs.
inline std::map<std::string, std::string> bench_environment(const std::filesystem::path& tmp,
                                                            const std::filesystem::path& bin = {}) {
    std::filesystem::create_directories(tmp / "home");
    std::map<std::string, std::string> env = {
        {"HOME", (tmp / "home").string()},
        {"XDG_DATA_HOME", (tmp / "data").string()},
        {"XDG_CONFIG_HOME", (tmp / "config").string()},
        {"XDG_CACHE_HOME", (tmp / "cache").string()},
        {"RUST_LOG", "off"},
    };
    if (!bin.empty()) env["PATH"] = bin.string() + ":" + std::getenv("PATH");
    return env;
}

// Must succeed: setting up a fixture. Exits with the program's message otherwise.
inline std::string must_run(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
    RefRun r = run_reference(argv, cwd);
    if (!WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0) {
        std::fprintf(stderr, "setup step failed: %s\n", argv[0].c_str());
        for (const auto& a : argv) std::fprintf(stderr, " %s", a.c_str());
        std::fprintf(stderr, "\n");
        std::exit(1);
    }
    return std::move(r.out);
}

}  // namespace vorn::bench
