// The wake-up that the audio thread gives the writer thread, on whichever kernel object the system
// has: a signal given before the wait is kept, several wake at least once and are then spent, a
// wait without one ends at its timeout, and a waiter on another thread is woken.
#include "utils/wake_event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace brevlo {
namespace {

using namespace std::chrono_literals;

TEST(WakeEvent, SignalsGivenBeforeTheWaitAreKeptAndSpentByIt) {
    WakeEvent event;
    EXPECT_FALSE(event.wait(0ns)) << "nothing signalled yet";
    event.signal();
    EXPECT_TRUE(event.wait(0ns));
    for (int i = 0; i < 5; ++i) event.signal();
    EXPECT_TRUE(event.wait(0ns));
    // Several signals may wake more than once, never endlessly: the waiter comes to a quiet event.
    int extraWakes = 0;
    while (event.wait(1ms) && extraWakes < 10) ++extraWakes;
    EXPECT_LT(extraWakes, 10);
}

TEST(WakeEvent, AWaitingThreadIsWokenFromAnother) {
    WakeEvent event;
    std::thread signaller([&] {
        std::this_thread::sleep_for(20ms);
        event.signal();
    });
    EXPECT_TRUE(event.wait(10s));
    signaller.join();
}

}  // namespace
}  // namespace brevlo
