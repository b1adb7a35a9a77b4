/*
 * Fetches without ever stopping to ask a question, and checks branch names with the shared git
 * value rules. The prompts are switched off through the child's environment, and the time limit
 * ends a fetch that hangs for another reason.
 */
#include "git_ops/history_repo.hpp"

#include <cstdlib>

#include "base/log.hpp"
#include "git_ops/git.hpp"
#include "git_ops/git_values.hpp"

namespace vorn::history {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHistoryRepoLog = "vorn_lib::git_ops";

}  // namespace

AppResult<Unit> validate_branch_name(std::string_view name) { return check_git_value(GitValue::Branch, name); }

Task<bool> fetch_quietly(Runtime& rt, fs::path repo, std::chrono::milliseconds limit) {
    GitRawOptions options;
    options.time_limit = limit;
    options.env = {
        {"GIT_TERMINAL_PROMPT", "0"},
        // Set but empty: git then neither runs core.askPass nor SSH_ASKPASS.
        {"GIT_ASKPASS", ""},
        {"SSH_ASKPASS", ""},
        {"SSH_ASKPASS_REQUIRE", "never"},
        {"GCM_INTERACTIVE", "never"},
    };
    // A user's own ssh command is kept (the time limit still bounds it).
    if (!std::getenv("GIT_SSH_COMMAND") && !std::getenv("GIT_SSH")) {
        // In batch mode ssh fails at once where it would ask for a password or passphrase.
        options.env.emplace_back("GIT_SSH_COMMAND", "ssh -o BatchMode=yes");
    }
    GitArgs args = {"fetch", "--quiet"};
    auto out = co_await run_git_raw(rt, repo, std::move(args), std::move(options));
    // Failing to start, running out of time and a failed exit all answer false.
    if (!out) co_return false;
    if (out->timed_out) {
        // The cast drops fractions, so a limit of 1500 ms is logged as 1s.
        log::warn(kHistoryRepoLog, "git fetch in {} stopped after {}s", repo.string(),
                  std::chrono::duration_cast<std::chrono::seconds>(limit).count());
        co_return false;
    }
    co_return out->success();
}

}  // namespace vorn::history
