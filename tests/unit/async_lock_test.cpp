/*
 * Starts many coroutines on a four-thread runtime and counts the moments when a lock lets in
 * holders that should exclude each other. Each body raises a shared atomic counter after it gets
 * its guard and lowers it before the guard goes, and the counts are judged once every future has
 * finished. The last two tests cover the lock lookup by repository path and the starting values of
 * the activity state.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>

#include "state/app_state.hpp"
#include "support/core_fixture.hpp"

namespace vorn {
namespace {
namespace fs = std::filesystem;

using namespace std::chrono_literals;

// Suspends the coroutine instead of blocking its thread, so other coroutines can try the lock
// while the caller still holds it.
Task<void> hold_for(asio::any_io_executor ex, std::chrono::milliseconds d) {
    asio::steady_timer t(ex, d);
    co_await t.async_wait(asio::use_awaitable);
}

TEST(AsyncRwLock, WritersExcludeEveryoneReadersShare) {
    Runtime rt(4, 1);
    auto lock = std::make_shared<AsyncRwLock>();
    std::atomic<int> readers{0}, writers{0}, max_readers{0}, violations{0};
    auto reader = [&]() -> Task<void> {
        auto g = co_await lock->read();
        const int r = ++readers;
        int m = max_readers.load();
        // A failed exchange reloads m, so the loop ends either when r is stored or when another
        // reader has already recorded a value at least as high.
        while (r > m && !max_readers.compare_exchange_weak(m, r)) {
        }
        if (writers.load() != 0) ++violations;
        co_await hold_for(co_await asio::this_coro::executor, 5ms);
        // The guard g is destroyed after this line, so the count has already dropped when a
        // waiting writer gets in; the other order would report false violations.
        --readers;
    };
    auto writer = [&]() -> Task<void> {
        auto g = co_await lock->write();
        if (++writers != 1 || readers.load() != 0) ++violations;
        co_await hold_for(co_await asio::this_coro::executor, 2ms);
        --writers;
    };
    std::vector<std::future<void>> done;
    for (int i = 0; i < 20; ++i) {
        // Indexes 0, 4, 8, 12 and 16 give 5 writers among 15 readers. The coroutines use the
        // captures of the lambda objects above, which must therefore stay alive until every get()
        // below has returned.
        done.push_back(asio::co_spawn(rt.executor(), i % 4 == 0 ? writer() : reader(), asio::use_future));
    }
    for (auto& d : done) d.get();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_GT(max_readers.load(), 1);
    EXPECT_EQ(lock->readers(), 0);
    EXPECT_FALSE(lock->writer());
}

TEST(AsyncMutex, SerialisesHolders) {
    Runtime rt(4, 1);
    AsyncMutex<int> m(rt.executor(), 0);
    std::atomic<int> inside{0}, violations{0};
    auto body = [&]() -> Task<void> {
        auto g = co_await m.lock();
        if (++inside != 1) ++violations;
        // This is a plain int, so the final 30 relies on the mutex alone to keep increments from
        // being lost.
        ++*g;
        co_await hold_for(co_await asio::this_coro::executor, 1ms);
        --inside;
    };
    std::vector<std::future<void>> done;
    for (int i = 0; i < 30; ++i) done.push_back(asio::co_spawn(rt.executor(), body(), asio::use_future));
    for (auto& d : done) d.get();
    EXPECT_EQ(violations.load(), 0);
    auto final_value = test::await(rt, [&]() -> Task<int> {
        auto g = co_await m.lock();
        co_return *g;
    }());
    EXPECT_EQ(final_value, 30);
}

TEST(RepoLock, OneLockPerRepositoryWhateverTheSpelling) {
    test::CoreFixture f;
    test::TempDir dir;
    fs::create_directories(dir / "repo");
    fs::create_symlink(dir / "repo", dir / "link");
    AppState& s = f.core().state;
    auto a = repo_lock_for(s, (dir / "repo").string());
    EXPECT_EQ(a, repo_lock_for(s, (dir / "repo").string() + "/"));
    EXPECT_EQ(a, repo_lock_for(s, (dir / "repo" / ".").string()));
    EXPECT_EQ(a, repo_lock_for(s, (dir / "link").string()));
    EXPECT_NE(a, repo_lock_for(s, (dir / "other").string()));
    // A folder that does not exist is keyed by its text.
    EXPECT_EQ(repo_lock_for(s, "/no/such/repo"), repo_lock_for(s, "/no/such/repo"));
}

TEST(ActivityState, StartsFocusedNotIdleNotLoweredAtStartUpSecond) {
    const auto before = unix_now_secs();
    ActivityState a;
    EXPECT_TRUE(a.window_focused.load());
    EXPECT_FALSE(a.agents_idle.load());
    EXPECT_FALSE(a.webview_lowered.load());
    EXPECT_GE(a.changed_at_secs.load(), before);
    EXPECT_LE(a.changed_at_secs.load(), unix_now_secs());
}

}  // namespace
}  // namespace vorn
