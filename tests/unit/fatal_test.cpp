/*
 * Checks how a fatal error ends the process: a line on stderr with location, thread name and
 * message, then exit status 101. The layout is compared directly, while the endings run as death
 * tests in a child process, so hooks, thread names and runtimes set up there do not reach the
 * other tests.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "base/fatal.hpp"
#include "base/runtime.hpp"

namespace vorn {
namespace {

TEST(PanicHook, LineLayout) {
    EXPECT_EQ(panic_line("src/a.cpp:10:5", "main", "boom"), "PANIC at src/a.cpp:10:5 on thread 'main': boom");
}

TEST(PanicHookDeathTest, FatalWritesTheLineWithLocationAndThreadAndExits) {
    EXPECT_EXIT(
        {
            set_thread_name("tester");
            fatal("boom");
        },
        ::testing::ExitedWithCode(101), "PANIC at .*fatal_test.cpp:[0-9]+:[0-9]+ on thread 'tester': boom");
}

TEST(PanicHookDeathTest, EscapingExceptionOnAnUnnamedThreadIsFatal) {
    EXPECT_EXIT(
        {
            install_panic_hook();
            std::thread t([] { throw std::runtime_error("worker failed"); });
            t.join();
        },
        ::testing::ExitedWithCode(101), "PANIC at <unknown> on thread '<unnamed>': worker failed");
}

TEST(PanicHookDeathTest, NonStringPayload) {
    EXPECT_EXIT(
        {
            install_panic_hook();
            std::thread t([] { throw 42; });
            t.join();
        },
        ::testing::ExitedWithCode(101), "on thread '<unnamed>': <non-string panic payload>");
}

TEST(PanicHookDeathTest, ExceptionEscapingADetachedTaskIsFatal) {
    // The sleep keeps the child alive while the runtime's thread runs the task; if the exception
    // were swallowed, the block would return and fail the test.
    EXPECT_EXIT(
        {
            Runtime rt(1, 1);
            spawn_detached(rt.executor(), []() -> Task<void> {
                throw std::runtime_error("task failed");
                // Unreachable, but without a coroutine keyword in its body the lambda would not be
                // a coroutine.
                co_return;
            }());
            std::this_thread::sleep_for(std::chrono::seconds(30));
        },
        ::testing::ExitedWithCode(101), "task failed");
}

}  // namespace
}  // namespace vorn
