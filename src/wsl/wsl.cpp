/*
 * Builds wsl.exe command lines and runs the short ones: starting a distribution, looking for a
 * program in it and killing a process. wsl_wrap_command only returns a command for the caller to
 * launch. The coroutines run theirs through run_process_async and sort the outcome in order:
 * launch failure, then timeout where a limit was set, then exit status.
 */
#include "wsl/wsl.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.hpp"
#include "base/log.hpp"
#include "platform/process.hpp"

namespace vorn {

namespace {
constexpr std::string_view kWslLog = "vorn_lib::wsl";

// Bash expands nothing inside single quotes. A quote in the text closes the string, adds an
// escaped quote and opens it again, so it's becomes 'it'\''s'; an empty argument becomes '' and is
// not lost.
std::string bash_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

std::string trimmed_stderr(const std::string& err) {
    std::string s = utf8_lossy(err);
    const auto blank = [](unsigned char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    std::size_t b = 0, e = s.size();
    while (b < e && blank(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && blank(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

std::string timeout_text(const std::string& distro, std::chrono::milliseconds limit) {
    // Rounds down to whole seconds but shows at least 1: 2500 ms reads as 2s, 300 ms as 1s.
    const auto secs = std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    return fmt::format(
        "WSL distro '{}' did not respond within {}s (distro may be wedged; try `wsl --shutdown` and retry)", distro,
        secs);
}

ProcessSpec wsl_spec(std::vector<std::string> args, std::optional<std::chrono::milliseconds> limit) {
    ProcessSpec spec;
    spec.program = "wsl.exe";
    spec.args = std::move(args);
    spec.time_limit = limit;
    return spec;
}
}  // namespace

WslCommand wsl_wrap_command(const std::string& program, const std::vector<std::string>& args,
                            const std::string& linux_folder, const std::string& distro) {
    std::string joined;
    for (std::size_t i = 0; i < args.size(); ++i) joined += (i ? " " : "") + bash_quote(args[i]);
    // $$ is the shell's own process id, and exec replaces the shell without changing it, so the
    // number printed first is the program's Linux pid, the kind kill_in_wsl takes. Arguments a and
    // "b c" end the script as 'a' 'b c'.
    const std::string script = fmt::format("echo {}$$; exec {} {}", "VORN_PID:", program, joined);
    return WslCommand{"wsl.exe", {"-d", distro, "--cd", linux_folder, "--", "bash", "-lc", script}};
}

Task<AppResult<Unit>> ensure_distro_running(asio::thread_pool& pool, std::string distro,
                                            std::chrono::milliseconds limit) {
    // Running any command makes WSL start a stopped distribution. The output of echo is not read;
    // the exit status decides.
    std::vector<std::string> args{"-d", distro, "--", "echo", "ok"};
    ProcessSpec spec = wsl_spec(std::move(args), limit);
    const ProcessResult r = co_await run_process_async(pool, std::move(spec));
    if (!r.ok()) {
        // NotFound concerns wsl.exe on the host, not anything inside the distribution, hence the
        // separate error.
        if (r.error().failure == ProcessFailure::NotFound) co_return Err{AppError::wsl_not_installed()};
        co_return Err{
            err::WslDistroNotRunning(fmt::format("Failed to start distro {}: {}", distro, r.error().message()))};
    }
    // Comes before the exit status, so that an expired limit is reported as such and not as a
    // failed start.
    if (r->timed_out) co_return Err{err::WslDistroNotRunning(timeout_text(distro, limit))};
    if (!r->success())
        co_return Err{err::WslDistroNotRunning(
            fmt::format("WSL distro '{}' failed to start: {}", distro, trimmed_stderr(r->err)))};
    co_return Unit{};
}

Task<AppResult<Unit>> check_cli_in_wsl(asio::thread_pool& pool, std::string program, std::string distro,
                                       std::chrono::milliseconds limit) {
    // Uses a login shell as wsl_wrap_command does, so the lookup sees the PATH that the profile
    // sets up for the later launch.
    std::vector<std::string> args{"-d", distro, "--", "bash", "-lc", "which " + program};
    ProcessSpec spec = wsl_spec(std::move(args), limit);
    const ProcessResult r = co_await run_process_async(pool, std::move(spec));
    if (!r.ok()) {
        if (r.error().failure == ProcessFailure::NotFound) co_return Err{AppError::wsl_not_installed()};
        co_return Err{err::SpawnFailed(fmt::format("Failed to run wsl.exe: {}", r.error().message()))};
    }
    if (r->timed_out) co_return Err{err::WslDistroNotRunning(timeout_text(distro, limit))};
    if (!r->success())
        co_return Err{err::BinaryNotFound(
            fmt::format("{} CLI not found in WSL ({}). Install it in your WSL distro.", program, distro))};
    co_return Unit{};
}

// The pid is a Linux one inside the distribution, not that of the wsl.exe process on the host. No
// time limit is set, and failures end in the log because the process may have exited by itself.
Task<void> kill_in_wsl(asio::thread_pool& pool, std::string distro, std::uint32_t pid) {
    std::vector<std::string> args{"-d", distro, "--", "kill", "-9", std::to_string(pid)};
    ProcessSpec spec = wsl_spec(std::move(args), std::nullopt);
    const ProcessResult r = co_await run_process_async(pool, std::move(spec));
    if (!r.ok()) {
        log::warn(kWslLog, "[wsl] failed to run wsl.exe kill for pid={}: {}", pid, r.error().message());
    } else if (!r->success()) {
        log::warn(kWslLog, "[wsl] kill pid={} in distro={} failed (may already be dead): {}", pid, distro,
                  trimmed_stderr(r->err));
    } else {
        log::info(kWslLog, "[wsl] killed Linux process pid={} in distro={}", pid, distro);
    }
}

}  // namespace vorn
