#pragma once
// Two independent steps run at the same time on the current executor.
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "base/runtime.hpp"

namespace vorn {

namespace both_detail {
template <class T>
Task<std::optional<T>> optional_of(Task<T> t) {
    co_return co_await std::move(t);
}
}  // namespace both_detail

// Runs both tasks at the same time and waits for both.
template <class A, class B>
Task<std::pair<A, B>> both(Task<A> a, Task<B> b) {
    auto ex = co_await asio::this_coro::executor;
    auto wa = both_detail::optional_of(std::move(a));
    auto wb = both_detail::optional_of(std::move(b));
    auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(wa), asio::deferred),
                                                         asio::co_spawn(ex, std::move(wb), asio::deferred));
    auto [order, ea, ra, eb, rb] = co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    if (ea) std::rethrow_exception(ea);
    if (eb) std::rethrow_exception(eb);
    co_return std::pair<A, B>(std::move(*ra), std::move(*rb));
}

// Runs every task at the same time and waits for all of them; the first exception any of
// them threw is thrown again once all have ended.
inline Task<void> all_of(std::vector<Task<void>> tasks) {
    if (tasks.empty()) co_return;
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, std::declval<Task<void>>(), asio::deferred));
    std::vector<Op> ops;
    ops.reserve(tasks.size());
    for (auto& t : tasks) ops.push_back(asio::co_spawn(ex, std::move(t), asio::deferred));
    auto group = asio::experimental::make_parallel_group(std::move(ops));
    auto [order, errors] = co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    for (const auto& e : errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace vorn
