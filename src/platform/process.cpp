#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/pages.hpp"
#include "platform/child_env.hpp"
#include "platform/guard/protocol.hpp"
#include "platform/unique_fd.hpp"

namespace vorn {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using platform::UniqueFd;

// Once the program itself has ended, a descendant that kept our pipes open must not hold
// the caller hostage: what arrives within this grace is kept, then the pipes are dropped.
constexpr auto kDrainGrace = std::chrono::milliseconds(250);
constexpr std::size_t kChunk = 64 * 1024;
// How long a guard told to end its tree may take before its group is killed outright.
constexpr auto kGuardGrace = std::chrono::seconds(2);
// How long a stopped program may take to end on SIGTERM (git then removes its lock files)
// before its group is killed.
constexpr auto kStopGrace = std::chrono::seconds(1);

StopSource& ending_source() {
    // Never destroyed: programs may still be ended from other threads while this one exits.
    static StopSource* source = new StopSource();
    return *source;
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

int make_pipe(Pipe& p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    p.read = UniqueFd(fds[0]);
    p.write = UniqueFd(fds[1]);
    return 0;
}

bool is_executable_file(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::string default_search_path() {
    const std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
    if (n == 0) return "/bin:/usr/bin";
    std::string s(n, '\0');
    ::confstr(_CS_PATH, s.data(), n);
    s.resize(n - 1);
    return s;
}

std::string search_path_for(const ProcessSpec& spec) {
    for (auto it = spec.env.rbegin(); it != spec.env.rend(); ++it) {
        if (it->first == "PATH") return it->second;
    }
    if (const char* p = std::getenv("PATH")) return p;
    return default_search_path();
}

// The program's absolute path, or none when it does not exist.
std::optional<fs::path> locate(const ProcessSpec& spec) {
    if (spec.program.find('/') != std::string::npos) {
        std::error_code ec;
        // The child changes folder before exec, so a relative path is anchored here first.
        fs::path p = fs::absolute(spec.program, ec);
        if (ec || !fs::exists(p, ec)) return std::nullopt;
        return p;
    }
    return resolve_on_path(spec.program, search_path_for(spec));
}

std::vector<std::string> build_environment(const ProcessSpec& spec) {
    std::vector<std::string> env = platform::inherited_environment();
    for (const auto& [name, value] : spec.env) {
        const std::string prefix = name + "=";
        std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
        env.push_back(prefix + value);
    }
    return env;
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
    std::vector<char*> out;
    out.reserve(v.size() + 1);
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Writing to a pipe whose reader is gone raises SIGPIPE in the writing thread. The program
// ignores it process-wide, but the runner must not depend on that: block it here and take
// back a SIGPIPE that our own write left pending.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set_, &old_);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeGuard() {
        if (raised_ && !was_pending_) {
            const timespec zero{};
            while (sigtimedwait(&set_, nullptr, &zero) == -1 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;
    void note_epipe() { raised_ = true; }

private:
    sigset_t set_{};
    sigset_t old_{};
    bool was_pending_ = false;
    bool raised_ = false;
};

class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&fa_);
        posix_spawnattr_init(&attr_);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&fa_);
        posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    posix_spawn_file_actions_t* fa() { return &fa_; }
    posix_spawnattr_t* attr() { return &attr_; }

private:
    posix_spawn_file_actions_t fa_;
    posix_spawnattr_t attr_;
};

// The started program: its pid until reaped, and a pidfd to learn of its end.
class Child {
public:
    Child(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    ~Child() {
        // Never leave a zombie or a running program behind on an early return.
        if (!reaped_) {
            kill_group();
            reap(true);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    int pidfd() const { return pidfd_.get(); }
    bool reaped() const { return reaped_; }

    // Asks the group to end; only while unreaped, as kill_group.
    void signal_group(int sig) {
        if (!reaped_) ::kill(-pid_, sig);
    }

    // Only while unreaped: until then the pid (and with it the group id) cannot be reused.
    void kill_group() {
        if (reaped_) return;
        ::kill(-pid_, SIGKILL);
        // The program may have left its group; it still goes.
        if (pidfd_) {
            ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
        } else {
            ::kill(pid_, SIGKILL);
        }
    }

    // Collects the exit state; false when the program is still running (non-blocking call).
    bool reap(bool block) {
        if (reaped_) return true;
        const int nohang = block ? 0 : WNOHANG;
        if (pidfd_) {
            siginfo_t info{};
            int rc;
            do {
                rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | nohang);
            } while (rc != 0 && errno == EINTR);
            if (rc != 0) {
                wait_error_ = errno;
                reaped_ = true;  // nothing left to wait for
                return true;
            }
            if (info.si_pid == 0) return false;
            if (info.si_code == CLD_EXITED) {
                exit_code_ = info.si_status;
            } else {
                signal_ = info.si_status;
            }
        } else {
            int status = 0;
            pid_t rc;
            do {
                rc = ::waitpid(pid_, &status, nohang);
            } while (rc < 0 && errno == EINTR);
            if (rc == 0) return false;
            if (rc < 0) {
                wait_error_ = errno;
                reaped_ = true;
                return true;
            }
            if (WIFEXITED(status)) {
                exit_code_ = WEXITSTATUS(status);
            } else if (WIFSIGNALED(status)) {
                signal_ = WTERMSIG(status);
            }
        }
        reaped_ = true;
        return true;
    }

    std::optional<int> exit_code() const { return exit_code_; }
    int term_signal() const { return signal_; }
    int wait_error() const { return wait_error_; }

private:
    pid_t pid_;
    UniqueFd pidfd_;
    bool reaped_ = false;
    std::optional<int> exit_code_;
    int signal_ = 0;
    int wait_error_ = 0;
};

int ms_until(Clock::time_point t) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

}  // namespace

std::string ProcessError::message() const { return std::generic_category().message(errnum); }

StopSource::StopSource() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopSource::~StopSource() {
    if (fd_ >= 0) ::close(fd_);
}

void StopSource::request_stop() {
    if (stopped_.exchange(true)) return;
    if (fd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(fd_, &one, sizeof one);
    }
}

bool StopSource::stop_requested() const { return stopped_.load(); }

void end_outside_programs() { ending_source().request_stop(); }
bool outside_programs_ending() { return ending_source().stop_requested(); }

std::optional<fs::path> resolve_on_path(std::string_view name, std::string_view path_var) {
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    std::size_t start = 0;
    while (start <= path_var.size()) {
        std::size_t end = path_var.find(':', start);
        if (end == std::string_view::npos) end = path_var.size();
        const std::string_view dir = path_var.substr(start, end - start);
        // Only absolute folders: an empty or relative entry names a folder relative to
        // wherever a program happens to run, such as a repository's worktree.
        if (dir.starts_with('/')) {
            fs::path candidate = fs::path(dir) / name;
            if (is_executable_file(candidate)) return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<fs::path> resolve_on_path(std::string_view name) {
    const char* p = std::getenv("PATH");
    return resolve_on_path(name, p ? std::string(p) : default_search_path());
}

ProcessResult run_process(const ProcessSpec& spec) {
    // Nothing starts for work that was called off, or once the program is ending.
    const bool ends_with_program = spec.ends_with_program;
    if ((ends_with_program && outside_programs_ending()) || (spec.stop && spec.stop->stop_requested()))
        return Err{ProcessError{ProcessFailure::Start, ECANCELED}};
    const std::optional<fs::path> program = locate(spec);
    if (!program) return Err{ProcessError{ProcessFailure::NotFound, ENOENT}};

    Pipe in, out, err;
    const bool has_input = spec.input.has_value();
    for (Pipe* p : {&out, &err}) {
        if (int e = make_pipe(*p)) return Err{ProcessError{ProcessFailure::Start, e}};
    }
    if (has_input) {
        if (int e = make_pipe(in)) return Err{ProcessError{ProcessFailure::Start, e}};
    }
    // The guard reads its watch pipe on fd 3 and reports on fd 4; both are moved above the
    // low numbers first, so no dup2 below overwrites another's source.
    const bool guarded = spec.tree_guard.has_value();
    Pipe watch, status;
    if (guarded) {
        for (Pipe* p : {&watch, &status}) {
            if (int e = make_pipe(*p)) return Err{ProcessError{ProcessFailure::Start, e}};
            for (UniqueFd* f : {&p->read, &p->write}) {
                const int high = ::fcntl(f->get(), F_DUPFD_CLOEXEC, 10);
                if (high < 0) return Err{ProcessError{ProcessFailure::Start, errno}};
                *f = UniqueFd(high);
            }
        }
    }

    SpawnSetup setup;
    auto* fa = setup.fa();
    if (has_input) {
        posix_spawn_file_actions_adddup2(fa, in.read.get(), STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(fa, out.write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(fa, err.write.get(), STDERR_FILENO);
    if (guarded) {
        posix_spawn_file_actions_adddup2(fa, watch.read.get(), platform::guard::kWatchFd);
        posix_spawn_file_actions_adddup2(fa, status.write.get(), platform::guard::kStatusFd);
    }
    // Descriptors opened elsewhere without O_CLOEXEC must not leak either.
    posix_spawn_file_actions_addclosefrom_np(fa, guarded ? platform::guard::kStatusFd + 1 : 3);
    if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(fa, spec.cwd.c_str());

    auto* attr = setup.attr();
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Ignored signals survive exec; the program must see the usual dispositions.
    for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2, SIGTSTP, SIGTTIN,
                  SIGTTOU, SIGXFSZ}) {
        sigaddset(&defaults, s);
    }
    posix_spawnattr_setsigmask(attr, &none);
    posix_spawnattr_setsigdefault(attr, &defaults);
    posix_spawnattr_setpgroup(attr, 0);
    posix_spawnattr_setflags(attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv_storage;
    argv_storage.reserve(spec.args.size() + 3);
    if (guarded) {
        // The guard starts the program by the path found here, never by its own lookup.
        argv_storage.push_back(*spec.tree_guard);
        argv_storage.push_back("--");
        argv_storage.push_back(program->string());
    } else {
        argv_storage.push_back(spec.program);
    }
    argv_storage.insert(argv_storage.end(), spec.args.begin(), spec.args.end());
    std::vector<std::string> env_storage = build_environment(spec);
    std::vector<char*> argv = c_strings(argv_storage);
    std::vector<char*> envp = c_strings(env_storage);

    pid_t pid = 0;
    const fs::path exec_path = guarded ? fs::path(*spec.tree_guard) : *program;
    const int rc = ::posix_spawn(&pid, exec_path.c_str(), fa, attr, argv.data(), envp.data());
    in.read.reset();
    out.write.reset();
    err.write.reset();
    watch.read.reset();
    status.write.reset();
    if (rc != 0) return Err{ProcessError{ProcessFailure::Start, rc}};

    Child child(pid, static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (guarded) {
        // The guard closes its report once the program runs (or could not be started).
        int start_error = 0;
        platform::guard::Message m{};
        std::size_t got = 0;
        while (true) {
            const ssize_t n = ::read(status.read.get(), reinterpret_cast<char*>(&m) + got, sizeof m - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
            if (got < sizeof m) continue;
            got = 0;
            if (m.tag == platform::guard::kError && start_error == 0) start_error = m.value;
        }
        status.read.reset();
        if (start_error != 0) return Err{ProcessError{ProcessFailure::Start, start_error}};
    }

    std::optional<SigpipeGuard> sigpipe;
    if (has_input) {
        sigpipe.emplace();
        ::fcntl(in.write.get(), F_SETFL, ::fcntl(in.write.get(), F_GETFL) | O_NONBLOCK);
    }
    const std::string_view input = has_input ? std::string_view(*spec.input) : std::string_view();
    std::size_t written = 0;

    ProcessOutput result;
    std::optional<Clock::time_point> deadline;
    if (spec.time_limit) deadline = Clock::now() + *spec.time_limit;
    std::optional<Clock::time_point> drain_until;

    const auto stop_input = [&](int error) {
        if (!in.write) return;
        in.write.reset();
        if (written < input.size() && result.input_error == 0) result.input_error = error;
    };
    // Ends the program: under the guard by closing its watch pipe (it ends the whole tree),
    // else by asking the group with SIGTERM when `gently`, or killing it; after the grace
    // the group is killed.
    bool ending = false;
    const auto end_program = [&](bool gently) {
        ending = true;
        stop_input(EPIPE);
        if (watch.write) {
            watch.write.reset();
            deadline = Clock::now() + kGuardGrace;
        } else if (gently) {
            child.signal_group(SIGTERM);
            deadline = Clock::now() + kStopGrace;
        } else {
            child.kill_group();
            deadline.reset();
        }
    };
    const int ending_fd = ends_with_program ? ending_source().fd() : -1;
    const int stop_fd = spec.stop ? spec.stop->fd() : -1;
    const auto io_failure = [&](int e) -> ProcessResult {
        watch.write.reset();
        child.kill_group();
        child.reap(true);
        return Err{ProcessError{ProcessFailure::Io, e}};
    };

    char buf[kChunk];
    while (out.read || err.read || !child.reaped()) {
        if (has_input && in.write && written == input.size()) in.write.reset();

        pollfd fds[6];
        nfds_t n = 0;
        int in_idx = -1, out_idx = -1, err_idx = -1, pid_idx = -1;
        if (in.write) {
            in_idx = static_cast<int>(n);
            fds[n++] = pollfd{in.write.get(), POLLOUT, 0};
        }
        if (out.read) {
            out_idx = static_cast<int>(n);
            fds[n++] = pollfd{out.read.get(), POLLIN, 0};
        }
        if (err.read) {
            err_idx = static_cast<int>(n);
            fds[n++] = pollfd{err.read.get(), POLLIN, 0};
        }
        if (!child.reaped() && child.pidfd() >= 0) {
            pid_idx = static_cast<int>(n);
            fds[n++] = pollfd{child.pidfd(), POLLIN, 0};
        }
        // Either becoming readable wakes the loop, which then looks at both flags.
        if (!child.reaped() && !ending) {
            for (int fd : {ending_fd, stop_fd})
                if (fd >= 0) fds[n++] = pollfd{fd, POLLIN, 0};
        }

        int timeout = -1;
        if (!child.reaped()) {
            if (deadline) timeout = ms_until(*deadline);
            // A source without a descriptor is looked at now and then.
            if (!ending && spec.stop && stop_fd < 0) timeout = timeout < 0 ? 50 : std::min(timeout, 50);
            // Without a pidfd the end is noticed by polling waitpid.
            if (child.pidfd() < 0) timeout = timeout < 0 ? 10 : std::min(timeout, 10);
        } else if (drain_until) {
            timeout = ms_until(*drain_until);
        }

        const int ready = ::poll(fds, n, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return io_failure(errno);
        }

        if (in_idx >= 0 && fds[in_idx].revents != 0) {
            const std::size_t len = std::min(kChunk, input.size() - written);
            const ssize_t w = ::write(in.write.get(), input.data() + written, len);
            if (w > 0) {
                written += static_cast<std::size_t>(w);
            } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                if (errno == EPIPE) sigpipe->note_epipe();
                stop_input(errno);
            }
        }
        for (auto [idx, fd, sink] :
             {std::tuple{out_idx, &out.read, &result.out}, std::tuple{err_idx, &err.read, &result.err}}) {
            if (idx < 0 || fds[idx].revents == 0) continue;
            const ssize_t r = ::read(fd->get(), buf, sizeof buf);
            if (r > 0) {
                const std::string_view piece(buf, static_cast<std::size_t>(r));
                if (sink == &result.out && spec.on_output) {
                    spec.on_output(piece);
                } else {
                    append_mapped(*sink, piece);
                }
            } else if (r == 0) {
                fd->reset();
            } else if (errno != EAGAIN && errno != EINTR) {
                return io_failure(errno);
            }
        }

        if (!child.reaped() && (child.pidfd() < 0 || (pid_idx >= 0 && fds[pid_idx].revents != 0))) {
            if (child.reap(false)) {
                stop_input(EPIPE);
                drain_until = Clock::now() + kDrainGrace;
            }
        }
        const bool stop_now =
            (ends_with_program && outside_programs_ending()) || (spec.stop && spec.stop->stop_requested());
        if (!child.reaped() && !ending && stop_now) {
            result.stopped = true;
            end_program(true);
        }
        if (!child.reaped() && deadline && Clock::now() >= *deadline) {
            if (ending) {
                // The grace is over: the group goes at once.
                child.kill_group();
                deadline.reset();
            } else {
                result.timed_out = true;
                end_program(false);
            }
        }
        if (child.reaped() && drain_until && Clock::now() >= *drain_until) break;
    }

    if (child.wait_error() != 0) return Err{ProcessError{ProcessFailure::Io, child.wait_error()}};
    result.exit_code = child.exit_code();
    result.term_signal = child.term_signal();
    return result;
}

Task<ProcessResult> run_process_async(asio::thread_pool& pool, ProcessSpec spec) {
    // Named local: a lambda written inside the co_await expression trips a g++ 12 bug.
    auto job = [spec = std::move(spec)] { return run_process(spec); };
    co_return co_await run_blocking(pool, std::move(job));
}

}  // namespace vorn
