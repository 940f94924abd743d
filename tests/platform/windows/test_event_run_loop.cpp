#include "platform/windows/event_run_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace brevlo::windows {
namespace {

TEST(EventRunLoop, AStopBeforeTheWaitEndsTheNextWaitOnly) {
    EventRunLoop loop;
    loop.stop();
    loop.stop();
    EXPECT_EQ(loop.runInMode(hw::kRunLoopForever), hw::RunLoopResult::stopped);
    // Several stops before one wait end that wait, and no later one.
    EXPECT_EQ(loop.runInMode(0.05), hw::RunLoopResult::timedOut);
}

TEST(EventRunLoop, AWaitWithoutStopTimesOut) {
    EventRunLoop loop;
    EXPECT_EQ(loop.runInMode(0.0), hw::RunLoopResult::timedOut);
    EXPECT_EQ(loop.runInMode(-1.0), hw::RunLoopResult::timedOut);
    EXPECT_EQ(loop.runInMode(0.02), hw::RunLoopResult::timedOut);
}

// The console control handler's thread, or a layer's, ends a wait for ever.
TEST(EventRunLoop, AStopFromAnotherThreadEndsAWaitForEver) {
    EventRunLoop loop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        loop.stop();
    });
    EXPECT_EQ(loop.runInMode(hw::kRunLoopForever), hw::RunLoopResult::stopped);
    stopper.join();
}

}  // namespace
}  // namespace brevlo::windows
