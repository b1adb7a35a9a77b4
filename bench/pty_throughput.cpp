// Output-path throughput: the same bytes through a bare pseudo-terminal read loop and
// through the whole session (reader, coalescing, registry, events, escape stripping and
// skill detection), plus the memory of 16 agents writing at once.
//
//   vorn_pty_bench [MiB per run, default 200]
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "agent/pty_session.hpp"

using namespace vorn;
using Clock = std::chrono::steady_clock;

namespace {

// Mixed output: text lines, colour sequences, a title string command, multi-byte text.
std::string make_block() {
    std::string b;
    int i = 0;
    while (b.size() < 65536) {
        b += "\x1b[32m> \x1b[0mline " + std::to_string(i++) + " of mixed output \xE2\x9D\xAF caf\xC3\xA9 /review\r\n";
        if (i % 7 == 0) b += "\x1b]0;title " + std::to_string(i) + "\x07";
        if (i % 5 == 0) b += "\x1b[1;34mbold blue\x1b[0m \x1b[2K\x1b[1G progress 42%\r\n";
    }
    return b;
}

// Child side of both measurements: writes exactly total bytes to stdout by repeating the block.
// The last copy is cut to what remains, possibly inside an escape sequence or a multi-byte
// character.
int emit(std::size_t total) {
    const std::string block = make_block();
    std::size_t sent = 0;
    while (sent < total) {
        const std::size_t n = std::min(block.size(), total - sent);
        std::size_t off = 0;
        // A terminal may accept only part of a write, so the rest is sent from the offset reached.
        while (off < n) {
            const ssize_t w = ::write(1, block.data() + off, n - off);
            if (w <= 0) return 1;
            off += static_cast<std::size_t>(w);
        }
        sent += n;
    }
    return 0;
}

std::string self_exe() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    // readlink adds no terminator, so its result is the length; a failure gives an empty string.
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::vector<std::string> environment() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    return env;
}

// The raw tool: read the master in 4096-byte reads until the end of output.
double bare_run(std::size_t total, std::size_t& got) {
    auto pair = platform::open_pty(30, 120);
    if (!pair.ok()) std::abort();
    platform::PtyCommand cmd{self_exe(), {"--emit", std::to_string(total)}, "/", environment(), std::nullopt};
    const auto start = Clock::now();
    auto sp = platform::spawn_on_pty(cmd, pair->slave.get());
    if (!sp.ok()) std::abort();
    // The parent's copy of the slave has to go: while it stays open, the master reports no end
    // after the child exits and the loop below would wait forever.
    pair->slave.reset();
    char buf[4096];
    got = 0;
    while (true) {
        pollfd p{pair->master.get(), POLLIN, 0};
        ::poll(&p, 1, -1);
        const ssize_t n = ::read(pair->master.get(), buf, sizeof buf);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        // Once the last slave descriptor closes, Linux fails the master's read with EIO, which is
        // the normal way out of this loop.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        break;
    }
    // Taken before the child is reaped, but counted from before its spawn, so program start-up is
    // included, as in the session run.
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    int st;
    ::waitpid(sp->root, &st, 0);
    return secs;
}

// Lets main block until sessions report a state change. Every such event counts as one, whatever
// agent or state it names, so wait(n) relies on one event per session.
class DoneEmitter final : public Emitter {
public:
    void emit(std::string_view event, const Json& payload) override {
        if (event == "agent-output") bytes_ += payload.at("data").get_ref<const std::string&>().size();
        if (event == "agent-state-changed") {
            std::lock_guard lk(m_);
            ++done_;
            cv_.notify_all();
        }
    }
    void wait(int n) {
        std::unique_lock lk(m_);
        // The predicate makes wait return at once if the events arrived before the call.
        cv_.wait(lk, [&] { return done_ >= n; });
    }
    std::atomic<std::size_t> bytes_{0};

private:
    std::mutex m_;
    std::condition_variable cv_;
    int done_ = 0;
};

// Resident memory of this process in KiB, or 0 if the line is absent. atol skips the padding and
// stops at the unit: "VmRSS:   5120 kB" gives 5120.
long rss_kib() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

