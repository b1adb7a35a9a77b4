#pragma once
// Background work done for one agent (title inference, message generation): each run holds
// a stop source registered under the agent's id, so that removing the agent ends its
// programs at once; and nothing new starts for an agent that was removed.
#include <memory>
#include <string>

#include "platform/process.hpp"

namespace vorn {

// One run of work for an agent; leaves the register when it goes.
class AgentWork {
public:
    AgentWork() = default;
    ~AgentWork();
    AgentWork(const AgentWork&) = delete;
    AgentWork& operator=(const AgentWork&) = delete;

    // None when the agent was removed: the work must not start.
    static std::unique_ptr<AgentWork> begin(const std::string& agent_id);

    // Given to the outside programs of the run.
    const std::shared_ptr<StopSource>& stop() const { return stop_; }
    // The agent was removed (or the program ends): what the run found must not be told.
    bool called_off() const { return stop_->stop_requested(); }

private:
    std::string agent_id_;
    std::shared_ptr<StopSource> stop_;
};

// Ends every run for the agent and refuses later ones.
void end_agent_work(const std::string& agent_id);
// Whether the agent was removed in this run of the program.
bool agent_work_refused(const std::string& agent_id);

}  // namespace vorn
