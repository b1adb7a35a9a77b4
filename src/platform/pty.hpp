#pragma once
// Pseudo-terminals: opening a pair, starting a program on the slave end under our guard
// process, resizing, and the started child.
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "platform/unique_fd.hpp"

namespace vorn::platform {

struct PtyPair {
    UniqueFd master;  // close-on-exec, non-blocking
    UniqueFd slave;   // close-on-exec
};

// Opens a pair of the given size. The error is the system's message.
Result<PtyPair, std::string> open_pty(std::uint16_t rows, std::uint16_t cols);
// TIOCSWINSZ; 0 or an errno.
int resize_pty(int master, std::uint16_t rows, std::uint16_t cols);
// Whether the program on the other end reads whole lines (canonical mode) rather than keys:
// the master answers with the terminal's settings. Nothing when they cannot be read.
std::optional<bool> pty_reads_lines(int master);

// The guard program: VORN_PTY_GUARD, else vorn-pty-guard beside the running executable.
// Nothing when neither is an executable file.
std::optional<std::string> guard_path();

struct PtyCommand {
    std::string program;  // a path, or a bare name searched on PATH
    std::vector<std::string> args;
    std::string cwd;
    std::vector<std::string> env;      // NAME=value
    std::optional<std::string> guard;  // run under this guard; none: run directly
};

struct PtySpawned {
    pid_t root = -1;     // our direct child: the guard, or the program itself
    pid_t program = -1;  // the program's pid
    UniqueFd watch;      // the guard ends every descendant once this is closed
};

// Starts the command on the slave end in a new session with the slave as controlling
// terminal. The error is the errno of the failed step (ENOENT when the program is not found).
Result<PtySpawned, int> spawn_on_pty(const PtyCommand& cmd, int slave);

// A started child that only we reap; no signal is ever sent to it once reaped.
class ChildProcess {
public:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // 0, or an errno (ESRCH once it has been reaped).
    int kill(int sig);
    // Ends the child, its group and all its descendants; 0 or an errno.
    int kill_tree();
    // True when the child has ended (reaping it now if needed); errors count as ended.
    bool try_wait();
    // Blocks until the child has ended.
    void wait();
    std::optional<int> exit_status();

private:
    std::mutex m_;
    pid_t pid_;
    bool reaped_ = false;
    int status_ = 0;
};

}  // namespace vorn::platform
