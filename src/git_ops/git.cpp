/*
 * Builds the command line, environment and working folder for a git run, either natively or
 * through wsl.exe, runs it on the runtime's blocking pool and turns the outcome into text or an
 * error. A public runner first builds a Launch, adjusts its spec where it has input or a time
 * limit, and passes it down to run_launch, which yields the process output or the reason there is
 * none. From there run_classifying reduces the output to trimmed stdout or a sorted error,
 * run_uncategorised keeps both texts with a success flag, and run_git_raw hands the bytes on
 * untouched. git_process stops after the building step and runs nothing. Runs share no state here
 * beyond the Runtime passed in.
 */
#include "git_ops/git.hpp"

#include <cstring>
#include <initializer_list>
#include <string_view>

#include "base/log.hpp"
#include "platform/process.hpp"
#include "base/text.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGitLog = "vorn_lib::git_ops";

enum class Form { Native, Wsl };

// Which failure texts a runner uses when git cannot be started or talked to.
enum class Runner { Classifying, Output, Stdin };

// The form travels with the spec because run_launch still needs it after the spec is moved away:
// it decides which folder checks apply and how a failure is worded.
struct Launch {
    ProcessSpec spec;
    Form form;
};

// Appends to whatever argv already holds, so the WSL form can put its own words in front. The "-c"
// pair has to stand before the caller's arguments, since git takes its global options only ahead
// of the subcommand.
void add_git_head(std::vector<std::string>& argv, GitArgs args) {
    argv.push_back("git");
    // Paths in git's output as they are, not C-quoted octal escapes.
    argv.push_back("-c");
    argv.push_back("core.quotePath=false");
    for (auto& a : args) argv.push_back(std::move(a));
}

EnvPairs base_env() {
    // Plain English messages for classify_git_error, and never a credential prompt.
    return {{"LC_ALL", "C"}, {"GIT_TERMINAL_PROMPT", "0"}};
}

Launch native_launch(const fs::path& folder, GitArgs args, EnvPairs extra_env) {
    ProcessSpec spec;
    std::vector<std::string> argv;
    add_git_head(argv, std::move(args));
    spec.program = "git";
    // argv[0] is the word "git", which spec.program already carries, so the arguments start at the
    // second element.
    spec.args.assign(std::make_move_iterator(argv.begin() + 1), std::make_move_iterator(argv.end()));
    spec.cwd = folder;
    spec.env = base_env();
    for (auto& pair : extra_env) spec.env.push_back(std::move(pair));
    return Launch{std::move(spec), Form::Native};
}

// For distro "Ubuntu", folder "/r", arguments {"status"} and the extra pair A=1 this gives:
// wsl.exe -d Ubuntu --cd /r -- env A=1 git -c core.quotePath=false status. The folder goes in
// through --cd and spec.cwd stays unset.
Launch wsl_launch(const std::string& distro, const std::string& linux_folder, GitArgs args, EnvPairs extra_env) {
    ProcessSpec spec;
    spec.program = "wsl.exe";
    spec.args = {"-d", distro, "--cd", linux_folder, "--"};
    if (!extra_env.empty()) {
        // The Windows environment does not reach the Linux side; the pairs ride on "env".
        spec.args.push_back("env");
        for (const auto& [name, value] : extra_env) spec.args.push_back(name + "=" + value);
    }
    add_git_head(spec.args, std::move(args));
    spec.env = base_env();
    return Launch{std::move(spec), Form::Wsl};
}

Launch launch_for(const fs::path& folder, GitArgs args, EnvPairs extra_env = {}) {
    if (auto wsl = wsl_path_of(folder))
        return wsl_launch(wsl->distro, wsl->linux_path, std::move(args), std::move(extra_env));
    return native_launch(folder, std::move(args), std::move(extra_env));
}

// run_git_in's choice: with a WSL context, the folder's own Linux path or else the context's.
Launch launch_in(const fs::path& folder, GitArgs args, EnvPairs extra_env, const std::optional<WslPath>& wsl) {
    if (!wsl) return launch_for(folder, std::move(args), std::move(extra_env));
    // A folder that is itself a WSL path contributes only its Linux path; the distribution is
    // still the context's, even if the folder names another one.
    auto own = parse_wsl_path(folder);
    return wsl_launch(wsl->distro, own ? own->linux_path : wsl->linux_path, std::move(args), std::move(extra_env));
}

// The order of the tests matters. An I/O failure while input is being written gets the same text
// in both forms, so it is tested before the form. A missing program means wsl.exe itself in the
// WSL form; in the native form it becomes BinaryNotFound for Runner::Classifying alone, while the
// other two runners fall through to the general text.
AppError failure_error(const ProcessError& e, Form form, Runner runner) {
    const std::string msg = e.message();
    if (runner == Runner::Stdin && e.failure == ProcessFailure::Io) {
        return err::GitCommandFailed("Git process failed: " + msg);
    }
    if (form == Form::Wsl) {
        if (e.failure == ProcessFailure::NotFound) return AppError::wsl_not_installed();
        return err::GitCommandFailed("Failed to run git via WSL: " + msg);
    }
    if (e.failure == ProcessFailure::NotFound && runner == Runner::Classifying) {
        return err::BinaryNotFound("git not found in PATH");
    }
    return err::GitCommandFailed("Failed to run git: " + msg);
}

