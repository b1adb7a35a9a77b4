#pragma once
// The few services of the application that agents and terminals use: the runtime, the
// emitter, the output registry and the chain trigger's channel.
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <memory>
#include <string>

#include "base/emitter.hpp"
#include "base/runtime.hpp"

namespace vorn {

class AgentRegistry;

struct AgentExit {
    std::string agent_id;
    bool succeeded = false;
};

using AgentExitChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, AgentExit)>;

struct AgentServices {
    Runtime& runtime;
    // Shared, so that readers of terminal output can outlive the call that started them.
    std::shared_ptr<Emitter> emitter;
    std::shared_ptr<AgentRegistry> registry;
    // Told when an agent's output ends by itself; none for terminals.
    std::shared_ptr<AgentExitChannel> exit_tx;
};

}  // namespace vorn
