/*
 * Runs git and returns its output undecoded, for split_nul to cut into names. The folder decides
 * the route: a WSL folder goes through wsl.exe, any other starts git directly. Only a failed run
 * is turned into an AppError; git's own exit status is left for the caller to examine.
 */
#include "files/git_raw.hpp"

#include "wsl/path.hpp"

namespace vorn {

Task<AppResult<ProcessOutput>> run_git_raw(Runtime& rt, GitRawRun run) {
    ProcessSpec spec;
    const auto wsl = wsl_path_of(run.folder);
    // Options given with -c must stand before the subcommand, so the caller's arguments follow.
    std::vector<std::string> git_argv = {"git", "-c", "core.quotePath=false"};
    for (auto& a : run.args) git_argv.push_back(std::move(a));
    if (wsl) {
        spec.program = "wsl.exe";
        spec.args = {"-d", wsl->distro, "--cd", wsl->linux_path, "--"};
        if (!run.env.empty()) {
            // The Windows environment does not reach the Linux side.
            spec.args.push_back("env");
            // Copied, not moved, because the same pairs are used again for spec.env below. The
            // result reads: -- env K=V git -c ...
            for (const auto& [k, v] : run.env) spec.args.push_back(k + "=" + v);
        }
        for (auto& a : git_argv) spec.args.push_back(std::move(a));
    } else {
        spec.program = "git";
        // Skips the leading "git", which is already the program.
        spec.args.assign(std::make_move_iterator(git_argv.begin() + 1), std::make_move_iterator(git_argv.end()));
        spec.cwd = run.folder;
    }
    spec.env = {{"LC_ALL", "C"}, {"GIT_TERMINAL_PROMPT", "0"}};
    for (auto& pair : run.env) spec.env.push_back(std::move(pair));
    spec.time_limit = run.time_limit;

    auto result = co_await run_process_async(rt.blocking(), std::move(spec));
    if (!result) {
        const ProcessError& e = result.error();
        if (wsl) {
            // The program not found here is wsl.exe, not git.
            if (e.failure == ProcessFailure::NotFound) co_return Err{AppError::wsl_not_installed()};
            co_return Err{err::GitCommandFailed("Failed to run git via WSL: " + e.message())};
        }
        if (e.failure == ProcessFailure::NotFound) co_return Err{err::BinaryNotFound("git not found in PATH")};
        co_return Err{err::GitCommandFailed("Failed to run git: " + e.message())};
    }
    co_return std::move(result).value();
}

std::vector<std::string_view> split_nul(std::string_view bytes) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\0', start);
        if (end == std::string_view::npos) end = bytes.size();
        // "a\0\0b" gives a and b; a last piece without a terminator is kept. The views borrow from
        // the input, which must outlive them.
        if (end > start) out.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace vorn
