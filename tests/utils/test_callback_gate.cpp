// The gate between a callback on another thread and the thread that stops it: once close() has
// returned, no callback does its work, however their timings fall; reopened, they do again.
#include "utils/callback_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace brevlo {
namespace {

TEST(CallbackGate, NoCallbackWorksOnceCloseHasReturnedAndAllDoOnceReopened) {
    CallbackGate gate;
    std::atomic<bool> closed{false};  // set by the closing thread right after close() returns
    std::atomic<long> worked{0};
    std::atomic<long> workedAfterClose{0};
    std::atomic<bool> running{true};

    // Two callers, as a device may call from a new thread after a restart.
    const auto callbacks = [&] {
        while (running.load(std::memory_order_relaxed)) {
            const CallbackGate::Pass pass(gate);
            if (!pass.open()) continue;
            // The work: whatever close() guards may not be touched after it returned.
            if (closed.load(std::memory_order_relaxed)) workedAfterClose.fetch_add(1);
            worked.fetch_add(1, std::memory_order_relaxed);
        }
    };
    std::thread first(callbacks);
    std::thread second(callbacks);

    for (int round = 0; round < 2000; ++round) {
        gate.close();
        closed.store(true, std::memory_order_relaxed);
        const long before = worked.load();
        std::this_thread::yield();
        EXPECT_EQ(worked.load(), before);
        closed.store(false, std::memory_order_relaxed);
        gate.open();
    }
    const long beforeLastOpen = worked.load();
    while (worked.load() < beforeLastOpen + 100) std::this_thread::yield();

    running = false;
    first.join();
    second.join();
    EXPECT_EQ(workedAfterClose.load(), 0);
}

TEST(CallbackGate, AGateMadeClosedTurnsCallbacksAwayUntilOpened) {
    CallbackGate gate(CallbackGate::Initially::closed);
    EXPECT_FALSE(CallbackGate::Pass(gate).open());
    gate.open();
    EXPECT_TRUE(CallbackGate::Pass(gate).open());
    gate.close();  // returns at once: nobody is inside
    EXPECT_FALSE(CallbackGate::Pass(gate).open());
}

}  // namespace
}  // namespace brevlo
