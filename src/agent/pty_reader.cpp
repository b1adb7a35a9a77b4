/*
 * Reads a program's terminal output until it ends or a stop is requested, and passes it on.
 * read_until_end gives each read to OutputPipeline::on_read, which answers cursor queries and
 * gathers bytes until the output pauses or a threshold is reached. A flush then takes out the PID
 * marker, stores the bytes in the registry, emits them as text and runs the detector. Pieces cut
 * at a boundary are carried over to the next round. The loop closes with either stop_exit or
 * finish, and only finish can report the agent as idle. State shared with other threads is guarded
 * by cfg_.shared->m, apart from the atomic input flag.
 */
#include "agent/pty_reader.hpp"

#include <sys/wait.h>

#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <boost/asio/use_future.hpp>

#include <cerrno>
#include <cstring>

#include "base/raw_json.hpp"
#include "base/text.hpp"
#include "base/log.hpp"

namespace vorn {

namespace {
constexpr std::string_view kPtyReaderLog = "vorn_lib::agent::pty";
constexpr std::string_view kCursorQuery = "\x1b[6n";
// The answer is fixed at row 1, column 1, because no screen is tracked here that could give the
// real position.
constexpr std::string_view kCursorAnswer = "\x1b[1;1R";
// UINT32_MAX, 4294967295, has ten digits, so a longer run cannot be a PID.
constexpr std::size_t kMaxPidDigits = 10;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether the cursor-position query occurs in `b`. Every read of every session is searched,
// and colour output has an escape every few bytes, on which a general search stops each time:
// sixteen starting positions are tested at once.
bool holds_cursor_query(std::string_view b) {
    const auto* p = reinterpret_cast<const unsigned char*>(b.data());
    const std::size_t n = b.size();
    std::size_t i = 0;
#if defined(__SSE2__)
    const auto is = [&](std::size_t k, char c) {
        return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + k)), _mm_set1_epi8(c));
    };
    // The fourth comparison loads 16 bytes from offset 3, so a round needs 19 readable bytes. At n
    // = 19 one round runs; at n = 18 everything is left to memmem.
    for (; i + 16 + kCursorQuery.size() - 1 <= n; i += 16) {
        // A byte of `hit` stays set only where all four characters match in a row from that
        // starting position.
        const __m128i hit = _mm_and_si128(_mm_and_si128(is(0, kCursorQuery[0]), is(1, kCursorQuery[1])),
                                          _mm_and_si128(is(2, kCursorQuery[2]), is(3, kCursorQuery[3])));
        if (_mm_movemask_epi8(hit) != 0) return true;
    }
#endif
    // Searches the starting positions the rounds did not reach. Those before i have been tested in
    // full, so a query lying across i is not missed.
    return ::memmem(p + i, n - i, kCursorQuery.data(), kCursorQuery.size()) != nullptr;
}

// The text form is appended to `ascii`, with a dot for each unprintable byte: the cursor query
// gives "1b 5b 36 6e" and ".[6n".
std::string hex_and_ascii(std::string_view b, std::string& ascii) {
    std::string hex;
    for (std::size_t i = 0; i < b.size(); ++i) {
        const auto c = static_cast<unsigned char>(b[i]);
        if (i) hex += ' ';
        hex += fmt::format("{:02x}", c);
        ascii += (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : '.';
    }
    return hex;
}
}  // namespace