PtySpawnRequest request(Runtime& rt, std::shared_ptr<Emitter> em, std::shared_ptr<AgentRegistry> reg,
                        const std::string& id, std::size_t total) {
    PtySpawnRequest r;
    r.executor = rt.executor();
    r.emitter = std::move(em);
    r.registry = std::move(reg);
    r.owner.id = id;
    r.program = self_exe();
    r.args = {"--emit", std::to_string(total)};
    r.cwd = "/";
    // "review" matches the /review that make_block puts in its text lines.
    r.detector = std::make_unique<SkillDetector>(std::set<std::string>{"review", "test"});
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    // Both paths start this executable again with --emit, so the role is settled before any
    // benchmark work.
    if (argc == 3 && std::strcmp(argv[1], "--emit") == 0) return emit(std::stoull(argv[2]));
    // An existing value is kept. This runs before environment() copies the variables and before
    // the runtime exists.
    setenv("VORN_PTY_GUARD", VORN_PTY_GUARD_PATH, 0);
    const std::size_t mib = argc > 1 ? std::stoull(argv[1]) : 200;
    const std::size_t total = mib << 20;

    std::size_t bare_bytes = 0;
    const double bare = bare_run(total, bare_bytes);

    Runtime rt(2, 2);
    auto em = std::make_shared<DoneEmitter>();
    auto reg = std::make_shared<AgentRegistry>();
    double full;
    {
        PtyHandle h;
        const auto start = Clock::now();
        if (!spawn_pty(h, request(rt, em, reg, "bench", total)).ok()) return 1;
        em->wait(1);
        full = std::chrono::duration<double>(Clock::now() - start).count();
    }
    // The same program output passes through both paths.
    const double bare_mbs = bare_bytes / bare / 1048576.0, full_mbs = bare_bytes / full / 1048576.0;
    std::printf("bytes per run:      %zu (bare read %zu)\n", total, bare_bytes);
    std::printf("bare pty read:      %.1f MiB/s (%.2f s)\n", bare_mbs, bare);
    std::printf("full output path:   %.1f MiB/s (%.2f s)\n", full_mbs, full);
    // Both rates share one byte count, so this equals bare time over full time: 2 s against 2.5 s
    // gives 0.80.
    std::printf("ratio full/bare:    %.2f\n", full_mbs / bare_mbs);

    // 16 agents writing at once; the 17th id is selected so every agent buffer may be evicted.
    auto em16 = std::make_shared<DoneEmitter>();
    auto reg16 = std::make_shared<AgentRegistry>();
    reg16->set_selected("viewer");
    // Read after the single-session run, so memory still held from it is not counted as growth.
    const long rss_before = rss_kib();
    std::atomic<bool> sampling{true};
    std::atomic<std::size_t> peak_total{0};
    std::atomic<long> peak_rss{0};
    std::thread sampler([&] {
        while (sampling) {
            // Load, compare and store needs no atomic exchange because only this thread writes the
            // peaks. Spikes shorter than the 5 ms pause can be missed.
            peak_total = std::max(peak_total.load(), reg16->total_bytes());
            peak_rss = std::max(peak_rss.load(), rss_kib());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    {
        // Handles are held by pointer so their addresses stay fixed while the vector grows;
        // spawn_pty is given a reference to each.
        std::vector<std::unique_ptr<PtyHandle>> hs;
        for (int i = 0; i < 16; ++i) {
            hs.push_back(std::make_unique<PtyHandle>());
            if (!spawn_pty(*hs.back(), request(rt, em16, reg16, "agent-" + std::to_string(i), 32u << 20)).ok())
                return 1;
        }
        em16->wait(16);
    }
    // Cleared only after the handles are destroyed, so sampling covers teardown too; after the
    // join the peaks are final.
    sampling = false;
    sampler.join();
    std::printf("16 agents x 32 MiB: registry total %zu bytes (peak %zu, limit %zu), %zu buffers\n",
                reg16->total_bytes(), peak_total.load(), REGISTRY_MAX_TOTAL_BYTES, reg16->agent_count());
    std::printf("                    RSS %ld KiB before, peak %ld KiB (+%ld KiB)\n", rss_before, peak_rss.load(),
                peak_rss.load() - rss_before);
    rt.shutdown();
    return 0;
}
