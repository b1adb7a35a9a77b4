#pragma once
// Every git run of the program goes through these runners. A folder under \\wsl$\ or
// \\wsl.localhost\ is served by wsl.exe inside that distribution; anything else runs the
// native git with the folder as working directory.
//
// All runners are tasks that take the Runtime (git runs on its blocking pool, the awaiting
// task resumes on its own executor), the folder, and git's arguments as a list passed one
// by one. Hold the argument list in a named local before co_await-ing a runner: a
// brace-built list inside the co_await expression trips a g++ 12 coroutine bug.
//
// git always runs with LC_ALL=C (messages are matched as text), GIT_TERMINAL_PROMPT=0 and
// "-c core.quotePath=false" in front of the arguments, stdin /dev/null unless input is
// written, and in its own process group. Only the raw runner takes a time limit. Code that
// runs git itself (on a blocking thread, or with a stop source) takes its process from
// git_process, which sets the same.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/runtime.hpp"
#include "error/app_error.hpp"
#include "platform/process.hpp"
#include "wsl/path.hpp"

namespace vorn {

using GitArgs = std::vector<std::string>;
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Both texts decoded leniently as UTF-8 and trimmed of surrounding white space.
struct GitOutput {
    std::string stdout;
    std::string stderr;
    bool success = false;  // exit code 0
    int term_signal = 0;   // the signal that ended git, 0 when it exited
};

// "git was ended by signal N (name)", then git's own error output when it wrote any: what a
// git that did not end by itself is reported as, never its (possibly successful) output.
std::string signal_failure_text(int signal, std::string_view stderr_text);

// Classifying runners: git's trimmed stdout on exit 0, else classify_git_error of its
// (untrimmed) stderr. A native git that is missing gives BinaryNotFound.
Task<AppResult<std::string>> run_git(Runtime& rt, std::filesystem::path folder, GitArgs args);
// With a WSL context git always runs in that distribution: in the folder's own Linux path
// when the folder is a WSL path, else in the context's Linux path. Without one: run_git.
Task<AppResult<std::string>> run_git_in(Runtime& rt, std::filesystem::path folder, GitArgs args,
                                        std::optional<WslPath> wsl);
Task<AppResult<std::string>> run_git_wsl(Runtime& rt, std::string distro, std::string linux_folder, GitArgs args);
// Writes `input` to git's stdin (while reading its outputs) and classifies like run_git.
Task<AppResult<std::string>> run_git_with_stdin(Runtime& rt, std::filesystem::path folder, GitArgs args,
                                                std::string input);

// Non-classifying runners: a non-zero exit is success=false, not an error; only a failure
// to start or to talk to the process is.
Task<AppResult<GitOutput>> run_git_output(Runtime& rt, std::filesystem::path folder, GitArgs args);
// Extra environment for git, in order; through wsl.exe they go on an "env" command line.
Task<AppResult<GitOutput>> run_git_with_env(Runtime& rt, std::filesystem::path folder, GitArgs args, EnvPairs env);

struct GitRawOptions {
    EnvPairs env;  // on top of the fixed ones, as for run_git_with_env
    // At the limit git's process group is killed and the outcome says timed_out.
    std::optional<std::chrono::milliseconds> time_limit;
    // As ProcessSpec::on_output: git's stdout as it arrives, in place of ProcessOutput::out.
    std::function<void(std::string_view)> on_output;
    // Written to git's stdin (bytes, as they are).
    std::optional<std::string> input;
    // As for run_git_in: git runs in that distribution.
    std::optional<WslPath> wsl;
};

// The process outcome with both outputs as raw bytes, neither decoded nor trimmed: a
// NUL-separated path list may start with a blank and need not be valid UTF-8. A non-zero
// exit is not an error; a failure to start is, with run_git's texts.
Task<AppResult<ProcessOutput>> run_git_raw(Runtime& rt, std::filesystem::path folder, GitArgs args,
                                           GitRawOptions options = {});

// The process that runs git in `folder` as the runners do, for a caller that runs it itself
// (on a thread of its own, or with a stop source of its own).
ProcessSpec git_process(const std::filesystem::path& folder, GitArgs args, EnvPairs env = {});

// The records of git's -z output; empty pieces are dropped.
std::vector<std::string_view> split_nul(std::string_view bytes);

// Sorts git's error text into an AppError kind by substring tests in a fixed order; the
// kind carries the text unchanged. No match: GitCommandFailed "Git error: {text}".
AppError classify_git_error(const std::string& stderr_text);

}  // namespace vorn
