// How fast a device's frames really arrive, for any platform layer whose device may deliver at
// another rate than it announces (macOS 14's taps deliver at the output device's rate, which can
// change with nothing notified). The layer feeds it each cycle's frames and the host time it
// measures the cycle by, and tells the core the rate it confirms (currentInputSampleRate). IO
// thread only; allocates nothing.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace brevlo::hw {

namespace detail {
inline double closestCommonRate(double rate) noexcept {
    constexpr double kCommon[] = {8000,  11025, 12000, 16000, 22050,  24000, 32000,
                                  44100, 48000, 88200, 96000, 176400, 192000};
    double nearest = kCommon[0];
    for (const double common : kCommon)
        if (std::abs(common - rate) < std::abs(nearest - rate)) nearest = common;
    return nearest;
}
}  // namespace detail

// Whether `rate` is within 3 % of a common rate.
inline bool isNearACommonRate(double rate) noexcept {
    const double nearest = detail::closestCommonRate(rate);
    return std::abs(nearest - rate) <= 0.03 * nearest;
}

// The common rate nearest to `rate` when it is within 3 % of one, else `rate` itself.
inline double nearestCommonRate(double rate) noexcept {
    return isNearACommonRate(rate) ? detail::closestCommonRate(rate) : rate;
}

// The rates of single cycles (their frames over the host time since the cycle before) and their
// median: a late cycle makes one slow and one fast cycle, a lost one a slow one, so the median of
// a window stays the rate frames come at where a plain frames-over-time average would not.
class CycleRates {
public:
    static constexpr std::size_t kCapacity = 256;  // later cycles of a window are not kept

    void add(double rate) noexcept {
        if (count_ < kCapacity) rates_[count_++] = rate;
    }
    std::size_t count() const noexcept { return count_; }
    void clear() noexcept { count_ = 0; }
    double median() noexcept {
        if (count_ == 0) return 0;
        const auto middle = rates_.begin() + static_cast<std::ptrdiff_t>(count_ / 2);
        std::nth_element(rates_.begin(), middle, rates_.begin() + static_cast<std::ptrdiff_t>(count_));
        return *middle;
    }

private:
    std::array<double, kCapacity> rates_{};
    std::size_t count_ = 0;
};

// The rate measured all the time: the median rate of the cycles of a window. A window's rate
// counts only when it is near a common rate and the next window finds the same one, so that a
// stall, a burst or a window across a change is never taken for a rate.
class DeliveredRateMeter {
public:
    static constexpr double kWindowSeconds = 0.5;
    // A pause this long between two cycles is a stall, not a rate: the window starts again.
    static constexpr double kGapSeconds = 0.1;
    static constexpr std::size_t kMinimumCycles = 8;

    // A cycle of `frames` measured at `hostNanos` (nanoseconds of one monotonic clock, the same
    // for every cycle). The confirmed rate (a common rate) at the end of each window whose rate
    // matches the last window's; 0 otherwise. `announced` is the rate the stream runs at now:
    // when it changes, so may the frames', and the measurement starts again.
    double onCycle(std::uint64_t frames, std::uint64_t hostNanos, double announced) noexcept {
        if (!started_ || announced != announced_ || hostNanos < last_ || seconds(hostNanos - last_) > kGapSeconds) {
            if (announced != announced_) candidate_ = 0;
            started_ = true;
            first_ = hostNanos;
            last_ = hostNanos;
            rates_.clear();
            announced_ = announced;
            return 0;
        }
        if (const double interval = seconds(hostNanos - last_); interval > 0)
            rates_.add(static_cast<double>(frames) / interval);
        last_ = hostNanos;
        const double elapsed = seconds(hostNanos - first_);
        if (elapsed < kWindowSeconds || rates_.count() < kMinimumCycles) return 0;
        const double measured = rates_.median();
        first_ = hostNanos;
        rates_.clear();
        if (!isNearACommonRate(measured)) {
            candidate_ = 0;
            return 0;
        }
        const double common = nearestCommonRate(measured);
        const bool confirmed = common == candidate_;
        candidate_ = common;
        return confirmed ? common : 0;
    }

private:
    static double seconds(std::uint64_t nanos) noexcept { return static_cast<double>(nanos) / 1e9; }

    bool started_ = false;
    std::uint64_t first_ = 0;
    std::uint64_t last_ = 0;
    CycleRates rates_;
    double announced_ = 0;
    double candidate_ = 0;
};

}  // namespace brevlo::hw
