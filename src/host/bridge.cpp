#include "host/bridge.hpp"

#include <algorithm>
#include <atomic>
#include <utility>
#include <fmt/format.h>

#include "base/json_text.hpp"
#include "base/log.hpp"
#include "error/app_error.hpp"
#include "base/text.hpp"
#include "base/pages.hpp"
#include "base/raw_json.hpp"

namespace vorn {
namespace {

constexpr std::string_view kBridgeLog = "vorn_lib::host::bridge";
constexpr std::string_view kFrameworkPrefix = "plugin:";

// A positive integer id, or 0 when the message carries none that can be answered.
std::uint64_t message_id(const Json& msg) {
    auto it = msg.find("id");
    if (it == msg.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer()) {
        const auto v = it->get<std::int64_t>();
        return v > 0 ? static_cast<std::uint64_t>(v) : 0;
    }
    return 0;
}

// Answers through the peer at most once; a peer that went away gets nothing.
Responder make_responder(const std::shared_ptr<BridgePeer>& peer, std::uint64_t id) {
    auto answered = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<BridgePeer> weak = peer;
    return [weak = std::move(weak), id, answered = std::move(answered)](CommandResult r) {
        if (answered->exchange(true)) {
            log::warn(kBridgeLog, "second result for call {} dropped", id);
            return;
        }
        if (auto p = weak.lock()) p->send(result_message(id, std::move(r)), Delivery::Prompt);
    };
}

}  // namespace

bool is_framework_command(std::string_view name) {
    return name.starts_with(kFrameworkPrefix) && name.find('|') != std::string_view::npos;
}

std::string command_not_allowed(std::string_view name) {
    return fmt::format("Command {} not allowed by ACL", clip_text(name));
}

std::string dump_json(const Json& message) { return message.dump(-1, ' ', false, Json::error_handler_t::replace); }

namespace {

std::string result_head(std::uint64_t id) {
    std::string head = R"({"kind":"result","id":)";
    append_json_uint(head, id);
    head.append(R"(,"ok":true,"value":)");
    return head;
}

}  // namespace

// The envelopes are written around the dumped value, so a large value is never copied
// into a second document first. Member order as the page has always received it.
std::string result_message(std::uint64_t id, CommandResult&& result) {
    if (result.ok()) {
        if (auto raw = take_raw_json_text(result.value())) {
            // In place: the writer leaves room for the envelope, so nothing is copied to new memory.
            std::string text = std::move(*raw);
            text.insert(0, result_head(id));
            text.push_back('}');
            return text;
        }
    }
    return result_message(id, static_cast<const CommandResult&>(result));
}

std::string result_message(std::uint64_t id, const CommandResult& result) {
    if (result.ok()) {
        if (const auto* raw = raw_json_text(result.value())) {
            // Spliced as it is: the same text dump() would give for the parsed value.
            std::string text = result_head(id);
            text.reserve(text.size() + raw->size() + 1);
            text.append(*raw);
            text.push_back('}');
            return text;
        }
    }
    std::string text = fmt::format(R"({{"kind":"result","id":{},"ok":{},)", id, result.ok());
    if (result.ok()) {
        text += R"("value":)";
        text += dump_json(result.value());
    } else {
        // Every error of every command leaves through here: none may grow with a caller's value.
        text += R"("error":)";
        text += dump_json(clip_text(result.error(), kMaxErrorTextBytes));
    }
    text += '}';
    return text;
}

std::string event_message_serialized(std::string_view event, std::string_view payload_json) {
    std::string text;
    text.reserve(payload_json.size() + event.size() + 64);
    text += R"({"kind":"event","event":)";
    append_json_string_lossy(text, event);
    text += R"(,"payload":)";
    text += payload_json;
    text += '}';
    return text;
}

std::string event_message(std::string_view event, const Json& payload) {
    return event_message_serialized(event, dump_json(payload));
}

bool OutboundQueue::push(std::string text, Delivery delivery) {
    return push_for_flush(std::move(text), delivery).has_value();
}

std::optional<OutboundQueue::FlushRequest> OutboundQueue::push_for_flush(std::string text, Delivery delivery) {
    std::lock_guard lk(m_);
    if (!push_locked(std::move(text), delivery)) return std::nullopt;
    return FlushRequest{++ticket_, flush_delay_locked()};
}

bool OutboundQueue::push_locked(std::string text, Delivery delivery) {
    if (closed_) return false;
    bool new_background = false;
    if (delivery == Delivery::Background) {
        if (std::find(background_.begin(), background_.end(), text) != background_.end()) return false;
        const auto sent = sent_background_.find(text);
        new_background =
            sent == sent_background_.end() || std::chrono::steady_clock::now() - sent->second >= kRepeatInterval;
        if (new_background) ++new_background_;
        background_.push_back(text);
    } else {
        ++foreground_;
        if (delivery == Delivery::Prompt) ++prompt_count_;
    }
    if (text.starts_with(R"({"kind":"result",)")) answer_bytes_ += text.size();
    if (count_++ > 0) {
        append_mapped(body_, ",");
        append_mapped(body_, text);
    } else if (text.size() >= kQuietFrameBytes || text.size() > body_.capacity()) {
        // A large answer alone is not copied; the recycled buffer waits for the next frame.
        if (spare_.capacity() < body_.capacity()) spare_.swap(body_);
        body_ = std::move(text);
    } else {
        append_mapped(body_, text);  // into the recycled buffer
    }
    if (delivery == Delivery::Prompt && !prompt_) {
        // A flush already scheduled may be waiting out the interval: ask for one now. The
        // later one then finds the queue empty.
        prompt_ = true;
        scheduled_ = true;
        return true;
    }
    // The first other message after background ones asks for a flush sooner than theirs, as
    // does the first new background message after repeats alone.
    if (scheduled_) {
        if (delivery != Delivery::Background) return foreground_ == 1;
        return new_background && new_background_ == 1 && foreground_ == 0;
    }
    scheduled_ = true;
    return true;
}

std::chrono::steady_clock::duration OutboundQueue::flush_delay() const {
    std::lock_guard lk(m_);
    return flush_delay_locked();
}

std::chrono::steady_clock::duration OutboundQueue::flush_delay_locked() const {
    if (prompt_) return std::chrono::steady_clock::duration::zero();
    using Duration = std::chrono::steady_clock::duration;
    const auto interval = count_ == 0 || foreground_ > 0 ? Duration(kFlushInterval)
                          : new_background_ > 0          ? Duration(kBackgroundInterval)
                                                         : Duration(kRepeatInterval);
    const auto due = last_flush_ + interval;
    const auto now = std::chrono::steady_clock::now();
    return due > now ? due - now : std::chrono::steady_clock::duration::zero();
}

OutboundQueue::Messages OutboundQueue::take_messages(std::uint64_t ticket) {
    std::lock_guard lk(m_);
    if (ticket != ticket_) return {};
    return take_locked();
}

OutboundQueue::Messages OutboundQueue::take_messages() {
    std::lock_guard lk(m_);
    return take_locked();
}

OutboundQueue::Messages OutboundQueue::take_locked() {
    Messages taken;
    taken.joined.swap(body_);
    body_.swap(spare_);
    // A quiet page again: the room a burst needed goes back to the system.
    if (taken.joined.size() < kQuietFrameBytes && body_.capacity() > kQuietFrameBytes) std::string().swap(body_);
    taken.count = std::exchange(count_, 0);
    // A frame that was mostly an answer (a listing, a diff) is a one-off: its buffer is not
    // kept for the frames that follow, or an idle page would hold the answer's size for good.
    answer_frame_ = answer_bytes_ * 2 > taken.joined.size();
    // Frames are spaced while the page is busy with batched messages; a frame of prompt ones
    // alone (an answer, an echo) leaves the queue as idle as it found it, so what follows it
    // at once (the echo of the key that answer acknowledged) is not held for the interval.
    const bool prompt_only = taken.count == prompt_count_;
    prompt_count_ = 0;
    foreground_ = 0;
    new_background_ = 0;
    // What left now is a repeat for a while; what left long ago is forgotten.
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(sent_background_, [&](const auto& sent) { return now - sent.second >= kRepeatInterval; });
    for (std::string& text : background_) sent_background_.insert_or_assign(std::move(text), now);
    background_.clear();
    answer_bytes_ = 0;
    scheduled_ = false;
    prompt_ = false;
    if (!prompt_only) last_flush_ = now;
    return taken;
}

void OutboundQueue::recycle(std::string buffer) {
    // A buffer grown by one unusually large frame (a big answer), or one whose frame was
    // small again (the burst is over), goes back to the system.
    if (!worth_keeping(buffer)) return;
    buffer.clear();
    std::lock_guard lk(m_);
    if (closed_ || answer_frame_) return;
    // Nothing gathered since the take: the next messages go straight into it.
    std::string& into = body_.empty() && body_.capacity() < buffer.capacity() ? body_ : spare_;
    if (into.capacity() < buffer.capacity()) into.swap(buffer);
}

std::string OutboundQueue::take() {
    auto [body, count] = take_messages();
    if (count <= 1) return body;
    std::string frame;
    frame.reserve(kBatchHead.size() + body.size() + kBatchTail.size());
    frame += kBatchHead;
    frame += body;
    frame += kBatchTail;
    return frame;
}

std::size_t OutboundQueue::queued_bytes() const {
    std::lock_guard lk(m_);
    return body_.size();
}

std::size_t OutboundQueue::unasked_bytes() const {
    std::lock_guard lk(m_);
    return body_.size() > answer_bytes_ ? body_.size() - answer_bytes_ : 0;
}

void OutboundQueue::close() {
    std::lock_guard lk(m_);
    closed_ = true;
    body_.clear();
    body_.shrink_to_fit();
    spare_ = std::string();
    count_ = 0;
    foreground_ = 0;
    new_background_ = 0;
    background_.clear();
    sent_background_.clear();
    answer_bytes_ = 0;
}

Bridge::Bridge(CommandInvoker invoke, FrameworkInvoker framework, std::size_t event_queue_limit)
    : invoke_(std::move(invoke)), framework_(std::move(framework)), queue_limit_(event_queue_limit) {}

void Bridge::receive(const std::shared_ptr<BridgePeer>& peer, std::string_view text) { handle(peer, parse(text)); }

InboundMessage Bridge::parse(std::string_view text) {
    InboundMessage in;
    auto parsed = parse_json_checked<Json>(text);
    if (parsed.ok() && parsed->is_object()) {
        in.msg = std::move(parsed).value();
        return in;
    }
    // A caller waits for the answer to any message whose id can be read.
    in.id = peek_json_uint_member(text, "id").value_or(0);
    in.error = parsed.ok() ? std::string("not a JSON object") : std::move(parsed).error();
    if (in.id == 0)
        log::debug(kBridgeLog, "dropped a message that is not a JSON object ({} bytes): {}", text.size(), in.error);
    return in;
}

void Bridge::handle(const std::shared_ptr<BridgePeer>& peer, InboundMessage in) {
    if (!in.error.empty()) {
        if (in.id == 0) return;
        log::debug(kBridgeLog, "refused call {}: {}", in.id, in.error);
        peer->send(result_message(in.id, CommandResult(Err{fmt::format("Invalid bridge message: {}", in.error)})),
                   Delivery::Prompt);
        return;
    }
    Json& msg = in.msg;
    auto kind = msg.find("kind");
    if (kind != msg.end() && *kind == "ready") {
        mark_ready(peer);
        return;
    }

    const std::uint64_t id = message_id(msg);
    auto refuse = [&](std::string why) {
        if (id == 0) {
            log::debug(kBridgeLog, "dropped a message without a usable id: {}", why);
            return;
        }
        log::debug(kBridgeLog, "refused call {}: {}", id, why);
        peer->send(result_message(id, CommandResult(Err{std::move(why)})), Delivery::Prompt);
    };

    if (kind == msg.end() || !kind->is_string()) return refuse("Invalid bridge message: missing kind");
    if (*kind != "invoke")
        return refuse(fmt::format("Invalid bridge message: unknown kind {}", clip_text(kind->get<std::string>())));
    if (id == 0) return refuse("Invalid bridge message: id must be a positive integer");

    auto cmd = msg.find("cmd");
    if (cmd == msg.end() || !cmd->is_string()) return refuse("Invalid bridge message: cmd must be a string");
    Json args = Json::object();
    if (auto a = msg.find("args"); a != msg.end()) {
        if (!a->is_object()) return refuse("Invalid bridge message: args must be an object");
        args = std::move(*a);
    }
    invoke(peer, id, cmd->get<std::string>(), std::move(args));
}

void Bridge::invoke(const std::shared_ptr<BridgePeer>& peer, std::uint64_t id, std::string cmd, Json args) {
    Responder respond = make_responder(peer, id);
    if (is_framework_command(cmd)) {
        if (framework_ && framework_(cmd, args, respond)) return;
        respond(CommandResult(Err{command_not_allowed(cmd)}));
        return;
    }
    Request req{cmd, std::move(args), respond, "main"};
    if (!invoke_ || !invoke_(std::move(req))) respond(CommandResult(Err{command_not_found(cmd)}));
}

void Bridge::mark_ready(const std::shared_ptr<BridgePeer>& peer) {
    std::lock_guard lk(m_);
    for (const auto& w : ready_) {
        if (w.lock() == peer) return;
    }
    // Under the lock, so no event emitted meanwhile can overtake the queued ones.
    while (!queued_.empty()) {
        peer->send(std::move(queued_.front()), Delivery::Batched);
        queued_.pop_front();
    }
    ready_.push_back(peer);
}

void Bridge::disconnect(const BridgePeer& peer) {
    std::lock_guard lk(m_);
    std::erase_if(ready_, [&](const std::weak_ptr<BridgePeer>& w) {
        auto p = w.lock();
        return !p || p.get() == &peer;
    });
}

void Bridge::emit(std::string_view event, const Json& payload) { broadcast(event_message(event, payload)); }

void Bridge::emit_serialized(std::string_view event, std::string payload_json) {
    broadcast(event_message_serialized(event, payload_json));
}

void Bridge::emit_serialized_now(std::string_view event, std::string payload_json) {
    broadcast(event_message_serialized(event, payload_json), Delivery::Prompt);
}

void Bridge::emit_serialized_background(std::string_view event, std::string payload_json) {
    broadcast(event_message_serialized(event, payload_json), Delivery::Background);
}

void Bridge::broadcast(std::string text, Delivery delivery) {
    std::lock_guard lk(m_);
    std::erase_if(ready_, [](const std::weak_ptr<BridgePeer>& w) { return w.expired(); });
    std::shared_ptr<BridgePeer> only;
    std::size_t sent = 0;
    for (const auto& w : ready_) {
        if (auto p = w.lock()) {
            // The last page takes the text itself; the others get copies.
            if (only) only->send(text, delivery);
            only = std::move(p);
            ++sent;
        }
    }
    if (only) only->send(std::move(text), delivery);
    if (sent > 0 || queue_limit_ == 0) return;
    if (queued_.size() >= queue_limit_) queued_.pop_front();
    queued_.push_back(std::move(text));
}

bool Bridge::has_ready_page() const {
    std::lock_guard lk(m_);
    for (const auto& w : ready_)
        if (!w.expired()) return true;
    return false;
}

std::size_t Bridge::queued_events() const {
    std::lock_guard lk(m_);
    return queued_.size();
}

}  // namespace vorn
