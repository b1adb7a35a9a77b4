#pragma once
// The asynchronous runtime: an io_context run by worker threads for commands and
// background tasks, and a pool for blocking work.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/fatal.hpp"

namespace vorn {

namespace asio = boost::asio;
template <class T>
using Task = asio::awaitable<T>;

class Runtime {
public:
    Runtime(unsigned workers, unsigned blocking_threads);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return io_; }
    asio::any_io_executor executor() { return io_.get_executor(); }
    asio::thread_pool& blocking() { return blocking_; }

    // Stops the workers and joins them (used by tests and the headless mode at exit).
    void shutdown();

private:
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    asio::thread_pool blocking_;
    bool stopped_ = false;
};

// Starts a detached task; an exception escaping it is fatal.
template <class Executor, class T>
void spawn_detached(Executor ex, Task<T> task) {
    asio::co_spawn(std::move(ex), std::move(task), [](std::exception_ptr e, auto&&...) {
        if (e) fatal_exception(e);
    });
}
template <class Executor>
void spawn_detached(Executor ex, Task<void> task) {
    asio::co_spawn(std::move(ex), std::move(task), [](std::exception_ptr e) {
        if (e) fatal_exception(e);
    });
}

// Runs a blocking function on the pool and resumes the awaiting task on its own executor.
template <class F>
Task<std::invoke_result_t<F>> run_blocking(asio::thread_pool& pool, F f) {
    using R = std::invoke_result_t<F>;
    auto init = [&pool, fn = std::move(f)](auto handler) mutable {
        asio::post(pool, [fn = std::move(fn), handler = std::move(handler)]() mutable {
            R result = fn();
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
                std::move(handler)(std::move(result));
            });
        });
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(std::move(init),
                                                                                    asio::use_awaitable);
}

}  // namespace vorn
