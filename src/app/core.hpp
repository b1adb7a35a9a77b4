#pragma once
// The objects that live for the whole process, created by start-up in their fixed order.
#include <memory>
#include <mutex>

#include "state/app_state.hpp"
#include "state/context.hpp"
#include "app/dispatcher.hpp"
#include "base/runtime.hpp"

namespace vorn {

// Forwards events to whichever host is attached; events sent with no host attached are dropped.
class ForwardingEmitter final : public Emitter {
public:
    void attach(std::shared_ptr<Emitter> sink) {
        std::lock_guard lk(m_);
        sink_ = std::move(sink);
    }
    void emit(std::string_view event, const Json& payload) override {
        if (auto s = sink()) s->emit(event, payload);
    }
    void emit_serialized(std::string_view event, std::string payload_json) override {
        if (auto s = sink()) s->emit_serialized(event, std::move(payload_json));
    }
    void emit_serialized_background(std::string_view event, std::string payload_json) override {
        if (auto s = sink()) s->emit_serialized_background(event, std::move(payload_json));
    }
    void emit_serialized_now(std::string_view event, std::string payload_json) override {
        if (auto s = sink()) s->emit_serialized_now(event, std::move(payload_json));
    }

private:
    std::shared_ptr<Emitter> sink() {
        std::lock_guard lk(m_);
        return sink_;
    }

    std::mutex m_;
    std::shared_ptr<Emitter> sink_;
};

struct Core {
    explicit Core(SessionManager session_manager, unsigned workers = 0);
    // Stops the workers first: a task still queued must not run while the members it uses go away.
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    Runtime runtime;
    std::shared_ptr<AgentExitChannel> agent_exit;
    std::shared_ptr<SignalChannel> pr_signal;
    std::shared_ptr<ActivityState> activity;
    std::shared_ptr<TodosState> todos;
    AppState state;
    std::shared_ptr<AgentRegistry> registry;
    // Shared, since terminal readers keep it until their last output.
    std::shared_ptr<ForwardingEmitter> emitter_owner;
    ForwardingEmitter& emitter;
    Context ctx;
    Dispatcher dispatcher;
};

// Start-up steps 3 and after: the data folder; a failure is fatal.
SessionManager init_session_manager_or_die();

// The program's entry: logging, the fatal hook, the shared objects, then the host.
int run(int argc, char** argv);

}  // namespace vorn
