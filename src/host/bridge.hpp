#pragma once
// The page <-> native message protocol, independent of the transport carrying it: one JSON
// text per message. Invokes go to the command dispatcher (or to the host for framework
// commands), and results and events go back to the page that asked or that is listening.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/dispatcher.hpp"
#include "base/emitter.hpp"

namespace vorn {

// Events ride in batches; an answer leaves at once, so a page that awaits one call after
// another does not pay the batching interval on each.
// Batched: leaves with the next frame. Prompt: cuts the wait for it short (an answer, an
// echo). Background: a message that only tells that something happened lately; an identical
// one already in the frame makes it redundant, and a frame of nothing else waits longer.
enum class Delivery { Batched, Prompt, Background };

// One page connected through a transport.
class BridgePeer {
public:
    virtual ~BridgePeer() = default;
    // Queues one outgoing message. Called from any thread, sometimes with the bridge's lock
    // held: it must not block nor call back into the bridge. Messages leave in call order.
    virtual void send(std::string text, Delivery delivery) = 0;
};

// Runs an own command; false when none of that name exists.
using CommandInvoker = std::function<bool(Request)>;
// Runs a framework command ("plugin:<plugin>|<command>"); false when it is not granted.
using FrameworkInvoker = std::function<bool(const std::string& name, const Json& args, Responder respond)>;

// "plugin:<plugin>|<command>": answered by the host, never by the dispatcher.
bool is_framework_command(std::string_view name);
std::string command_not_allowed(std::string_view name);

// Serialised messages; invalid UTF-8 is replaced, never thrown.
std::string dump_json(const Json& message);
std::string result_message(std::uint64_t id, const CommandResult& result);
// The same text; an answer written as JSON text becomes the message in its own buffer.
std::string result_message(std::uint64_t id, CommandResult&& result);
std::string event_message(std::string_view event, const Json& payload);
// An event whose payload is JSON text already.
std::string event_message_serialized(std::string_view event, std::string_view payload_json);

// The outgoing messages of one page, handed to its transport as frames: a lone message as
// it is, several as one {"kind":"batch","messages":[...]} in the order they were queued.
// Thread-safe. A transport schedules one flush when push() asks for it and sends what it
// takes then; messages queued meanwhile ride along. Flushes are spaced at least
// kFlushInterval apart, so a busy page gets a few hundred frames a second while a lone
// message (a keystroke's echo) still leaves at once. A prompt message cuts the wait short.
// A frame of background messages alone waits kBackgroundInterval (about one display frame):
// it holds back nothing anyone waits for, and each frame costs a page its own work. When
// every one of them repeats a message sent within kRepeatInterval (an agent that goes on
// printing), the frame waits that long: the page learns nothing new from it sooner, while a
// new one (an agent that starts printing) still leaves after the short wait.
class OutboundQueue {
public:
    static constexpr auto kFlushInterval = std::chrono::milliseconds(3);
    static constexpr auto kBackgroundInterval = std::chrono::milliseconds(16);
    static constexpr auto kRepeatInterval = std::chrono::milliseconds(250);
    // What a frame of several messages puts around them.
    static constexpr std::string_view kBatchHead = R"({"kind":"batch","messages":[)";
    static constexpr std::string_view kBatchTail = "]}";

    // Queues a message; true when the caller must schedule a flush (a prompt message asks
    // for one even when a delayed flush is already scheduled). Dropped once closed.
    // push_for_flush() with what it decides left aside.
    bool push(std::string text, Delivery delivery = Delivery::Batched);
    // How long a flush scheduled now should wait.
    std::chrono::steady_clock::duration flush_delay() const;
    // push() together with the flush it asks for, decided under one lock. Only the latest
    // flush asked for takes the queue through take_messages(ticket): for a transport whose
    // timers cannot be called back, an earlier one still pending, overtaken by a sooner one,
    // finds nothing, so frames stay spaced as push() decided however many timers are out.
    struct FlushRequest {
        std::uint64_t ticket = 0;
        std::chrono::steady_clock::duration delay{};
    };
    std::optional<FlushRequest> push_for_flush(std::string text, Delivery delivery = Delivery::Batched);
    // The queued messages as one frame (empty when none); the next push schedules again.
    std::string take();
    // As take(), unwrapped: the messages joined by commas, and how many there are.
    struct Messages {
        std::string joined;
        std::size_t count = 0;
    };
    Messages take_messages();
    // Nothing unless `ticket` is the latest flush asked for.
    Messages take_messages(std::uint64_t ticket);
    // Gives back the buffer of a frame that has left, so a busy page's next frame is
    // gathered in memory already touched rather than grown anew.
    void recycle(std::string buffer);
    // Whether a sent frame's buffer is worth keeping for the next one: only while frames are
    // big, and not one grown by an unusually large frame.
    static bool worth_keeping(const std::string& buffer) {
        const bool quiet = buffer.size() < kQuietFrameBytes && buffer.capacity() > kQuietFrameBytes;
        return !quiet && buffer.capacity() <= kMaxRecycledBytes;
    }
    std::size_t queued_bytes() const;
    // The queued bytes other than answers: answers are what the page asked for, however
    // large, while events pile up without end behind a page that has stopped reading.
    std::size_t unasked_bytes() const;
    // Drops what is queued and everything pushed later.
    void close();

private:
    static constexpr std::size_t kMaxRecycledBytes = 8u << 20;
    static constexpr std::size_t kQuietFrameBytes = 64u << 10;

