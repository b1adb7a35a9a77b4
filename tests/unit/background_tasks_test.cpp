// The long-running tasks that the hosts start: they run, and the runtime's shutdown ends
// them without waiting for their next wake-up.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/background.hpp"
#include "support/core_fixture.hpp"

namespace vorn::test {
namespace {

TEST(BackgroundTasks, ReconciliationDrainsSignalsAndShutdownEndsEverything) {
    auto fx = std::make_unique<CoreFixture>();
    auto& tx = *fx->core().pr_signal;
    std::size_t queued = 0;
    while (tx.try_send(boost::system::error_code{})) ++queued;
    ASSERT_EQ(queued, kPrSignalCapacity);

    start_background_tasks(fx->core());
    // The reconciliation takes the queued wake-ups, so the channel has room again.
    bool room = false;
    for (int i = 0; i < 500 && !room; ++i) {
        room = tx.try_send(boost::system::error_code{});
        if (!room) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(room);

    // Both tasks are asleep now (a signal wait and a 5-second timer): nothing hangs.
    fx->core().runtime.shutdown();
    fx.reset();
}

}  // namespace
}  // namespace vorn::test
