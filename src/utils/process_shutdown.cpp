#include "utils/process_shutdown.h"

#include <atomic>

namespace brevlo {

namespace {

using Clock = ProcessShutdown::Clock;
// The clock's count plus one, so that 0 can mean "not begun" whatever the clock's epoch.
std::atomic<Clock::rep> beganAt{0};
static_assert(std::atomic<Clock::rep>::is_always_lock_free, "set from signal handlers");

}  // namespace

void ProcessShutdown::beginAt(Clock::time_point time) noexcept {
    Clock::rep none = 0;
    beganAt.compare_exchange_strong(none, time.time_since_epoch().count() + 1);
}

std::optional<ProcessShutdown::Clock::time_point> ProcessShutdown::began() noexcept {
    const Clock::rep value = beganAt.load();
    if (value == 0) return std::nullopt;
    return Clock::time_point(Clock::duration(value - 1));
}

void ProcessShutdown::reset() noexcept { beganAt.store(0); }

}  // namespace brevlo