// Cuts a complete marker line out of `pending` and sets `pid`, or returns the tail that may still
// grow into one. The caller must put that tail back in front of the next bytes. Once `pid` is set,
// the text is left alone.
std::optional<std::string> strip_pid_marker(std::string& pending, std::optional<std::uint32_t>& pid) {
    if (pid) return std::nullopt;
    const std::size_t p = pending.find(kPidMarker);
    if (p == std::string::npos) {
        // Looks for the longest end of `pending` that is a beginning of the marker. Trying short
        // lengths first could hold back too little and let the marker's start through as output.
        for (std::size_t k = std::min<std::size_t>(pending.size(), kPidMarker.size() - 1); k >= 1; --k) {
            if (pending.compare(pending.size() - k, k, kPidMarker.substr(0, k)) == 0) {
                std::string tail = pending.substr(pending.size() - k);
                pending.resize(pending.size() - k);
                return tail;
            }
        }
        return std::nullopt;
    }
    const std::size_t digits_at = p + kPidMarker.size();
    std::size_t e = digits_at;
    while (e < pending.size() && is_digit(pending[e])) ++e;
    const std::size_t ndigits = e - digits_at;
    // The digits reach the end of the buffer, so more may follow: "12" now may be "1234" after the
    // next read. Beyond ten digits it cannot be a PID, and the text passes as output.
    if (e == pending.size()) {
        if (ndigits > kMaxPidDigits) return std::nullopt;
        std::string tail = pending.substr(p);
        pending.resize(p);
        return tail;
    }
    // A marker without digits, or with other text after them, is ordinary output and stays in
    // place.
    if ((pending[e] != '\r' && pending[e] != '\n') || ndigits == 0) return std::nullopt;
    std::uint64_t value = 0;
    // At most ten digits are added up, so the 64-bit value cannot overflow before it is compared
    // with UINT32_MAX.
    bool fits = ndigits <= kMaxPidDigits;
    for (std::size_t i = digits_at; fits && i < e; ++i) {
        value = value * 10 + static_cast<std::uint64_t>(pending[i] - '0');
        fits = value <= UINT32_MAX;
    }
    // A number that is too large, such as 4294967296, leaves `pid` unset, yet its line is still
    // removed below.
    if (fits) pid = static_cast<std::uint32_t>(value);
    std::size_t end = e;
    // Takes the carriage returns and one newline, then stops, so blank lines that follow remain
    // part of the output.
    while (end < pending.size() && (pending[end] == '\r' || pending[end] == '\n')) {
        if (pending[end++] == '\n') break;
    }
    pending.erase(p, end - p);
    return std::nullopt;
}

OutputPipeline::OutputPipeline(ReaderConfig cfg) : cfg_(std::move(cfg)) {
    pending_.reserve(kFlushThreshold);
    // The id is escaped once here, quotes included, and pasted into each payload afterwards;
    // activity_payload_ is built from it and so must come second.
    append_json_string(id_json_, utf8_lossy(cfg_.owner.id));
    activity_payload_ = R"({"agent_id":)" + id_json_ + "}";
}

double OutputPipeline::elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - cfg_.start).count();
}

void OutputPipeline::answer_cursor_query(std::string_view b) {
    bool found = false;
    // Catches a query split between two reads: after "\x1b[" a read that starts with "6n"
    // completes it. At most three bytes are kept, so a whole query from the previous read is not
    // found and answered twice.
    if (query_tail_len_ > 0) {
        std::string window(query_tail_, query_tail_len_);
        window.append(b.substr(0, std::min<std::size_t>(b.size(), 4)));
        found = window.find(kCursorQuery) != std::string::npos;
    }
    if (!found) found = holds_cursor_query(b);
    if (b.size() >= 3) {
        std::memcpy(query_tail_, b.data() + b.size() - 3, 3);
        query_tail_len_ = 3;
    } else {
        std::memcpy(query_tail_, b.data(), b.size());
        query_tail_len_ = b.size();
    }
    if (!found) return;
    const std::string& id = cfg_.owner.id;
    if (!cfg_.cursor_reply) {
        log::warn(kPtyReaderLog, "[pty-reader] agent={} DSR query detected but response disabled (fresh spawn)", id);
        return;
    }
    log::info(kPtyReaderLog, "[pty-reader] agent={} DSR query detected, sending cursor position response", id);
    // queue_now gives false both for a closed and for a full channel; testing for closed first
    // lets the log tell them apart.
    if (!cfg_.cursor_reply->ch->is_open()) {
        log::warn(kPtyReaderLog, "[pty-reader] agent={} failed to send DSR response: {} (Claude may hang)", id,
                  "sending on a closed channel");
    } else if (!cfg_.cursor_reply->queue_now(std::string(kCursorAnswer))) {
        log::warn(kPtyReaderLog, "[pty-reader] agent={} failed to send DSR response: {} (Claude may hang)", id,
                  "no available capacity");
    }
}