std::string trimmed_text(std::string_view bytes) { return std::string(trim_whitespace(utf8_lossy(bytes))); }

// Exit code 0 gives stdout. A run without an exit code but with a signal is reported as that
// signal, before classification, because its stderr may be empty or cut short. Anything else is
// sorted by its stderr.
AppResult<std::string> classified(const ProcessOutput& out) {
    if (out.success()) return trimmed_text(out.out);
    if (!out.exit_code && out.term_signal != 0)
        return Err{err::GitCommandFailed(signal_failure_text(out.term_signal, trimmed_text(out.err)))};
    return Err{classify_git_error(utf8_lossy(out.err))};
}

// git's outcome, or the failure to start or talk to it in the texts of `runner`.
Task<AppResult<ProcessOutput>> run_launch(Runtime& rt, Launch launch, Runner runner) {
    const Form form = launch.form;
    // An empty or relative folder would be the program's own working folder (or one below
    // it), which is no repository the user chose.
    if (form == Form::Native && !launch.spec.cwd.is_absolute()) {
        co_return Err{
            err::GitCommandFailed(fmt::format("Not an absolute folder: \"{}\"", clip_text(launch.spec.cwd.string())))};
    }
    // Copied before the spec is moved into the run, because the failure path below still has to
    // look at the folder.
    const fs::path folder = launch.spec.cwd;
    auto result = co_await run_process_async(rt.blocking(), std::move(launch.spec));
    if (!result) {
        log::debug(kGitLog, "git could not run: {}", result.error().message());
        // The folder it was to run in is gone (a deleted worktree): that is the failure, not git.
        std::error_code ec;
        // The overload with an error code does not throw; a folder that cannot be examined gives
        // false and so also counts as gone.
        if (form == Form::Native && !fs::is_directory(folder, ec)) co_return Err{err::WorktreeGone(folder.string())};
        co_return Err{failure_error(result.error(), form, runner)};
    }
    co_return std::move(result).value();
}

Task<AppResult<std::string>> run_classifying(Runtime& rt, Launch launch, Runner runner) {
    CO_TRY(const ProcessOutput out, co_await run_launch(rt, std::move(launch), runner));
    if (runner == Runner::Stdin && out.input_error != 0 && out.success()) {
        // git ended well without taking all of its input: the input did not arrive.
        co_return Err{
            err::GitCommandFailed("Failed to write to git stdin: " + std::generic_category().message(out.input_error))};
    }
    // A git that failed before reading all input explains itself on stderr.
    co_return classified(out);
}

Task<AppResult<GitOutput>> run_uncategorised(Runtime& rt, Launch launch) {
    CO_TRY(const ProcessOutput out, co_await run_launch(rt, std::move(launch), Runner::Output));
    GitOutput res{trimmed_text(out.out), trimmed_text(out.err), out.success()};
    // Set only when there is no exit code, so callers can take a non-zero value as proof that git
    // did not exit by itself.
    if (!out.exit_code) res.term_signal = out.term_signal;
    co_return res;
}