    bool push_locked(std::string text, Delivery delivery);
    std::chrono::steady_clock::duration flush_delay_locked() const;
    Messages take_locked();

    mutable std::mutex m_;
    std::uint64_t ticket_ = 0;  // the latest flush asked for through push_for_flush()
    std::string body_;          // the messages joined by commas
    std::string spare_;         // an empty buffer for the next body
    std::size_t count_ = 0;
    std::size_t foreground_ = 0;           // queued messages that are not background ones
    std::size_t prompt_count_ = 0;         // of those, prompt ones
    std::vector<std::string> background_;  // the background messages queued, to spot repeats
    std::size_t new_background_ = 0;       // of those, not sent within kRepeatInterval
    // When the background messages sent within kRepeatInterval left.
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> sent_background_;
    std::size_t answer_bytes_ = 0;
    bool scheduled_ = false;
    bool prompt_ = false;  // a prompt message waits: the next flush is not delayed
    bool closed_ = false;
    bool answer_frame_ = false;  // the frame taken last was mostly an answer
    std::chrono::steady_clock::time_point last_flush_{};
};

// A message read off a transport. Parsing is the costly part of a big one, and may run on
// any thread; handling it must run where the transport delivers messages.
struct InboundMessage {
    Json msg;              // the parsed message when `error` is empty
    std::string error;     // why it could not be read
    std::uint64_t id = 0;  // of an unreadable message, when its text still shows one
};

class Bridge final : public Emitter {
public:
    static constexpr std::size_t kDefaultEventQueueLimit = 10000;

    explicit Bridge(CommandInvoker invoke, FrameworkInvoker framework = {},
                    std::size_t event_queue_limit = kDefaultEventQueueLimit);

    // Handles one message from the page behind `peer`. Malformed messages are answered with
    // an error result when they carry a usable id and are otherwise dropped.
    void receive(const std::shared_ptr<BridgePeer>& peer, std::string_view text);
    // receive() in two steps.
    static InboundMessage parse(std::string_view text);
    void handle(const std::shared_ptr<BridgePeer>& peer, InboundMessage message);
    // The page behind `peer` is gone: it gets no more events. Results still in flight are dropped.
    void disconnect(const BridgePeer& peer);

    // Sends the event to every page that has said it is ready; with none, keeps it (the
    // oldest are dropped beyond the limit) for the first page that becomes ready.
    void emit(std::string_view event, const Json& payload) override;
    void emit_serialized(std::string_view event, std::string payload_json) override;
    void emit_serialized_now(std::string_view event, std::string payload_json) override;
    void emit_serialized_background(std::string_view event, std::string payload_json) override;

    std::size_t queued_events() const;
    // Whether some page has said it is ready and is still connected.
    bool has_ready_page() const;

private:
    void invoke(const std::shared_ptr<BridgePeer>& peer, std::uint64_t id, std::string cmd, Json args);
    void mark_ready(const std::shared_ptr<BridgePeer>& peer);
    void broadcast(std::string text, Delivery delivery = Delivery::Batched);

    CommandInvoker invoke_;
    FrameworkInvoker framework_;
    const std::size_t queue_limit_;

    mutable std::mutex m_;
    std::vector<std::weak_ptr<BridgePeer>> ready_;
    std::deque<std::string> queued_;
};

}  // namespace vorn
