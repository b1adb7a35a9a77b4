#include "platform/pty.hpp"

#include "platform/fd_limit.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/guard/protocol.hpp"
#include "platform/process.hpp"
#include "platform/proc_tree.hpp"

namespace vorn::platform {

Result<PtyPair, std::string> open_pty(std::uint16_t rows, std::uint16_t cols) {
    const auto fail = [](int e) { return err_text(std::strerror(e)); };
    // Close-on-exec from the start: a program started by another thread must never hold the
    // master, or the end of output would not come while it runs.
    UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master) return fail(errno);
    if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return fail(errno);
    char name[128];
    if (::ptsname_r(master.get(), name, sizeof name) != 0) return fail(errno);
    UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave) return fail(errno);
    if (int e = resize_pty(master.get(), rows, cols); e != 0) return fail(e);
    const int fl = ::fcntl(master.get(), F_GETFL);
    if (fl < 0 || ::fcntl(master.get(), F_SETFL, fl | O_NONBLOCK) != 0) return fail(errno);
    return PtyPair{std::move(master), std::move(slave)};
}

int resize_pty(int master, std::uint16_t rows, std::uint16_t cols) {
    winsize ws{};
    ws.ws_row = rows;
    ws.ws_col = cols;
    return ::ioctl(master, TIOCSWINSZ, &ws) == 0 ? 0 : errno;
}

std::optional<bool> pty_reads_lines(int master) {
    termios t{};
    if (::tcgetattr(master, &t) != 0) return std::nullopt;
    return (t.c_lflag & ICANON) != 0;
}

std::optional<std::string> guard_path() {
    const auto usable = [](const std::string& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
    };
    if (const char* v = std::getenv("VORN_PTY_GUARD"); v && *v) {
        if (usable(v)) return std::string(v);
        return std::nullopt;
    }
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return std::nullopt;
    std::string dir(exe, static_cast<std::size_t>(n));
    dir.erase(dir.rfind('/') + 1);
    std::string p = dir + "vorn-pty-guard";
    if (usable(p)) return p;
    return std::nullopt;
}

namespace {
std::vector<char*> c_strings(std::vector<std::string>& v) {
    std::vector<char*> out;
    out.reserve(v.size() + 1);
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

[[noreturn]] void child_fail(int status_fd, int err) {
    const guard::Message m{guard::kError, err};
    [[maybe_unused]] auto r = ::write(status_fd, &m, sizeof m);
    ::_exit(127);
}

// Between fork and exec only async-signal-safe calls are made.
[[noreturn]] void exec_child(const char* path, char** argv, char** envp, const char* cwd, int slave, int watch_rd,
                             int status_wr, bool guarded) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
    if (::setsid() < 0) child_fail(status_wr, errno);
    if (::ioctl(slave, TIOCSCTTY, 0) != 0) child_fail(status_wr, errno);
    for (int fd = 0; fd < 3; ++fd)
        if (::dup2(slave, fd) < 0) child_fail(status_wr, errno);
    if (guarded) {
        // Move both pipe ends clear of 3 and 4 before placing them there.
        const int w = ::fcntl(watch_rd, F_DUPFD_CLOEXEC, 10);
        const int s = ::fcntl(status_wr, F_DUPFD_CLOEXEC, 10);
        if (w < 0 || s < 0) child_fail(status_wr, errno);
        if (::dup2(w, guard::kWatchFd) < 0 || ::dup2(s, guard::kStatusFd) < 0) child_fail(status_wr, errno);
        status_wr = guard::kStatusFd;
        ::syscall(SYS_close_range, guard::kStatusFd + 1, ~0U, 0U);
    } else {
        // Everything else closes at exec; the status pipe (close-on-exec) reports failures.
        ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    }
    if (cwd && *cwd && ::chdir(cwd) != 0) child_fail(status_wr, errno);
    restore_inherited_open_file_limit();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path, argv, envp);
    child_fail(status_wr, errno);
}

struct ChildStart {
    const char* path;
    char** argv;
    char** envp;
    const char* cwd;
    int slave, watch_rd, status_wr;
    bool guarded;
};

