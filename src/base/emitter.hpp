#pragma once
// Events from the native side to the interface.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace vorn {

using Json = nlohmann::ordered_json;

class Emitter {
public:
    virtual ~Emitter() = default;
    // Sends the event to every window of the interface; a failed emission is ignored.
    virtual void emit(std::string_view event, const Json& payload) = 0;
    // The same with the payload already written as JSON text (one object). Busy streams such
    // as terminal output use it so no document is built per chunk; hosts that send text take
    // it as it is.
    virtual void emit_serialized(std::string_view event, std::string payload_json) {
        emit(event, Json::parse(payload_json, nullptr, false));
    }
    // The same for an event that answers what the user just did (a keystroke's echo): hosts
    // that gather events into batches send it without waiting out the batching interval.
    virtual void emit_serialized_now(std::string_view event, std::string payload_json) {
        emit_serialized(event, std::move(payload_json));
    }
    // The same for an event that only tells that something happened lately (an agent
    // printed): hosts that gather events into batches send identical ones of a batch once,
    // and let a batch of nothing else wait longer.
    virtual void emit_serialized_background(std::string_view event, std::string payload_json) {
        emit_serialized(event, std::move(payload_json));
    }
};

}  // namespace vorn
