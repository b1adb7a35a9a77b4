#pragma once
// Events from the native side to the interface.
#include <nlohmann/json.hpp>

#include <string_view>

namespace vorn {

using Json = nlohmann::ordered_json;

class Emitter {
public:
    virtual ~Emitter() = default;
    // Sends the event to every window of the interface; a failed emission is ignored.
    virtual void emit(std::string_view event, const Json& payload) = 0;
};

}  // namespace vorn
