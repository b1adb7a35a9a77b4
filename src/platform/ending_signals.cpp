#include "platform/ending_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace vorn::platform {

namespace {

int g_write_fd = -1;

extern "C" void on_ending_signal(int sig) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(sig);
    // A full pipe already holds enough endings.
    [[maybe_unused]] const auto n = ::write(g_write_fd, &byte, 1);
    errno = saved;
}

}  // namespace

std::vector<int> ending_signals() {
    // Faults (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS) and SIGABRT are crashes, not
    // endings; SIGKILL and SIGSTOP cannot be caught; SIGPIPE is ignored process-wide.
    std::vector<int> out = {SIGHUP,    SIGINT,  SIGQUIT,   SIGUSR1, SIGUSR2, SIGALRM, SIGTERM,
                            SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR};
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) out.push_back(s);
    return out;
}

int catch_ending_signals() {
    static std::once_flag once;
    static int read_fd = -1;
    std::call_once(once, [] {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
        g_write_fd = fds[1];
        read_fd = fds[0];
        for (int s : ending_signals()) {
            struct sigaction current {};
            if (::sigaction(s, nullptr, &current) != 0) continue;
            // A signal someone else handles or ignores is theirs.
            if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL) continue;
            struct sigaction act {};
            act.sa_handler = on_ending_signal;
            sigemptyset(&act.sa_mask);
            act.sa_flags = SA_RESTART;
            ::sigaction(s, &act, nullptr);
        }
    });
    return read_fd;
}

std::string signal_name(int sig) {
    if (sig >= SIGRTMIN && sig <= SIGRTMAX) {
        if (sig == SIGRTMIN) return "SIGRTMIN";
        return "SIGRTMIN+" + std::to_string(sig - SIGRTMIN);
    }
    if (const char* abbrev = ::sigabbrev_np(sig)) return std::string("SIG") + abbrev;
    return "signal " + std::to_string(sig);
}

}  // namespace vorn::platform
