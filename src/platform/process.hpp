#pragma once
// The one runner for outside programs (git, forges, agents' helpers, wsl.exe). A program runs
// from an argument list (never a shell), in its own process group, with stdin /dev/null
// unless input is given, both outputs captured, and no other descriptor inherited. Input
// and output go through one poll loop, so a large input never deadlocks against full
// output pipes.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/runtime.hpp"
#include "base/result.hpp"

namespace vorn {

// Ends running programs from another thread: a program whose spec holds a stopped source is
// ended as at its time limit (its group asked to end first, then killed; under the guard its
// whole tree), and one started with it after the stop never runs.
class StopSource {
public:
    StopSource();
    ~StopSource();
    StopSource(const StopSource&) = delete;
    StopSource& operator=(const StopSource&) = delete;

    void request_stop();
    bool stop_requested() const;
    // Readable once stopped; -1 when no descriptor could be made (then only the flag tells).
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::atomic<bool> stopped_{false};
};

// The program is ending: every running outside program is ended as a stopped one is, and
// none starts any more, except those that outlive the program by design (ProcessSpec).
void end_outside_programs();
bool outside_programs_ending();

struct ProcessSpec {
    // A bare name is looked up on PATH (the PATH of `env` when it sets one); a name with
    // a "/" is taken as a path.
    std::string program;
    std::vector<std::string> args;  // without argv[0]
    std::filesystem::path cwd;      // empty: the caller's working folder
    // Set on top of the inherited environment, in order (a later pair wins).
    std::vector<std::pair<std::string, std::string>> env;
    // Bytes for stdin, which is closed after them; none: stdin is /dev/null.
    std::optional<std::string> input;
    // At the limit the whole process group is killed and the result says timed_out.
    std::optional<std::chrono::milliseconds> time_limit;
    // The process-tree guard to run the program under (platform::guard_path()): every
    // process the program starts, detached or not, ends when it does or at the time limit.
    // Without one only the program's process group is ended.
    std::optional<std::string> tree_guard;
    // Takes stdout piece by piece as it arrives, on the thread that runs the program, in
    // place of ProcessOutput::out (then left empty): a long output is worked on while it
    // is still being written.
    std::function<void(std::string_view)> on_output;
    // Ends the program when stopped (ProcessOutput::stopped then says so).
    std::shared_ptr<StopSource> stop;
    // False only for what the user launched to stay (a file manager, a browser): it is
    // neither ended nor refused when the program ends.
    bool ends_with_program = true;
};

struct ProcessOutput {
    std::optional<int> exit_code;  // none when a signal ended the program
    int term_signal = 0;
    bool timed_out = false;
    // Ended by its stop source or by the program's ending, not by itself.
    bool stopped = false;
    std::string out;  // raw bytes of stdout
    std::string err;  // raw bytes of stderr
    // errno of a failed write to stdin, 0 when all input was delivered; EPIPE means the
    // program closed its stdin before reading everything.
    int input_error = 0;

    bool success() const { return exit_code == 0; }
};

enum class ProcessFailure {
    NotFound,  // the program is not on PATH (or the given path does not exist)
    Start,     // found, but it could not be started (also a missing working folder)
    Io,        // started, but talking to it or waiting for it failed
};

struct ProcessError {
    ProcessFailure failure;
    int errnum;
    // The system's text for errnum, e.g. "No such file or directory".
    std::string message() const;
};

using ProcessResult = Result<ProcessOutput, ProcessError>;

// Runs the program to its end (or its time limit), blocking the calling thread.
ProcessResult run_process(const ProcessSpec& spec);

// The same on the blocking pool; the awaiting task resumes on its own executor.
Task<ProcessResult> run_process_async(asio::thread_pool& pool, ProcessSpec spec);

// Where `name` would be found on the current PATH: a regular executable file, as an
// absolute path. Empty and relative PATH entries are never searched.
std::optional<std::filesystem::path> resolve_on_path(std::string_view name);
std::optional<std::filesystem::path> resolve_on_path(std::string_view name, std::string_view path_var);

}  // namespace vorn
