/*
 * Starts a program on a pseudo-terminal and runs its session until the terminal is given up.
 * spawn_pty opens the terminal, starts the program, fills the handle, then launches a reader
 * thread and a writer coroutine that hold their own references to the master. Input reaches the
 * terminal either through the channel drained by the writer or directly through write_input_now;
 * the lock and count in InputOrder keep the two in sequence. Teardown marks the session as
 * stopping before it kills anything, then stops the reader, closes the input and lets go of the
 * master. A process-wide list of readers lets a runtime wait for its own readers before it ends.
 */
#include "agent/pty_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "agent/bin_resolve.hpp"
#include "platform/child_env.hpp"
#include "worktree/isolation_hide.hpp"

namespace vorn {

namespace {
constexpr std::string_view kPtySessionLog = "vorn_lib::agent::pty";
using namespace std::chrono_literals;

// Quotes a string for the log: a"b becomes "a\"b". Only quotes and backslashes are escaped, so a
// line break passes through as it is.
std::string dquote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string quoted_list(const std::vector<std::string>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + dquote(v[i]);
    return out + "]";
}

// The old entries are erased before the new ones are added, so the program sees one value for
// each. The prefixes include the equals sign, which keeps a variable such as TERMINFO.
std::vector<std::string> child_environment() {
    std::vector<std::string> env = platform::inherited_environment();
    std::erase_if(env, [](const std::string& e) { return e.starts_with("TERM=") || e.starts_with("COLORTERM="); });
    env.emplace_back("TERM=xterm-256color");
    // The page's terminal draws 24-bit colour; without this programs keep to 256 colours.
    env.emplace_back("COLORTERM=truecolor");
    return env;
}

// Takes an errno value. The messages carry the program name as it was requested, not the path it
// was resolved to.
AppError classify_spawn_error(int e, const std::string& program) {
    if (e == ENOENT) return err::BinaryNotFound(fmt::format("{} CLI not found in PATH", program));
    if (e == EACCES) return err::PermissionDenied(fmt::format("Cannot execute {} binary", program));
    return err::SpawnFailed(std::strerror(e));
}

// Closing alone answers only waiting receivers; cancelling also answers senders still waiting
// for room, which would otherwise wait for ever.
void close_input_channel(InputChannel& ch) {
    ch.close();
    ch.cancel();
}

// A zero timeout makes this a look, not a wait. poll reports the hang-up and error bits without
// being asked for them; a poll that itself fails counts as not hung up.
bool master_hung_up(int fd) {
    pollfd p{fd, POLLOUT, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Waits until the master takes input again. The descriptor is registered with the event
// loop only for the wait: registered for the session's life, it would wake a worker on
// every chunk of output as well.
Task<bool> wait_writable(const platform::UniqueFd& master) {
    auto ex = co_await asio::this_coro::executor;
    // The stream descriptor closes what it owns when it is destroyed, so it gets a duplicate and
    // the session's master stays open after the wait.
    const int dup = ::fcntl(master.get(), F_DUPFD_CLOEXEC, 0);
    if (dup < 0) co_return false;
    asio::posix::stream_descriptor sd(ex, dup);
    boost::system::error_code ec;
    co_await sd.async_wait(asio::posix::stream_descriptor::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

// Writes what the terminal takes now; `err` tells why it stopped short (EAGAIN: full).
std::size_t write_what_fits(int fd, std::string_view bytes, int& err) {
    std::size_t off = 0;
    err = 0;
    while (off < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n > 0) {
            off += static_cast<std::size_t>(n);
        } else if (!(n < 0 && errno == EINTR)) {
            // An interrupted write is tried again. A write that returns 0 sets no errno, so it is
            // reported as EIO instead of looping without progress.
            err = n < 0 ? errno : EIO;
            break;
        }
    }
    return off;
}

// Writes queued input to the master; ends at the first write error or when the channel closes.
Task<void> pty_writer_loop(std::shared_ptr<InputChannel> ch, std::shared_ptr<InputOrder> order,
                           std::shared_ptr<platform::UniqueFd> master, std::shared_ptr<PtyShared> shared) {
    bool failed = false;
    while (!failed) {
        boost::system::error_code ec;
        std::string chunk = co_await ch->async_receive(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        // Not held across the wait for room: the lock is a thread's, the wait may end on another.
        std::unique_lock lk(order->m);
        // Before the write: its echo cannot come sooner.
        shared->input_written.store(true, std::memory_order_release);
        // Progress within this chunk, kept across waits so that a resumed write continues at the
        // first byte not yet taken.
        std::size_t off = 0;
        while (true) {
            int err = 0;
            off += write_what_fits(master->get(), std::string_view(chunk).substr(off), err);
            if (off == chunk.size()) break;
            if (err != EAGAIN) {
                failed = true;
                break;
            }
            // The chunk is still counted in queued while the lock is free, so write_input_now
            // declines and cannot put its bytes into the middle of this chunk.
            lk.unlock();
            const bool writable = co_await wait_writable(*master);
            lk.lock();
            // A closed queue (the session is being stopped) or a terminal whose program has
            // gone will never take the rest; waiting on would spin or hang.
            if (!writable || !ch->is_open() || master_hung_up(master->get())) {
                failed = true;
                break;
            }
        }
        // Each way out of the inner loop holds the lock here. The count drops for a failed chunk
        // too, because it is no longer waiting to be written.
        --order->queued;
    }
    // Later sends, and those waiting for room, fail with "channel closed".
    close_input_channel(*ch);
}
}  // namespace

// An eventfd keeps its count until it is read, so a wake-up sent before the reader starts to wait
// is not lost. Callers set the stop flag first; otherwise the reader could wake, see no reason to
// stop and wait again.
void ReaderTask::wake_up() const {
    if (!wake) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wake->get(), &one, sizeof one);
}

PtyHandle::PtyHandle() : shared(std::make_shared<PtyShared>()) {}

std::string PtyHandle::pid_debug() const { return child_pid ? fmt::format("Some({})", *child_pid) : "None"; }

// Needs both the pid and the child, so it does nothing on a handle that never started a program or
// has already released it.
void PtyHandle::tree_kill(bool log_outcome) {
    if (!child_pid || !child) return;
    const int e = child->kill_tree();
    if (!log_outcome) return;
    if (e == 0) {
        log::info(kPtySessionLog, "Tree-killed process tree for pid={}", *child_pid);
    } else {
        log::info(kPtySessionLog, "Tree-kill for pid={} failed: {}", *child_pid, std::strerror(e));
    }
}

namespace {

// The context is only an address to compare, never followed. The task and flag are shared with the
// session, so a reader can still be stopped after its handle is gone.
struct TrackedReader {
    const void* context;
    std::shared_ptr<ReaderTask> task;
    std::shared_ptr<std::atomic<bool>> stop;
};
std::mutex readers_m;
std::vector<TrackedReader> readers;  // under readers_m

// The caller must hold readers_m.
void drop_ended_readers() {
    std::erase_if(readers, [](const TrackedReader& r) { return r.task->done->load(); });
}

}  // namespace

// Ended readers are dropped at each addition, so the list does not grow with the number of
// sessions ever started.
void track_reader(const void* context, std::shared_ptr<ReaderTask> task, std::shared_ptr<std::atomic<bool>> stop) {
    std::lock_guard lk(readers_m);
    drop_ended_readers();
    readers.push_back({context, std::move(task), std::move(stop)});
}

// Flags and wakes the matching readers in one pass, then checks every 5 ms until none is left. The
// check comes before the deadline test, so even a limit of zero reports true when no reader
// remains. It sleeps on the calling thread, and releases the list lock between checks so that
// other sessions can still be tracked.
bool end_readers(const void* context, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    {
        std::lock_guard lk(readers_m);
        for (const auto& r : readers) {
            if (r.context != context) continue;
            r.stop->store(true);
            r.task->wake_up();
        }
    }
    for (;;) {
        {
            std::lock_guard lk(readers_m);
            drop_ended_readers();
            if (std::none_of(readers.begin(), readers.end(),
                             [&](const TrackedReader& r) { return r.context == context; }))
                return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A destructor cannot await, so this signals everything and waits for nothing. The stopping mark
// comes first: the kills below end the output, and the reader would otherwise announce that as the
// program's own end.
PtyHandle::~PtyHandle() {
    if (shared) {
        std::lock_guard lk(shared->m);
        shared->stopping = true;
    }
    if (reader_stop) reader_stop->store(true);
    if (reader_task) {
        reader_task->wake_up();
        if (!reader_task->done->load())
            log::warn(kPtySessionLog,
                      "[pty-drop] PtyHandle dropped while reader task is still alive (pid={}); shutdown_clean was not "
                      "awaited — the reader is woken and releases the master itself",
                      pid_debug());
    }
    // Closing the watch pipe ends what runs under the guard; the explicit kills also cover a
    // session started without one. The child must still be set for them, so it is released
    // afterwards.
    job.reset();
    tree_kill(false);
    if (child) child->kill(SIGKILL);
    close_input();
    child.reset();
    master.reset();
}

AgentState PtyHandle::state() const {
    std::lock_guard lk(shared->m);
    AgentState s;
    s.type = shared->state == 0 ? AgentState::Type::Init : AgentState::Type::Idle;
    return s;
}

std::optional<std::uint32_t> PtyHandle::wsl_pid() const {
    std::lock_guard lk(shared->m);
    return shared->wsl_pid;
}

// The master is empty before a program is started and after shutdown, which gives the error
// instead of a call on a missing terminal. Note that resize_pty takes rows before columns, the
// reverse of this method.
AppResult<Unit> PtyHandle::resize(std::uint16_t cols, std::uint16_t rows) {
    if (!master) return Err{err::PipeBroken("No PTY master available")};
    std::lock_guard lk(master->m);
    if (const int e = platform::resize_pty(master->fd->get(), rows, cols); e != 0)
        return Err{err::SpawnFailed(fmt::format("PTY resize failed: {}", std::strerror(e)))};
    return Unit{};
}

// Empty means there is no terminal to ask, which differs from an answer of false.
std::optional<bool> PtyHandle::reads_lines() const {
    if (!master) return std::nullopt;
    std::lock_guard lk(master->m);
    if (!master->fd) return std::nullopt;
    return platform::pty_reads_lines(master->fd->get());
}

AgentInfo PtyHandle::agent_info(const PtyOwner& owner) const {
    AgentInfo info;
    info.id = owner.id;
    info.name = owner.name;
    info.workspace_path = owner.workspace_path;
    info.worktree_path = owner.worktree_path;
    info.agent_type = owner.agent_type;
    info.started_at = owner.started_at;
    // state() takes the shared lock itself and that mutex is not recursive, so it has to run
    // before the lock below.
    info.state = state();
    std::lock_guard lk(shared->m);
    info.files_changed = shared->files_changed;
    return info;
}

// Dropping the sender alone would not close the channel while a waiting send or the reader's
// cursor reply still holds a copy, so the channel is closed directly. A second call does nothing.
void PtyHandle::close_input() {
    if (!input_tx) return;
    close_input_channel(*input_tx->ch);
    input_tx.reset();
}

void PtyHandle::mark_stopping() {
    std::lock_guard lk(shared->m);
    shared->stopping = true;
}

// Kills the tree, gives the child up to 2 seconds to end, then gives the reader up to 500 ms, and
// releases the handle's parts even when either wait runs out. Every step tolerates a missing part,
// so it also completes on a handle that was never started.
Task<AppResult<Unit>> PtyHandle::shutdown_clean() {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    // Before the first kill: the reader must not announce this end of output.
    mark_stopping();
    if (child) {
        tree_kill(true);
        child->kill(SIGKILL);
        bool ended = false;
        // 20 rounds of 100 ms make the 2 seconds named in the warning. A child that has already
        // ended is noticed in the first round without any wait.
        for (int round = 0; round < 20 && !ended; ++round) {
            ended = child->try_wait();
            if (ended) break;
            timer.expires_after(100ms);
            boost::system::error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        if (!ended)
            log::warn(kPtySessionLog, "Agent process did not exit within 2s after kill signal (pid={})", pid_debug());
    }
    // The reader is told to stop only now, so it can go on taking output while the child is
    // ending.
    if (reader_stop) reader_stop->store(true);
    // A second, unlogged pass for processes that the first one did not end.
    tree_kill(false);
    if (child) child->kill(SIGKILL);
    // Moving the task out leaves the handle without one, so the destructor does not warn about
    // this reader again.
    if (auto task = std::move(reader_task)) {
        task->wake_up();
        const auto deadline = std::chrono::steady_clock::now() + 500ms;
        while (!task->done->load() && std::chrono::steady_clock::now() < deadline) {
            timer.expires_after(5ms);
            boost::system::error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        if (!task->done->load())
            log::warn(kPtySessionLog,
                      "[pty-shutdown] reader task did not exit within 500ms (pid={}); dropping master anyway",
                      pid_debug());
    }
    close_input();
    master.reset();
    child.reset();
    reader_stop.reset();
    {
        std::lock_guard lk(shared->m);
        // From here state() reports Idle.
        shared->state = 1;
    }
    co_return Unit{};
}

// Every error return comes before the first change to the handle, so a failed start leaves the
// handle as it was. After the program has started, nothing here returns an error.
AppResult<Unit> spawn_pty(PtyHandle& handle, PtySpawnRequest req) {
    namespace fs = std::filesystem;
    const PtyOwner& owner = req.owner;
    std::error_code ec;
    // The error_code form reports a path that cannot be examined as missing instead of throwing.
    const bool cwd_exists = fs::exists(req.cwd, ec);
    if (!cwd_exists) return Err{err::InvalidPath(req.cwd)};
    log::info(kPtySessionLog, "[pty-spawn] agent={} binary={} args={} cwd={} cwd_exists={} cwd_is_dir={}", owner.id,
              req.program, quoted_list(req.args), dquote(req.cwd), cwd_exists, fs::is_directory(req.cwd, ec));
    const fs::path claude_dir = fs::path(req.cwd) / ".claude";
    const bool has_claude = fs::is_directory(claude_dir, ec);
    if (log::enabled(kPtySessionLog, log::Level::Info)) {
        log::info(kPtySessionLog, "[pty-spawn] agent={} .claude_dir_exists={} has_projects={}", owner.id, has_claude,
                  has_claude && fs::exists(claude_dir / "projects", ec));
    }

    auto pair = platform::open_pty(owner.rows, owner.cols);
    if (!pair.ok()) return Err{err::SpawnFailed(fmt::format("Failed to open PTY: {}", pair.error()))};

    platform::PtyCommand cmd;
    // An unresolved name is passed on as given, and the start itself then yields the error that
    // classify_spawn_error turns into a message.
    cmd.program = resolve_executable(req.program).value_or(req.program);
    cmd.args = req.args;
    cmd.cwd = req.cwd;
    cmd.env = child_environment();
    // In an agent's worktree git keeps the instruction files out of view through this
    // environment, not through the repository's configuration.
    add_isolation_excludes_env(cmd.env, req.cwd);
    cmd.guard = platform::guard_path();
    if (!cmd.guard)
        log::warn(kPtySessionLog, "[pty-spawn] agent={} vorn-pty-guard not found — continuing without kernel cleanup",
                  owner.id);
    auto spawned = platform::spawn_on_pty(cmd, pair->slave.get());
    // The parent must not keep the slave open: the master reports the end of output only once
    // every slave descriptor is closed, so the reader would never see the program go.
    pair->slave.reset();
    if (!spawned.ok()) return Err{classify_spawn_error(spawned.error(), req.program)};

    handle.child_pid = spawned->program > 0 ? std::optional<std::uint32_t>(spawned->program) : std::nullopt;
    if (spawned->watch) {
        log::info(kPtySessionLog, "[pty-spawn] agent={} guard pid={} watches pid={} (kill-on-close active)", owner.id,
                  spawned->root, spawned->program);
        handle.job = std::move(spawned->watch);
    }
    auto master_fd = std::make_shared<platform::UniqueFd>(std::move(pair->master));
    handle.master = std::make_shared<PtyMaster>();
    handle.master->fd = master_fd;
    // The child is the root process, which is the one to wait for, while child_pid names the
    // program. The two differ when a guard stands between them.
    handle.child = std::make_shared<platform::ChildProcess>(spawned->root);

    auto channel = std::make_shared<InputChannel>(req.executor, kInputCapacity);
    auto order = std::make_shared<InputOrder>();
    // The sender gets the master as a weak reference, so a send still waiting does not keep the
    // terminal open.
    handle.input_tx = std::make_shared<InputSenderCore>(channel, order, master_fd, handle.shared);

    auto task = std::make_shared<ReaderTask>();
    // Non-blocking, so that waking the reader can never hold up the caller.
    task->wake = std::make_shared<platform::UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    auto stop = std::make_shared<std::atomic<bool>>(false);

    auto registry = req.registry;
    if (!registry) {
        log::warn(kPtySessionLog, "[pty-spawn] agent={} AgentRegistry managed state not found; using detached fallback",
                  owner.id);
        registry = std::make_shared<AgentRegistry>();
    }
    // The first agent becomes the selected one only when nothing is selected; a shell terminal
    // never takes the selection.
    if (req.is_agent && !registry->selected()) registry->set_selected(owner.id);
    // The buffer keeps a former program's output: the new one starts on a reset terminal
    // rather than over that program's last frame and modes.
    if (registry->agent_bytes(owner.id) > 0)
        registry->append(owner.id,
                         "\x1b"
                         "c");

    std::uint64_t generation;
    {
        std::lock_guard lk(handle.shared->m);
        // Raised before the reader exists and copied into its configuration. A first start gives
        // 1; after a second start the shared value is 2, so a reader still holding 1 can tell that
        // it is outdated. Clearing stopping under the same lock keeps the pair consistent.
        generation = ++handle.shared->generation;
        handle.shared->stopping = false;
    }
    ReaderConfig cfg;
    cfg.emitter = req.emitter;
    cfg.owner = owner;
    cfg.output_event = req.output_event;
    cfg.exit_event = req.exit_event;
    cfg.exit_tx = req.exit_tx;
    cfg.detector = std::move(req.detector);
    cfg.registry = registry;
    cfg.shared = handle.shared;
    cfg.generation = generation;
    cfg.stop = stop;
    cfg.child = handle.child;
    cfg.start = std::chrono::steady_clock::now();
    // This gives the reader a sender of its own, so the channel can outlive the handle's sender
    // unless it is closed explicitly.
    if (req.answer_cursor_query) cfg.cursor_reply = handle.input_tx;
    cfg.is_agent = req.is_agent;
    cfg.pid_marker = req.pid_marker;

    // A thread of its own per reader: a reader blocks for the session's whole life, which
    // would starve a fixed-size pool once there are more sessions than pool threads.
    track_reader(&asio::query(req.executor, asio::execution::context), task, stop);
    // The reader is tracked before its thread starts, so end_readers cannot miss one that is
    // already running. The detached thread owns its configuration and descriptors and needs
    // nothing from the handle.
    std::thread(pty_reader_loop, std::move(cfg), master_fd, task->wake, task->done).detach();
    // The writer suspends while it waits for input or room, so it can share the executor's threads
    // and needs none of its own.
    spawn_detached(req.executor, pty_writer_loop(channel, order, master_fd, handle.shared));

    handle.reader_stop = stop;
    handle.reader_task = task;
    return Unit{};
}

// Success means the chunk was accepted by the queue, not that the terminal has taken it.
Task<AppResult<Unit>> send_input(InputSender tx, std::string bytes) {
    if (!tx) co_return Err{err::PipeBroken("No PTY writer channel available")};
    // Counted before it is queued, so that no write at once slips in ahead of it meanwhile.
    {
        std::lock_guard lk(tx->order->m);
        ++tx->order->queued;
    }
    boost::system::error_code ec;
    const boost::system::error_code no_error;
    co_await tx->ch->async_send(no_error, std::move(bytes), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        std::lock_guard lk(tx->order->m);
        // The writer will never see this chunk, so its count is taken back here; left in place, it
        // would make write_input_now decline from then on.
        --tx->order->queued;
        co_return Err{err::PipeBroken("channel closed")};
    }
    co_return Unit{};
}

// An empty result promises that nothing was written, so the caller can pass the same bytes to
// send_input without repeating any. Any other result is final, including success with part of the
// bytes still queued: of 10 bytes with 4 taken, the other 6 go to the writer.
std::optional<AppResult<Unit>> write_input_now(const InputSender& tx, std::string_view bytes) {
    if (!tx || bytes.empty()) return std::nullopt;
    // Holding this reference keeps the descriptor open during the write, even if the session lets
    // go of it meanwhile.
    const auto master = tx->master.lock();
    if (!master || !tx->shared) return std::nullopt;
    // Only tried, so the caller never waits behind a write in progress.
    std::unique_lock lk(tx->order->m, std::try_to_lock);
    if (!lk.owns_lock() || tx->order->queued > 0 || !tx->ch->is_open()) return std::nullopt;
    tx->shared->input_written.store(true, std::memory_order_release);
    int err = 0;
    const std::size_t off = write_what_fits(master->get(), bytes, err);
    if (off == bytes.size()) return AppResult<Unit>(Unit{});
    // Nothing taken (a full terminal, or one whose program has gone): the writer's way,
    // which waits for room and reports the end as always.
    if (off == 0) return std::nullopt;
    // The rest goes to the writer, ahead of anything sent after this.
    if (!tx->ch->try_send(boost::system::error_code{}, std::string(bytes.substr(off))))
        return AppResult<Unit>(Err{err::PipeBroken("channel closed")});
    // Counting after the send is enough here: the lock is still held, and the writer needs it
    // before it can write the chunk and lower the count.
    ++tx->order->queued;
    return AppResult<Unit>(Unit{});
}

Task<AppResult<Unit>> send_pty_input(const PtyHandle& handle, std::string bytes) {
    if (!handle.input_tx) co_return Err{err::PipeBroken("No PTY writer channel available")};
    // A copy of its own keeps the sender alive while the send waits, even if the handle closes its
    // input or is destroyed. The handle is not used after this line.
    InputSender tx = handle.input_tx;
    co_return co_await send_input(std::move(tx), std::move(bytes));
}

}  // namespace vorn
