#include "host/bridge.hpp"

#include <atomic>
#include <fmt/format.h>

#include "base/log.hpp"

namespace vorn {
namespace {

constexpr std::string_view kTarget = "vorn_lib::host::bridge";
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
            log::warn(kTarget, "second result for call {} dropped", id);
            return;
        }
        if (auto p = weak.lock()) p->send(result_message(id, r));
    };
}

}  // namespace

bool is_framework_command(std::string_view name) {
    return name.starts_with(kFrameworkPrefix) && name.find('|') != std::string_view::npos;
}

std::string command_not_allowed(std::string_view name) { return fmt::format("Command {} not allowed by ACL", name); }

std::string dump_json(const Json& message) { return message.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string result_message(std::uint64_t id, const CommandResult& result) {
    Json msg = Json::object();
    msg["kind"] = "result";
    msg["id"] = id;
    msg["ok"] = result.ok();
    if (result.ok()) {
        msg["value"] = result.value();
    } else {
        msg["error"] = result.error();
    }
    return dump_json(msg);
}

std::string event_message(std::string_view event, const Json& payload) {
    Json msg = Json::object();
    msg["kind"] = "event";
    msg["event"] = event;
    msg["payload"] = payload;
    return dump_json(msg);
}

Bridge::Bridge(CommandInvoker invoke, FrameworkInvoker framework, std::size_t event_queue_limit)
    : invoke_(std::move(invoke)), framework_(std::move(framework)), queue_limit_(event_queue_limit) {}

void Bridge::receive(const std::shared_ptr<BridgePeer>& peer, std::string_view text) {
    Json msg = Json::parse(text, nullptr, false);
    if (msg.is_discarded() || !msg.is_object()) {
        log::debug(kTarget, "dropped a message that is not a JSON object ({} bytes)", text.size());
        return;
    }
    auto kind = msg.find("kind");
    if (kind != msg.end() && *kind == "ready") {
        mark_ready(peer);
        return;
    }

    const std::uint64_t id = message_id(msg);
    auto refuse = [&](std::string why) {
        if (id == 0) {
            log::debug(kTarget, "dropped a message without a usable id: {}", why);
            return;
        }
        log::debug(kTarget, "refused call {}: {}", id, why);
        peer->send(result_message(id, CommandResult(Err{std::move(why)})));
    };

    if (kind == msg.end() || !kind->is_string()) return refuse("Invalid bridge message: missing kind");
    if (*kind != "invoke") return refuse(fmt::format("Invalid bridge message: unknown kind {}", kind->get<std::string>()));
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
        peer->send(std::move(queued_.front()));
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

void Bridge::emit(std::string_view event, const Json& payload) {
    std::string text = event_message(event, payload);
    std::lock_guard lk(m_);
    std::erase_if(ready_, [](const std::weak_ptr<BridgePeer>& w) { return w.expired(); });
    std::size_t sent = 0;
    for (const auto& w : ready_) {
        if (auto p = w.lock()) {
            p->send(text);
            ++sent;
        }
    }
    if (sent > 0 || queue_limit_ == 0) return;
    if (queued_.size() >= queue_limit_) queued_.pop_front();
    queued_.push_back(std::move(text));
}

std::size_t Bridge::queued_events() const {
    std::lock_guard lk(m_);
    return queued_.size();
}

}  // namespace vorn
