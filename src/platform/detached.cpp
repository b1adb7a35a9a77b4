/*
 * Starts programs through posix_spawn and makes close-on-exec pipes. spawn_session_leader builds
 * the argument and environment arrays, describes the child's descriptors and signals in actions
 * and attr, then spawns. Failures come back as errno values in the Result.
 */
#include "platform/detached.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/child_env.hpp"

namespace vorn::platform {

Result<pid_t, int> spawn_session_leader(const std::filesystem::path& program, const std::vector<std::string>& args,
                                        int stdin_fd) {
    std::vector<std::string> argv_store;
    argv_store.push_back(program.string());
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken only once argv_store is complete, because growing it could move the
    // strings.
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    if (stdin_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // File actions run in the order added, so this must stay last: a stdin_fd of 5 is first copied
    // to 0, then closed here.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // A session of its own: closing our terminal or ending our group does not reach it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    // Blocked and ignored signals would otherwise stay so across exec, so the mask is emptied and
    // dispositions go back to default.
    posix_spawnattr_setsigdefault(&attr, &all);

    std::vector<std::string> env_store = inherited_environment();
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (rc != 0) return Err{rc};
    return pid;
}

Result<std::pair<int, int>, int> cloexec_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Err{errno};
    return std::make_pair(fds[0], fds[1]);
}

}  // namespace vorn::platform
