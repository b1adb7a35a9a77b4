// vorn-pty-guard: runs one pseudo-terminal program and makes sure none of its descendants
// outlive it or the application that started it.
//
//   vorn-pty-guard -- PROGRAM [ARGS...]
//
// fd 3: read end of a pipe whose write end only the application holds; end of file means
//       the application closed the session or died.
// fd 4: status pipe to the application (the program's pid, or the errno of a failed start).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/guard/protocol.hpp"
#include "platform/proc_tree.hpp"

namespace g = vorn::platform::guard;

namespace {
// Signals that would end the guard without it cleaning up.
constexpr int kIgnored[] = {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGHUP, SIGPIPE};

void send(int fd, std::int32_t tag, std::int32_t value) {
    const g::Message m{tag, value};
    [[maybe_unused]] auto r = ::write(fd, &m, sizeof m);
}

// Kills every descendant; orphans of killed processes come to us (we are their
// subreaper) and are found by the next round.
void end_descendants() {
    while (true) {
        const auto stopped = vorn::platform::stop_descendants(::getpid());
        if (stopped.empty()) break;
        for (pid_t p : stopped) ::kill(p, SIGKILL);
        int st;
        // Only the killed ones are waited for (others are not our children: ECHILD at once).
        for (pid_t p : stopped)
            while (::waitpid(p, &st, 0) < 0 && errno == EINTR) {
            }
        while (::waitpid(-1, &st, WNOHANG) > 0) {
        }
    }
    int st;
    while (::waitpid(-1, &st, WNOHANG) > 0) {
    }
}

int status_to_code(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return 1;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || std::strcmp(argv[1], "--") != 0) {
        send(g::kStatusFd, g::kError, EINVAL);
        return 127;
    }
    ::fcntl(g::kStatusFd, F_SETFD, FD_CLOEXEC);
    ::fcntl(g::kWatchFd, F_SETFD, FD_CLOEXEC);
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        send(g::kStatusFd, g::kError, errno);
        return 127;
    }
    for (int s : kIgnored) ::signal(s, SIG_IGN);
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &chld, nullptr);
    const int sfd = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sfd < 0) {
        send(g::kStatusFd, g::kError, errno);
        return 127;
    }

    const pid_t program = ::fork();
    if (program < 0) {
        send(g::kStatusFd, g::kError, errno);
        return 127;
    }
    if (program == 0) {
        for (int s : kIgnored) ::signal(s, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execvp(argv[2], argv + 2);
        send(g::kStatusFd, g::kError, errno);
        ::_exit(127);
    }
    send(g::kStatusFd, g::kProgramPid, program);
    ::close(g::kStatusFd);

    int code = 0;
    bool done = false;
    while (!done) {
        pollfd fds[2] = {{g::kWatchFd, POLLIN, 0}, {sfd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents != 0) {
            char b;
            const ssize_t n = ::read(g::kWatchFd, &b, 1);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
                code = 137;
                break;
            }
        }
        if (fds[1].revents != 0) {
            signalfd_siginfo info;
            while (::read(sfd, &info, sizeof info) > 0) {
            }
            int st;
            pid_t r;
            while ((r = ::waitpid(-1, &st, WNOHANG)) > 0) {
                if (r == program) {
                    code = status_to_code(st);
                    done = true;
                }
            }
        }
    }
    end_descendants();
    return code;
}
