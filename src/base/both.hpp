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

}  // namespace vorn
