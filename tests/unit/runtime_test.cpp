#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <future>
#include <mutex>

#include "base/runtime.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, WorkPostedAsItStartsRunsAndAnEarlyShutdownReturns) {
    for (int i = 0; i < 20; ++i) {
        Runtime rt(2, 3);
        std::promise<void> on_worker, on_blocking;
        asio::post(rt.io(), [&] { on_worker.set_value(); });
        asio::post(rt.blocking(), [&] { on_blocking.set_value(); });
        ASSERT_EQ(on_worker.get_future().wait_for(5s), std::future_status::ready);
        ASSERT_EQ(on_blocking.get_future().wait_for(5s), std::future_status::ready);
    }
    // Stopped before its threads may even exist.
    for (int i = 0; i < 20; ++i) {
        Runtime rt(4, 8);
        rt.shutdown();
    }
}

TEST(Runtime, BlockingPoolRunsAsManyTasksAtOnceAsItHasThreads) {
    constexpr int kThreads = 6;
    Runtime rt(1, kThreads);
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
    std::atomic<int> met{0};
    for (int i = 0; i < kThreads; ++i) {
        asio::post(rt.blocking(), [&] {
            std::unique_lock lk(m);
            ++inside;
            cv.notify_all();
            // Only when every task holds a thread of its own do they all get here.
            if (cv.wait_for(lk, 5s, [&] { return inside == kThreads; })) ++met;
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (met.load() < kThreads && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(met.load(), kThreads);
}

bool term_blocked_here() {
    sigset_t now;
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    return sigismember(&now, SIGTERM) == 1;
}

// Programs started from these threads inherit their signal mask: with signals blocked, a git
// or an agent would ignore the terminate signal meant to end it.
TEST(Runtime, ItsThreadsKeepTheProgramsSignalMask) {
    ASSERT_FALSE(term_blocked_here());
    Runtime rt(1, 1);
    std::promise<bool> worker, blocking;
    asio::post(rt.io(), [&] { worker.set_value(term_blocked_here()); });
    asio::post(rt.blocking(), [&] { blocking.set_value(term_blocked_here()); });
    auto w = worker.get_future();
    auto b = blocking.get_future();
    ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(b.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(w.get());
    EXPECT_FALSE(b.get());
}

}  // namespace
}  // namespace vorn
