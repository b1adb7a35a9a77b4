#pragma once
// Plain shell terminals beside the agents: the user's login shell (or a login bash inside
// a WSL distribution) in a pseudo-terminal of its own, streamed as "shell-output".
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/pty_session.hpp"
#include "agent/services.hpp"
#include "base/async_lock.hpp"
#include "error/app_error.hpp"

namespace vorn {

class ShellSession {
public:
    PtyHandle pty;
    std::optional<std::string> wsl_distro;
};

using ShellMap = AsyncMutex<std::unordered_map<std::string, std::shared_ptr<ShellSession>>>;

struct ShellProgram {
    std::string program;
    std::vector<std::string> args;
};

// $SHELL -l, else the account's shell from the password database, else /bin/bash; a
// candidate counts only when it is an executable file.
ShellProgram login_shell();
// The folder a shell starts in when none is given: $HOME, else the account's home, else
// the temporary folder.
std::filesystem::path default_shell_folder();

// Starts a shell in `cwd` (none: the default folder) and registers it in the shell map;
// the answer is its id.
Task<AppResult<std::string>> spawn_shell_session(const AgentServices& services, ShellMap& shells,
                                                 std::optional<std::string> cwd);

// Ends the session's process tree and stops its reader; for a WSL shell also the Linux
// process when its pid is known.
Task<AppResult<Unit>> kill_run_process(Runtime& rt, ShellSession& session);

// Takes every shell out of the map and ends them one after another with the map locked;
// failures are ignored.
Task<void> end_all_shells(Runtime& rt, ShellMap& shells);
// The same from a thread outside the runtime (a host on its way out); waits for it.
void end_all_shells_blocking(Runtime& rt, ShellMap& shells);

}  // namespace vorn
