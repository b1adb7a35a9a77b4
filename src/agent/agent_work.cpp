/*
 * Keeps one process-wide register, behind one mutex, of the stop sources of live runs and the ids
 * of removed agents. A run enters it in begin and leaves it in its destructor; end_agent_work
 * marks the id and stops the runs in one locked step, so no run can slip in between.
 */
#include "agent/agent_work.hpp"

#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace vorn {

namespace {

struct WorkRegister {
    std::mutex m;
    std::map<std::string, std::vector<StopSource*>> running;
    // Ids are never reused, so a removed agent's id stays refused.
    std::set<std::string> removed;
};

WorkRegister& work_register() {
    // Allocated once and not deleted, so a run destroyed during program exit still finds it.
    static WorkRegister* r = new WorkRegister();
    return *r;
}

}  // namespace

std::unique_ptr<AgentWork> AgentWork::begin(const std::string& agent_id) {
    auto& r = work_register();
    std::lock_guard lk(r.m);
    if (r.removed.contains(agent_id)) return nullptr;
    auto work = std::make_unique<AgentWork>();
    work->agent_id_ = agent_id;
    work->stop_ = std::make_shared<StopSource>();
    r.running[agent_id].push_back(work->stop_.get());
    return work;
}

AgentWork::~AgentWork() {
    if (!stop_) return;
    auto& r = work_register();
    std::lock_guard lk(r.m);
    auto it = r.running.find(agent_id_);
    if (it == r.running.end()) return;
    // Taken out under the lock while stop_ still owns the source, so end_agent_work cannot reach a
    // dangling pointer.
    std::erase(it->second, stop_.get());
    if (it->second.empty()) r.running.erase(it);
}

void end_agent_work(const std::string& agent_id) {
    auto& r = work_register();
    std::lock_guard lk(r.m);
    r.removed.insert(agent_id);
    if (auto it = r.running.find(agent_id); it != r.running.end())
        for (StopSource* s : it->second) s->request_stop();
}

bool agent_work_refused(const std::string& agent_id) {
    auto& r = work_register();
    std::lock_guard lk(r.m);
    return r.removed.contains(agent_id);
}

}  // namespace vorn
