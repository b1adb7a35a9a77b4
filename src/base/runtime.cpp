#include "base/runtime.hpp"

#include <fmt/format.h>

namespace vorn {

Runtime::Runtime(unsigned workers, unsigned blocking_threads) : work_(asio::make_work_guard(io_)) {
    starter_ = std::thread([this, workers, blocking_threads] {
        try {
            for (unsigned i = 0; i < workers; ++i) {
                workers_.emplace_back([this, i] {
                    set_thread_name(fmt::format("vorn-worker-{}", i));
                    try {
                        io_.run();
                    } catch (...) {
                        fatal_exception(std::current_exception());
                    }
                });
            }
            for (unsigned i = 0; i < blocking_threads; ++i) {
                blockers_.emplace_back([this] {
                    try {
                        blocking_.attach();
                    } catch (...) {
                        fatal_exception(std::current_exception());
                    }
                });
            }
        } catch (...) {
            fatal_exception(std::current_exception());
        }
    });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
    if (stopped_) return;
    stopped_ = true;
    work_.reset();
    io_.stop();
    if (starter_.joinable()) starter_.join();
    for (auto& t : workers_) {
        if (t.joinable()) t.join();
    }
    blocking_.stop();
    for (auto& t : blockers_) {
        if (t.joinable()) t.join();
    }
}

}  // namespace vorn
