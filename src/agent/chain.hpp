#pragma once
// Agent chains: when a predecessor's output ends, a successor is started.
#include <cstdint>
#include <string>

#include "agent/records.hpp"

namespace vorn {

enum class ChainStatus : std::uint8_t { Pending = 0, Triggered = 1, Skipped = 2, Failed = 3 };

struct SuccessorConfig {
    std::string workspace;
    std::string instruction;
    std::string name;
    AgentType agent_type = AgentType::ClaudeCode;
};

struct ChainLink {
    std::string chain_id;
    std::string predecessor_id;
    SuccessorConfig successor_config;
    ChainStatus status = ChainStatus::Pending;
};

}  // namespace vorn
