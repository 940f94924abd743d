// When the process began to shut down (a stop signal, a lost device, a failure). Writers that a
// stalled reader can hold up give up from then on: standard output kStallLimit after it, progress
// or not, standard error after kStallLimit without progress, so that no pipe keeps the clean-up,
// and a muted app's way back to its device, waiting.
#pragma once

#include <chrono>
#include <optional>

namespace brevlo {

// The process-wide moment, kept in one atomic: set once by whoever sees the shutdown begin (a
// signal handler included), read by every writer on any thread.
class ProcessShutdown {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kStallLimit{2000};

    // The first call sets the time; later calls change nothing. Async-signal-safe.
    static void begin() noexcept { beginAt(Clock::now()); }
    static void beginAt(Clock::time_point time) noexcept;
    static std::optional<Clock::time_point> began() noexcept;
    // For tests that run several shutdowns in one process.
    static void reset() noexcept;
};

}  // namespace brevlo
