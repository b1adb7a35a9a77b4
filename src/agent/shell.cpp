/*
 * Starts plain shells in pseudo-terminals, keeps them by id in a shared map and ends them again.
 * spawn_shell_session chooses program and folder, natively through login_shell or as a wrapped
 * bash for a WSL path, and enters the session in the map once spawn_pty has succeeded.
 * kill_run_process ends one session, and end_all_shells empties the map and applies it to each.
 * The map's lock is held briefly for an insert, but until the last shell has ended in
 * end_all_shells.
 */
#include "agent/shell.hpp"

#include <pwd.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>

#include "base/log.hpp"
#include "worktree/naming.hpp"
#include "wsl/wsl.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kShellLog = "vorn_lib::agent::shell";

// access alone would accept a directory, whose execute bit means search permission, hence the test
// for a regular file. Symlinks are followed. A bare name is not looked up in PATH.
bool is_executable_file(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

struct Account {
    std::string shell;
    std::string home;
};

Account account() {
    Account out;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no suggested size; 16384 bytes are used then.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    // A user without an entry gives 0 with a null `found`, so both are tested. The strings point
    // into `buf` and are copied out before it goes away.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found) {
        if (found->pw_shell) out.shell = found->pw_shell;
        if (found->pw_dir) out.home = found->pw_dir;
    }
    return out;
}

}  // namespace

ShellProgram login_shell() {
    const char* env = std::getenv("SHELL");
    std::string program;
    if (env && is_executable_file(env)) {
        program = env;
    } else if (const Account a = account(); is_executable_file(a.shell)) {
        program = a.shell;
    } else {
        program = "/bin/bash";
    }
    return ShellProgram{program, {"-l"}};
}

fs::path default_shell_folder() {
    const char* home = std::getenv("HOME");
    std::error_code ec;
    // An empty HOME, or one that names no existing folder, falls through to the password database.
    if (home && *home && fs::is_directory(home, ec)) return home;
    if (const Account a = account(); !a.home.empty() && fs::is_directory(a.home, ec)) return a.home;
    return fs::temp_directory_path(ec);
}

Task<AppResult<std::string>> spawn_shell_session(const AgentServices& services, ShellMap& shell_map,
                                                 std::optional<std::string> cwd) {
    const std::string id = new_uuid_v4();
    ShellProgram shell;
    std::string folder;
    std::optional<std::string> distro;
    if (cwd && is_wsl_path(*cwd)) {
        CO_TRY(WslPath wsl, parse_wsl_path(*cwd));
        // A failure here returns before any terminal exists.
        CO_TRY(Unit running, co_await ensure_distro_running(services.runtime.blocking(), wsl.distro));
        (void)running;
        const std::vector<std::string> login = {"-li"};
        WslCommand wrapped = wsl_wrap_command("bash", login, wsl.linux_path, wsl.distro);
        shell = ShellProgram{wrapped.program, wrapped.args};
        // The Linux folder is already part of the wrapped command; this one is just where the
        // wrapping process starts on the host.
        folder = default_shell_folder().string();
        distro = wsl.distro;
    } else {
        shell = login_shell();
        folder = cwd ? *cwd : default_shell_folder().string();
    }

    auto session = std::make_shared<ShellSession>();
    session->wsl_distro = distro;
    PtySpawnRequest req;
    req.executor = services.runtime.executor();
    req.emitter = services.emitter;
    req.registry = services.registry;
    req.owner.id = id;
    req.owner.name = "Shell";
    req.owner.started_at = std::chrono::system_clock::now();
    req.owner.cols = 120;
    req.owner.rows = 30;
    req.owner.agent_type = AgentType::ClaudeCode;
    req.program = shell.program;
    req.args = shell.args;
    req.cwd = folder;
    req.output_event = "shell-output";
    req.exit_event = "shell-exited";
    req.is_agent = false;
    req.pid_marker = distro.has_value();
    // A failed start returns here, so the map does not receive a session without a terminal.
    CO_TRY(Unit spawned, spawn_pty(session->pty, std::move(req)));
    (void)spawned;

    // Locked after the start, so that other users of the map do not wait for it.
    auto shells = co_await shell_map.lock();
    shells->emplace(id, std::move(session));
    co_return id;
}

Task<AppResult<Unit>> kill_run_process(Runtime& rt, ShellSession& session) {
    // Both values are taken before the shutdown, so the kill below does not depend on what the
    // session still holds. A failed shutdown returns early and skips that kill.
    const std::optional<std::string> distro = session.wsl_distro;
    const std::optional<std::uint32_t> linux_pid = session.pty.wsl_pid();
    CO_TRY(Unit done, co_await session.pty.shutdown_clean());
    (void)done;
    if (distro && linux_pid) co_await kill_in_wsl(rt.blocking(), *distro, *linux_pid);
    co_return Unit{};
}

Task<void> end_all_shells(Runtime& rt, ShellMap& shell_map) {
    auto shells = co_await shell_map.lock();
    auto taken = std::move(*shells);
    // A moved-from map is in an unspecified state; clearing makes it certainly empty.
    shells->clear();
    for (auto& [id, session] : taken) {
        // A failure is logged and the loop goes on, so one stubborn shell does not keep the others
        // alive.
        auto killed = co_await kill_run_process(rt, *session);
        if (!killed) log::warn(kShellLog, "shell {} could not be ended: {}", id, killed.error().to_string());
        session.reset();
    }
}

// Blocks the calling thread. On a thread of the runtime it could wait for work that this same
// thread would have to run.
void end_all_shells_blocking(Runtime& rt, ShellMap& shells) {
    auto done = asio::co_spawn(rt.executor(), end_all_shells(rt, shells), asio::use_future);
    done.get();
}

}  // namespace vorn
