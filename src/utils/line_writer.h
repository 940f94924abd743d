// Whole lines on a descriptor (standard error) that a reader may stop draining.
#pragma once


#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "utils/nonblocking_descriptor.h"

namespace brevlo {

// Before shutdown a descriptor that takes nothing holds up the thread that writes (never the
// audio thread, which does not log). Once ProcessShutdown has begun, a stall of its kStallLimit
// without progress, counted across lines and not per line, abandons the descriptor: from then on
// a line gets one attempt that does not wait, and what does not go out is dropped and counted.
// Lines from several threads never interleave.
class LineWriter {
public:
    explicit LineWriter(int fd);
    // `fd` as it is, through these functions: a seam for tests.
    LineWriter(int fd, WriteFunction write, PollFunction poll = systemPoll, ClockFunction now = steadyNow);

    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    // The process-wide writer of standard error, for every line Brevlo writes there.
    static LineWriter& standardError();

    // `line` ends with its line feed. Never throws; a line that cannot be written is counted.
    void writeLine(std::string_view line) noexcept;
    std::uint64_t linesDropped() const noexcept { return linesDropped_.load(std::memory_order_relaxed); }

private:
    enum class Outcome { written, dropped };
    Outcome send(std::string_view line) noexcept;

    const NonBlockingTarget target_;
    const PollFunction poll_ = systemPoll;
    const ClockFunction now_ = steadyNow;

    std::mutex mutex_;
    std::optional<SteadyClock::time_point> stalledSince_;  // guarded by mutex_
    bool abandoned_ = false;                               // guarded by mutex_
    std::atomic<std::uint64_t> linesDropped_{0};
};

}  // namespace brevlo
