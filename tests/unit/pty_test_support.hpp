#pragma once
// Shared pieces of the pseudo-terminal tests: an emitter that records events and a way to
// wait for one of them.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/emitter.hpp"

namespace vorn::test {

struct Emitted {
    std::string event;
    Json payload;
    bool now = false;  // sent through emit_serialized_now
};

class RecordingEmitter final : public Emitter {
public:
    void emit(std::string_view event, const Json& payload) override {
        std::lock_guard lk(m_);
        events_.push_back({std::string(event), payload});
        cv_.notify_all();
    }
    void emit_serialized_now(std::string_view event, std::string payload_json) override {
        std::lock_guard lk(m_);
        events_.push_back({std::string(event), Json::parse(payload_json), true});
        cv_.notify_all();
    }
    std::vector<Emitted> events() {
        std::lock_guard lk(m_);
        return events_;
    }
    std::vector<Json> payloads(std::string_view event) {
        std::vector<Json> out;
        for (auto& e : events())
            if (e.event == event) out.push_back(e.payload);
        return out;
    }
    // The "data" of every event of that name, concatenated.
    std::string data_of(std::string_view event) {
        std::string out;
        for (auto& p : payloads(event)) out += p.at("data").get<std::string>();
        return out;
    }
    // Waits until the predicate holds over the recorded events (it runs under the lock:
    // it must only look at its argument). The bound only keeps a
    // broken build from hanging; no test depends on how fast anything happens.
    bool wait_until(const std::function<bool(const std::vector<Emitted>&)>& pred,
                    std::chrono::seconds bound = std::chrono::seconds(30)) {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, bound, [&] { return pred(events_); });
    }
    bool wait_for_text(std::string_view event, const std::string& needle) {
        return wait_until([&](const std::vector<Emitted>& evs) {
            std::string all;
            for (auto& e : evs)
                if (e.event == event) all += e.payload.at("data").get<std::string>();
            return all.find(needle) != std::string::npos;
        });
    }
    bool wait_for_event(std::string_view event) {
        return wait_until([&](const std::vector<Emitted>& evs) {
            for (auto& e : evs)
                if (e.event == event) return true;
            return false;
        });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Emitted> events_;
};

}  // namespace vorn::test
