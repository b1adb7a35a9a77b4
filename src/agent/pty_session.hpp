#pragma once
// A pseudo-terminal session: the handle an agent or shell terminal keeps, starting a
// program in it, input, resizing and shutdown.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/pty_reader.hpp"
#include "base/runtime.hpp"
#include "error/app_error.hpp"
#include "platform/pty.hpp"

namespace vorn {

// The master end, shared by resize, the reader and the writer; closed only when the last
// of them lets go, so it is never closed under a read in progress.
struct PtyMaster {
    std::mutex m;
    std::shared_ptr<platform::UniqueFd> fd;
};

struct ReaderTask {
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<platform::UniqueFd> wake;  // eventfd: wakes the reader to see its stop flag
    void wake_up() const;
};

// A reader holds channels of the runtime whose executor started its session, which must
// not end before the reader lets go of them. Each reader is known by that runtime's
// execution context until it ends.
void track_reader(const void* context, std::shared_ptr<ReaderTask> task, std::shared_ptr<std::atomic<bool>> stop);
// Tells every reader of `context` still running to stop and waits until all have ended, or
// `limit` has passed; true when all have. Their programs are left to their sessions.
bool end_readers(const void* context, std::chrono::milliseconds limit);

class PtyHandle {
public:
    PtyHandle();
    ~PtyHandle();
    PtyHandle(const PtyHandle&) = delete;
    PtyHandle& operator=(const PtyHandle&) = delete;

    // The program's pid (for WSL sessions the pid of the wrapper).
    std::optional<std::uint32_t> child_pid;
    InputSender input_tx;
    std::shared_ptr<PtyMaster> master;
    // Our direct child: the guard the program runs under.
    std::shared_ptr<platform::ChildProcess> child;
    std::shared_ptr<PtyShared> shared;
    std::shared_ptr<std::atomic<bool>> reader_stop;
    std::shared_ptr<ReaderTask> reader_task;
    // The write end of the guard's watch pipe: closing it ends every process still under
    // the guard (the kill-on-close job).
    std::optional<platform::UniqueFd> job;

    AgentState state() const;
    std::optional<std::uint32_t> wsl_pid() const;
    AppResult<Unit> resize(std::uint16_t cols, std::uint16_t rows);
    std::optional<bool> reads_lines() const;
    AgentInfo agent_info(const PtyOwner& owner) const;
    // From here on the reader announces no end of output and fires no chain; to be called
    // before anything that may end the program (shutdown_clean does it itself).
    void mark_stopping();
    // Closes the input queue: writes still waiting for room, which hold senders of their own,
    // fail with "channel closed" instead of waiting for ever.
    void close_input();
    // Ends the process tree, stops the reader and empties the handle; always succeeds.
    Task<AppResult<Unit>> shutdown_clean();

private:
    void tree_kill(bool log_outcome);
    std::string pid_debug() const;
};

struct PtySpawnRequest {
    asio::any_io_executor executor;  // runs the writer task; owns the input channel
    std::shared_ptr<Emitter> emitter;
    std::shared_ptr<AgentRegistry> registry;  // none: a registry of this session alone
    PtyOwner owner;
    std::string program;
    std::vector<std::string> args;
    std::string cwd;
    std::string output_event = "agent-output";
    std::string exit_event = "agent-state-changed";
    std::shared_ptr<AgentExitChannel> exit_tx;
    std::unique_ptr<EventDetector> detector;
    bool answer_cursor_query = false;
    bool is_agent = true;
    bool pid_marker = false;  // started through the WSL wrapper
};

// Opens a terminal of the owner's size and starts the program in it (under the guard),
// with the reader and writer tasks. Completes without waiting for the program.
AppResult<Unit> spawn_pty(PtyHandle& handle, PtySpawnRequest req);

// Queues one chunk, waiting for room while 64 are queued. Take the sender out of the
// handle first and release any list lock before awaiting this.
Task<AppResult<Unit>> send_input(InputSender tx, std::string bytes);
// Writes `bytes` to the terminal on the caller's thread when nothing is queued before them
// and the terminal takes them without waiting; empty when `send_input` must be used instead.
std::optional<AppResult<Unit>> write_input_now(const InputSender& tx, std::string_view bytes);
Task<AppResult<Unit>> send_pty_input(const PtyHandle& handle, std::string bytes);

}  // namespace vorn