bool InputSenderCore::queue_now(std::string bytes) {
    // The lock spans both the send and the count, so whoever takes the same mutex sees `queued` in
    // step with the channel. A refused send returns without waiting and leaves the count as it
    // was.
    std::lock_guard lk(order->m);
    if (!ch->try_send(boost::system::error_code{}, std::move(bytes))) return false;
    ++order->queued;
    return true;
}

void OutputPipeline::on_read(std::string_view b, bool more_waiting) {
    const std::size_t n = b.size();
    ++reads_;
    total_bytes_ += n;
    if (!first_read_done_) {
        const std::string_view head = b.substr(0, std::min<std::size_t>(n, 64));
        std::string ascii;
        const std::string hex = hex_and_ascii(head, ascii);
        log::info(kPtyReaderLog, "[pty-reader] agent={} first_read after {:.1f}s: {} bytes hex=[{}] ascii=[{}]",
                  cfg_.owner.id, elapsed(), n, hex, ascii);
    }
    // The raw read is searched before it is gathered, so the reply does not wait for a flush.
    answer_cursor_query(b);
    pending_.append(b);
    // While more output waits, bytes gather up to kFlushThreshold so that a burst becomes a few
    // large events. A pause flushes at once.
    if (!(more_waiting && pending_.size() < kFlushThreshold)) flush(false);
    first_read_done_ = true;
}

void OutputPipeline::emit_output(std::string_view bytes, bool last, bool selected, bool echo) {
    // A character cut by the previous flush is completed by this one, not replaced.
    std::string joined;
    if (!utf8_carry_.empty()) {
        joined = std::move(utf8_carry_);
        utf8_carry_.clear();
        joined.append(bytes);
        bytes = joined;
    }
    // A character cut at the end waits in utf8_carry_: if "é" (C3 A9) is split, C3 is kept and
    // sent with A9 next time. On the last call nothing is held, and the remainder is replaced by
    // the lossy escaper.
    const std::size_t hold = last ? 0 : utf8_incomplete_tail(bytes);
    if (hold) {
        utf8_carry_.assign(bytes.substr(bytes.size() - hold));
        bytes.remove_suffix(hold);
    }
    // This test comes after the carry is updated, so the carry also stays right for an agent that
    // is not selected, and its text starts cleanly when it is selected in mid-character.
    if ((cfg_.is_agent && !selected) || bytes.empty()) return;
    // Written straight into the payload text in one pass: this runs for every chunk of every agent.
    std::string payload;
    // The room the escaper makes for the text (a quarter more), so it is made once.
    payload.reserve(bytes.size() + bytes.size() / 4 + id_json_.size() + 64);
    payload += R"({"agent_id":)";
    payload += id_json_;
    payload += R"(,"data":)";
    append_json_string_lossy(payload, bytes);
    payload += '}';
    if (echo) {
        cfg_.emitter->emit_serialized_now(cfg_.output_event, std::move(payload));
    } else {
        cfg_.emitter->emit_serialized(cfg_.output_event, std::move(payload));
    }
}

