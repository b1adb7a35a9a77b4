#pragma once
// The reading side of a pseudo-terminal session: coalescing reads into flushes, the
// cursor-position answer, the WSL pid marker, the registry, events and the end of output.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "agent/analyzer.hpp"
#include "agent/records.hpp"
#include "agent/registry.hpp"
#include "agent/services.hpp"
#include "base/emitter.hpp"
#include "platform/pty.hpp"

namespace vorn {

// While more output is already waiting after a read, reads are gathered up to
// kFlushThreshold before a flush; a read after which the terminal has nothing more is flushed
// at once. (How much one read takes depends on how the terminal's buffers happen to be
// filled, mostly 4095 bytes during a burst, so its size cannot tell a burst from a pause.)
// One read may take up to kReadBuffer bytes.
inline constexpr std::size_t kReadBuffer = 65536;
inline constexpr std::size_t kFlushThreshold = 16384;
// A flush (pending below the threshold plus one read) fits a full registry buffer's slack.
static_assert(kFlushThreshold + kReadBuffer <= AGENT_BUFFER_APPEND_SLACK);
inline constexpr std::size_t kInputCapacity = 64;
inline constexpr std::string_view kPidMarker = "VORN_PID:";

// What a session needs to know about its owner (agent or shell terminal).
struct PtyOwner {
    std::string id;
    std::string name;
    std::optional<std::string> workspace_path;
    std::optional<std::string> worktree_path;
    std::chrono::system_clock::time_point started_at{};
    std::uint16_t cols = 120;
    std::uint16_t rows = 30;
    AgentType agent_type = AgentType::ClaudeCode;
};

// State shared by a session's handle and its reader, behind one plain lock.
struct PtyShared {
    std::mutex m;
    std::optional<std::uint32_t> wsl_pid;
    std::uint64_t files_changed = 0;
    std::uint8_t state = 0;  // 0 Init, 1 Idle
    // Each spawn on a handle starts a new generation; a reader of an older one, or of a
    // session that is being stopped, never announces the end of output.
    std::uint64_t generation = 0;
    bool stopping = false;
    // Input was written since the last flush: the next output is likely its echo, which the
    // user waits for, so it leaves without the batching of busy output. Outside the lock:
    // the writer sets it for every chunk of input.
    std::atomic<bool> input_written{false};
};

// The input channel; it closes when the last sender clone is released.
using InputChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;
// Every write to a session's terminal happens under `m`; `queued` counts the chunks handed to
// the session's writer and not yet written out, so a sender that writes at once never
// overtakes them.
struct InputOrder {
    std::mutex m;
    std::size_t queued = 0;
};
struct InputSenderCore {
    explicit InputSenderCore(std::shared_ptr<InputChannel> c, std::shared_ptr<InputOrder> o = nullptr,
                             std::weak_ptr<platform::UniqueFd> fd = {}, std::shared_ptr<PtyShared> s = nullptr)
        : ch(std::move(c)),
          order(o ? std::move(o) : std::make_shared<InputOrder>()),
          master(std::move(fd)),
          shared(std::move(s)) {}
    ~InputSenderCore() { ch->close(); }
    // Hands a chunk to the writer without waiting for room; false when closed or full.
    bool queue_now(std::string bytes);
    std::shared_ptr<InputChannel> ch;
    std::shared_ptr<InputOrder> order;
    // Set where the sender may write to the terminal itself; the writer keeps it open.
    std::weak_ptr<platform::UniqueFd> master;
    std::shared_ptr<PtyShared> shared;
};
using InputSender = std::shared_ptr<InputSenderCore>;

// Removes a complete "VORN_PID:<digits>" line (recording the pid) or splits off a possibly
// incomplete marker at the end, which is returned as the held-back tail. Once the pid is
// known nothing changes.
std::optional<std::string> strip_pid_marker(std::string& pending, std::optional<std::uint32_t>& pid);

struct ReaderConfig {
    std::shared_ptr<Emitter> emitter;
    PtyOwner owner;
    std::string output_event = "agent-output";
    std::string exit_event = "agent-state-changed";
    std::shared_ptr<AgentExitChannel> exit_tx;
    std::unique_ptr<EventDetector> detector;
    std::shared_ptr<AgentRegistry> registry;
    std::shared_ptr<PtyShared> shared;
    std::uint64_t generation = 0;
    std::shared_ptr<std::atomic<bool>> stop;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    InputSender cursor_reply;  // only for sessions that answer cursor-position queries
    // Our direct child (the guard, which exits with the program's code): how the program
    // ended decides whether its chains fire.
    std::shared_ptr<platform::ChildProcess> child;
    bool is_agent = true;
    bool pid_marker = false;  // only sessions started through the WSL wrapper print it
};

// Everything the reader does with the bytes it read; the loop only feeds it.
class OutputPipeline {
public:
    explicit OutputPipeline(ReaderConfig cfg);

    // One read that returned data: steps up to and including a possible flush, which waits
    // while more output is already waiting and the gathered bytes are below the threshold.
    void on_read(std::string_view bytes, bool more_waiting = false);
    bool stop_requested() const { return cfg_.stop && cfg_.stop->load(); }
    // The stop-flag exit: a last flush, no state change, no end event.
    void stop_exit();
    // The end-of-output exit, or the read-error exit when an error is given.
    void finish(std::optional<int> read_errno);

    std::size_t pending_size() const { return pending_.size(); }
    // Whether the program ended with exit code 0 (waiting briefly for its status).
    bool program_succeeded();
    std::uint64_t reads() const { return reads_; }
    std::uint64_t total_bytes() const { return total_bytes_; }

private:
    void flush(bool last);
    void emit_output(std::string_view bytes, bool last, bool selected, bool echo);
    void answer_cursor_query(std::string_view bytes);
    double elapsed() const;

    ReaderConfig cfg_;
    std::string pending_;
    char query_tail_[3] = {0, 0, 0};
    std::size_t query_tail_len_ = 0;
    std::string ansi_carry_;
    std::string utf8_carry_;
    std::string id_json_;           // the owner's id as a JSON string
    std::string activity_payload_;  // the same for every chunk
    std::uint64_t reads_ = 0;
    std::uint64_t total_bytes_ = 0;
    bool first_read_done_ = false;
    // Output this soon after input is its echo: a program that answers a key with more than one
    // write (a redraw around the key) has each of them sent at once, not only the first.
    static constexpr auto kEchoWindow = std::chrono::milliseconds(5);
    std::chrono::steady_clock::time_point echo_until_{};
};

// Reads the master end until the end of output, a read error or the stop flag. The wake
// descriptor (an eventfd) interrupts a wait so the stop flag is seen without closing the
// master under the reader.
void pty_reader_loop(ReaderConfig cfg, std::shared_ptr<platform::UniqueFd> master,
                     std::shared_ptr<platform::UniqueFd> wake, std::shared_ptr<std::atomic<bool>> done);

}  // namespace vorn