int child_entry(void* arg) {
    const auto* c = static_cast<const ChildStart*>(arg);
    exec_child(c->path, c->argv, c->envp, c->cwd, c->slave, c->watch_rd, c->status_wr, c->guarded);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kShareMemoryUntilExec = false;  // the sanitizer's hooks would run in the child
#else
constexpr bool kShareMemoryUntilExec = true;
#endif

// Starts the child in our memory until it execs (as posix_spawn does): a fork of a process
// with many threads and a large heap copies its page tables and makes every thread take
// copy-on-write faults meanwhile. The child touches only its own stack.
pid_t start_child(ChildStart& start) {
    if (!kShareMemoryUntilExec) {
        const pid_t pid = ::fork();
        if (pid == 0) child_entry(&start);
        return pid;
    }
    constexpr std::size_t kStack = 256 * 1024;
    void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return -1;
    // This thread waits until the child has called execve or exited (CLONE_VFORK).
    const pid_t pid =
        ::clone(child_entry, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
    const int e = errno;
    ::munmap(stack, kStack);
    errno = e;
    return pid;
}

std::optional<std::string> search_path(const std::string& name, const std::vector<std::string>& env) {
    std::string path_value;
    for (const auto& e : env)
        if (e.rfind("PATH=", 0) == 0) path_value = e.substr(5);
    auto found = resolve_on_path(name, path_value);
    if (!found) return std::nullopt;
    return found->string();
}
}  // namespace

Result<PtySpawned, int> spawn_on_pty(const PtyCommand& cmd, int slave) {
    const bool guarded = cmd.guard.has_value();
    std::string exec_path;
    std::vector<std::string> argv;
    // Resolved here for both forms, never by the guard's execvp, which would also try the
    // current folder for an empty PATH entry.
    std::string program = cmd.program;
    if (program.find('/') == std::string::npos) {
        auto found = search_path(program, cmd.env);
        if (!found) return Err{ENOENT};
        program = *found;
    } else if (program.front() != '/') {
        // The child changes folder before exec: a relative path is anchored here first, or
        // it would name a file in the folder the program runs in.
        std::error_code ec;
        program = std::filesystem::absolute(program, ec).string();
        if (ec) return Err{ec.value()};
    }
    if (guarded) {
        exec_path = *cmd.guard;
        argv = {exec_path, "--", program};
    } else {
        exec_path = program;
        argv = {cmd.program};
    }
    argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
    std::vector<std::string> env = cmd.env;
    auto c_argv = c_strings(argv);
    auto c_env = c_strings(env);

    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0) return Err{errno};
    UniqueFd status_rd(status[0]), status_wr(status[1]);
    UniqueFd watch_rd, watch_wr;
    if (guarded) {
        int w[2];
        if (::pipe2(w, O_CLOEXEC) != 0) return Err{errno};
        watch_rd = UniqueFd(w[0]);
        watch_wr = UniqueFd(w[1]);
    }

    // No signal handler of ours may run in the child before its dispositions are reset.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    ChildStart start{exec_path.c_str(), c_argv.data(),   c_env.data(), cmd.cwd.c_str(), slave,
                     watch_rd.get(),    status_wr.get(), guarded};
    const pid_t pid = start_child(start);
    const int fork_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return Err{fork_errno};
    status_wr.reset();
    watch_rd.reset();

    PtySpawned out;
    out.root = pid;
    out.program = guarded ? -1 : pid;
    int failure = 0;
    guard::Message m{};
    std::size_t got = 0;
    while (true) {
        const ssize_t n = ::read(status_rd.get(), reinterpret_cast<char*>(&m) + got, sizeof m - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
        if (got < sizeof m) continue;
        got = 0;
        if (m.tag == guard::kProgramPid) out.program = m.value;
        if (m.tag == guard::kError && failure == 0) failure = m.value;
    }
    if (failure != 0) {
        int st;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        return Err{failure};
    }
    out.watch = std::move(watch_wr);
    return out;
}

ChildProcess::~ChildProcess() {
    std::lock_guard lk(m_);
    if (reaped_) return;
    // Nobody signals it any more; reap it in the background so no zombie is left.
    std::thread([pid = pid_] {
        int st;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

int ChildProcess::kill(int sig) {
    std::lock_guard lk(m_);
    if (reaped_) return ESRCH;
    return ::kill(pid_, sig) == 0 ? 0 : errno;
}

int ChildProcess::kill_tree() {
    std::lock_guard lk(m_);
    if (reaped_) return ESRCH;
    return kill_process_tree(pid_);
}

bool ChildProcess::try_wait() {
    std::lock_guard lk(m_);
    if (reaped_) return true;
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == 0) return false;
    reaped_ = true;
    if (r == pid_) status_ = st;
    return true;
}

void ChildProcess::wait() {
    std::lock_guard lk(m_);
    if (reaped_) return;
    int st = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &st, 0)) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    if (r == pid_) status_ = st;
}

std::optional<int> ChildProcess::exit_status() {
    std::lock_guard lk(m_);
    if (!reaped_) return std::nullopt;
    return status_;
}

}  // namespace vorn::platform