void OutputPipeline::flush(bool last) {
    std::optional<std::string> held;
    if (cfg_.pid_marker) {
        std::optional<std::uint32_t> known, pid;
        {
            // Held only to copy the value, so that the search and the output work below run
            // without the lock.
            std::lock_guard lk(cfg_.shared->m);
            known = cfg_.shared->wsl_pid;
        }
        pid = known;
        held = strip_pid_marker(pending_, pid);
        if (pid && pid != known) {
            {
                std::lock_guard lk(cfg_.shared->m);
                cfg_.shared->wsl_pid = pid;
            }
            log::info(kPtyReaderLog, "[pty-reader] agent={} captured WSL PID: {}", cfg_.owner.id, *pid);
        }
    }
    if (!pending_.empty()) {
        // The bytes are stored whether or not the agent is selected; the result only decides
        // whether they are also sent as text.
        const bool selected = cfg_.registry->append(cfg_.owner.id, pending_);
        const auto now = std::chrono::steady_clock::now();
        // The exchange clears the flag as it reads it, so input written later opens a new window.
        // Flushes within kEchoWindow of this moment use the immediate emit.
        if (cfg_.shared->input_written.exchange(false, std::memory_order_acq_rel)) echo_until_ = now + kEchoWindow;
        const bool echo = now < echo_until_;
        cfg_.emitter->emit_serialized_background("agent-activity", activity_payload_);
        // While a marker prefix is held back, this is not yet the end: finish flushes once more,
        // so a cut character must stay in the carry.
        emit_output(pending_, last && !held, selected, echo);
        if (cfg_.detector) {
            // ansi_carry_ is passed along with each chunk, so the detector's text is stripped with
            // knowledge of what the previous flush left over.
            const std::string text = strip_ansi(ansi_carry_, pending_);
            for (const auto& ev : cfg_.detector->detect(text)) {
                Json payload{{"agent_id", cfg_.owner.id}, {"event", pty_event_to_json(ev)}};
                cfg_.emitter->emit("agent-event", payload);
            }
        }
    }
    pending_.clear();
    // Put back after the clear, so the held prefix stands directly before the next read's bytes.
    if (held) pending_ = std::move(*held);
}

// Unlike finish, this leaves the shared state as it is and sends neither the exit event nor the
// exit notice.
void OutputPipeline::stop_exit() {
    if (!pending_.empty()) flush(true);
    cfg_.registry->release(cfg_.owner.id);
    log::info(kPtyReaderLog, "[pty-reader] agent={} stop_signal observed, exiting reader loop", cfg_.owner.id);
}

void OutputPipeline::finish(std::optional<int> read_errno) {
    if (!pending_.empty()) flush(true);
    // A marker prefix held back by the last flush is plain output after all.
    if (!pending_.empty()) {
        // With the marker search on, flush would hold the same bytes back again, so it is switched
        // off for this one call.
        const bool marker = cfg_.pid_marker;
        cfg_.pid_marker = false;
        flush(true);
        cfg_.pid_marker = marker;
    }
    // Bytes still carried belong to a character that will not be completed. An empty last call
    // sends them out in replaced form.
    if (!utf8_carry_.empty()) emit_output({}, true, cfg_.registry->is_selected(cfg_.owner.id), false);
    // No more output comes: the buffer keeps its bytes for a later look, not its room to grow.
    cfg_.registry->release(cfg_.owner.id);
    // How the output ended goes to the log only: the terminal shows the program's own bytes.
    const double secs = elapsed();
    if (!read_errno) {
        log::info(kPtyReaderLog, "[pty-reader] agent={} EOF after {:.1f}s, total_bytes={}, reads={}", cfg_.owner.id,
                  secs, total_bytes_, reads_);
    } else {
        const int e = *read_errno;
        log::info(kPtyReaderLog,
                  "[pty-reader] agent={} read error after {:.1f}s: Os {{ code: {}, message: \"{}\" }} (total_bytes={}, "
                  "reads={})",
                  cfg_.owner.id, secs, e, std::strerror(e), total_bytes_, reads_);
    }

    bool changed = false;
    std::uint64_t files_changed = 0;
    {
        std::lock_guard lk(cfg_.shared->m);
        // A later start changes the shared generation, so the reader of an earlier run must not
        // mark the new one as idle; nor may a reader whose agent is being stopped.
        const bool current = cfg_.shared->generation == cfg_.generation && !cfg_.shared->stopping;
        // Test and change happen under one lock, so the change from 0 to 1, and with it the exit
        // event and notice, happens once.
        if (current && cfg_.shared->state == 0) {
            cfg_.shared->state = 1;
            changed = true;
        }
        files_changed = cfg_.shared->files_changed;
    }
    if (!changed) return;
    AgentInfo info;
    info.id = cfg_.owner.id;
    info.name = cfg_.owner.name;
    info.state.type = AgentState::Type::Idle;
    info.agent_type = cfg_.owner.agent_type;
    info.workspace_path = cfg_.owner.workspace_path;
    info.worktree_path = cfg_.owner.worktree_path;
    info.started_at = cfg_.owner.started_at;
    info.files_changed = files_changed;
    if (auto j = agent_info_to_json(info); j.ok()) cfg_.emitter->emit(cfg_.exit_event, *j);
    if (cfg_.exit_tx) {
        AgentExit exit{cfg_.owner.id, program_succeeded()};
        // `exit` is passed as a copy, since the waiting send below still needs it when the channel
        // is full.
        if (!cfg_.exit_tx->try_send(boost::system::error_code{}, exit) && cfg_.exit_tx->is_open()) {
            // Full: wait for room from this thread; a closed channel is ignored.
            try {
                cfg_.exit_tx->async_send(boost::system::error_code{}, std::move(exit), asio::use_future).get();
            } catch (const std::exception&) {
            }
        }
    }
}

