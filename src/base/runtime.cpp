/*
 * Runs one io_context on named worker threads, which the work guard keeps waiting when no task is
 * queued, until shutdown stops and joins them and then the blocking pool.
 */
#include "base/runtime.hpp"

#include <fmt/format.h>

namespace vorn {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_(blocking_threads) {
    for (unsigned i = 0; i < workers; ++i) {
        threads_.emplace_back([this, i] {
            set_thread_name(fmt::format("vorn-worker-{}", i));
            try {
                io_.run();
            } catch (...) {
                fatal_exception(std::current_exception());
            }
        });
    }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
    // The destructor calls this again after an explicit shutdown.
    if (stopped_) return;
    stopped_ = true;
    work_.reset();
    // Handlers still queued are abandoned; the joins wait only for running ones.
    io_.stop();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    blocking_.stop();
    blocking_.join();
}

}  // namespace vorn