// Lower-cases for the substring tests: ASCII letters, plus the only two non-ASCII characters
// whose full lower-case form contains ASCII (KELVIN SIGN -> "k", CAPITAL I WITH DOT ABOVE ->
// "i" + combining dot). Every other character lower-cases to non-ASCII and so can never be
// part of an (all-ASCII) needle; it is kept as it is.
std::string lowered(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Works on bytes. substr clamps its length at the end of the text, so a cut-off sequence
    // merely fails to match. After a match, i skips the remaining bytes of the character and the
    // loop's own step takes the first: 2 + 1 for the three-byte sign, 1 + 1 for the two-byte one.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if (text.substr(i, 3) == "\xE2\x84\xAA") {
            out.push_back('k');
            i += 2;
        } else if (text.substr(i, 2) == "\xC4\xB0") {
            out.append("i\xCC\x87");
            i += 1;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

bool contains_any(std::string_view hay, std::initializer_list<std::string_view> needles) {
    for (auto n : needles) {
        if (hay.find(n) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace

std::string signal_failure_text(int signal, std::string_view stderr_text) {
    // A null name just leaves out the parentheses.
    const char* name = ::strsignal(signal);
    std::string text =
        "git was ended by signal " + std::to_string(signal) + (name ? std::string(" (") + name + ")" : "");
    if (!stderr_text.empty()) text += ": " + std::string(stderr_text);
    return text;
}

// The first matching test wins, so moving one changes the result for texts that match several: a
// message with both "rejected" and "does not exist" is PushRejected, not BranchNotFound. Needles
// must be lower case, as they are compared with the lowered copy; the error keeps the original
// spelling.
AppError classify_git_error(const std::string& stderr_text) {
    const std::string l = lowered(stderr_text);
    const auto kind = [&]() -> std::optional<ErrorKind> {
        if (contains_any(l, {"is locked", "index.lock"})) return ErrorKind::GitLocked;
        if (contains_any(l, {"no space left"})) return ErrorKind::DiskFull;
        if (contains_any(l, {"not a git repository"})) return ErrorKind::NotGitRepo;
        // "conflict" and "merge" may stand apart and in either order, but "conflict" alone is not
        // enough, as other git operations can report conflicts too.
        if (contains_any(l, {"merge conflict", "automatic merge failed"}) ||
            (contains_any(l, {"conflict"}) && contains_any(l, {"merge"}))) {
            return ErrorKind::MergeConflict;
        }
        if (contains_any(l, {"nothing to commit", "nothing added to commit"})) return ErrorKind::NothingToCommit;
        if (contains_any(l, {"rejected", "non-fast-forward"})) return ErrorKind::PushRejected;
        if (contains_any(l, {"does not exist", "unknown revision", "bad revision"})) return ErrorKind::BranchNotFound;
        if (contains_any(l, {"already merging", "merge in progress"})) return ErrorKind::MergeInProgress;
        if (contains_any(l, {"no configured remote", "no such remote"})) return ErrorKind::NoRemote;
        if (contains_any(l, {"dirty", "uncommitted changes", "overwritten by merge"})) return ErrorKind::DirtyWorktree;
        return std::nullopt;
    }();
    if (kind) return AppError(*kind, stderr_text);
    return err::GitCommandFailed("Git error: " + stderr_text);
}

Task<AppResult<std::string>> run_git(Runtime& rt, fs::path folder, GitArgs args) {
    Launch launch = launch_for(folder, std::move(args));
    co_return co_await run_classifying(rt, std::move(launch), Runner::Classifying);
}

Task<AppResult<std::string>> run_git_wsl(Runtime& rt, std::string distro, std::string linux_folder, GitArgs args) {
    Launch launch = wsl_launch(distro, linux_folder, std::move(args), EnvPairs());
    co_return co_await run_classifying(rt, std::move(launch), Runner::Classifying);
}

// Makes the same choice as launch_in. Without a context, run_git can still end up in WSL, because
// launch_for examines the folder itself.
Task<AppResult<std::string>> run_git_in(Runtime& rt, fs::path folder, GitArgs args, std::optional<WslPath> wsl) {
    if (!wsl) co_return co_await run_git(rt, std::move(folder), std::move(args));
    auto own = parse_wsl_path(folder);
    std::string linux_folder = own ? own->linux_path : wsl->linux_path;
    co_return co_await run_git_wsl(rt, wsl->distro, std::move(linux_folder), std::move(args));
}

// Runner::Stdin makes run_classifying turn a successful exit with unwritten input into an error.
Task<AppResult<std::string>> run_git_with_stdin(Runtime& rt, fs::path folder, GitArgs args, std::string input) {
    Launch launch = launch_for(folder, std::move(args));
    launch.spec.input = std::move(input);
    co_return co_await run_classifying(rt, std::move(launch), Runner::Stdin);
}

Task<AppResult<GitOutput>> run_git_output(Runtime& rt, fs::path folder, GitArgs args) {
    Launch launch = launch_for(folder, std::move(args));
    co_return co_await run_uncategorised(rt, std::move(launch));
}

Task<AppResult<GitOutput>> run_git_with_env(Runtime& rt, fs::path folder, GitArgs args, EnvPairs env) {
    Launch launch = launch_for(folder, std::move(args), std::move(env));
    co_return co_await run_uncategorised(rt, std::move(launch));
}

// Nothing is classified here: the caller has to look at the exit code, the signal, the time limit
// and any input error in the outcome.
Task<AppResult<ProcessOutput>> run_git_raw(Runtime& rt, fs::path folder, GitArgs args, GitRawOptions options) {
    Launch launch = launch_in(folder, std::move(args), std::move(options.env), options.wsl);
    launch.spec.time_limit = options.time_limit;
    launch.spec.on_output = std::move(options.on_output);
    if (options.input) launch.spec.input = std::move(*options.input);
    // Moving the string out of options.input leaves the optional engaged, so this test still tells
    // whether input was given.
    co_return co_await run_launch(rt, std::move(launch), options.input ? Runner::Stdin : Runner::Classifying);
}

// Only the spec is handed out. The absolute-folder check and the wording of start failures belong
// to run_launch, so a caller running the process itself deals with both.
ProcessSpec git_process(const fs::path& folder, GitArgs args, EnvPairs env) {
    return launch_for(folder, std::move(args), std::move(env)).spec;
}

// The pieces are views into `bytes`, which must outlive them. "a\0\0b" gives "a" and "b": the
// empty piece is skipped and the last one needs no closing NUL.
std::vector<std::string_view> split_nul(std::string_view bytes) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\0', start);
        if (end == std::string_view::npos) end = bytes.size();
        if (end > start) out.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace vorn