// Without a child to ask, the end counts as success. Otherwise the status is polled 50 times, 100
// ms apart, so a program that has not ended after about five seconds counts as failed, as does one
// ended by a signal.
bool OutputPipeline::program_succeeded() {
    if (!cfg_.child) return true;
    // The terminal closes as the program ends; its exit status follows a moment later.
    for (int i = 0; i < 50; ++i) {
        if (cfg_.child->try_wait()) {
            const auto st = cfg_.child->exit_status();
            return st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

namespace {

void read_until_end(ReaderConfig cfg, const std::shared_ptr<platform::UniqueFd>& master,
                    const std::shared_ptr<platform::UniqueFd>& wake) {
    OutputPipeline out(std::move(cfg));
    // The master is non-blocking. Each read's bytes are held until the next read has shown
    // whether more output is already waiting, which decides whether they are flushed now;
    // the wait for output happens only once the terminal has nothing more.
    std::vector<char> held(kReadBuffer), next(kReadBuffer);
    std::size_t held_size = 0;
    const auto hand_over = [&](bool more_waiting) {
        if (held_size == 0) return;
        out.on_read(std::string_view(held.data(), held_size), more_waiting);
        held_size = 0;
    };
    while (true) {
        // Tested before each read, so a program that prints without pause cannot put off a stop.
        // Held bytes are handed over before stop_exit, or they would be lost.
        if (out.stop_requested()) {
            hand_over(false);
            out.stop_exit();
            break;
        }
        const ssize_t n = ::read(master->get(), next.data(), next.size());
        // errno is saved at once, because the calls that follow may overwrite it.
        const int read_errno = n < 0 ? errno : 0;
        if (n > 0) {
            // This read has just shown that more output was waiting, so the bytes before it may
            // gather. Swapping the buffers then keeps the new bytes without a copy.
            hand_over(true);
            held.swap(next);
            held_size = static_cast<std::size_t>(n);
            continue;
        }
        if (read_errno == EINTR) continue;
        if (read_errno == EAGAIN) {
            if (held_size > 0) {
                hand_over(false);
                // The flush took a while: look again before waiting.
                continue;
            }
            // The wait has no time limit. The second descriptor ends it when a stop is requested;
            // nothing is read from it, as the loop only returns to the stop test.
            pollfd fds[2] = {{master->get(), POLLIN, 0}, {wake->get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
                out.finish(errno);
                break;
            }
            continue;
        }
        // The last bytes go through the pipeline before finish, which flushes what is pending and
        // reports the end.
        hand_over(false);
        // EIO: every slave descriptor is closed, the Linux form of the end of output.
        if (n == 0 || read_errno == EIO) {
            out.finish(std::nullopt);
        } else {
            out.finish(read_errno);
        }
        break;
    }
}

}  // namespace

// The descriptors are shared and taken by value, so they stay open for as long as this thread
// reads from them.
void pty_reader_loop(ReaderConfig cfg, std::shared_ptr<platform::UniqueFd> master,
                     std::shared_ptr<platform::UniqueFd> wake, std::shared_ptr<std::atomic<bool>> done) {
    read_until_end(std::move(cfg), master, wake);
    // Only now: what the reader held (the agent-exit channel among it) is let go of, and
    // whoever waits on this may end the runtime those channels belong to.
    done->store(true);
}

}  // namespace vorn
