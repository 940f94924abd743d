// Writes the PCM stream, raw and unframed, to standard output, and the stream's events as JSON
// lines through the process-wide logger.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "output/audio_output_handler.h"
#include "utils/nonblocking_descriptor.h"

namespace brevlo {

class BinaryAudioOutputHandler : public AudioOutputHandler {
public:
    using WriteFunction = brevlo::WriteFunction;
    using PollFunction = brevlo::PollFunction;
    using Clock = SteadyClock;
    using ClockFunction = brevlo::ClockFunction;

    // How often a wait for the reader looks whether shutdown has begun.
    static constexpr std::chrono::milliseconds kWaitSlice = kWritableWaitSlice;

    BinaryAudioOutputHandler() : BinaryAudioOutputHandler(STDOUT_FILENO) {}
    // Writes `fd` without blocking inside write() wherever a reader can stall it (see
    // NonBlockingTarget).
    explicit BinaryAudioOutputHandler(int fd);
    // `fd` as it is, through these functions: a seam for tests.
    BinaryAudioOutputHandler(int fd, WriteFunction write, PollFunction poll = systemPoll, ClockFunction now = steadyNow);

    BinaryAudioOutputHandler(const BinaryAudioOutputHandler&) = delete;
    BinaryAudioOutputHandler& operator=(const BinaryAudioOutputHandler&) = delete;

    // Hands the whole chunk to the descriptor, continuing short and interrupted writes. On a
    // descriptor that would block it waits until the descriptor takes more rather than cut a
    // frame: without limit before shutdown, and after beginShutdown until `stallLimit` has passed
    // since then, progress or not, after which the stream is abandoned (this chunk's rest and every later
    // chunk are dropped and counted). Any other failed write ends the stream for good: nothing
    // more is written, so that no later chunk starts in the middle of a frame (on a regular file
    // a partial frame at the end is cut off), and the failure handler is called once.
    // Allocates nothing, takes no lock, logs nothing.
    void handleAudioData(const std::uint8_t* bytes, std::int64_t count) noexcept override;
    // Also learns the size of a frame from the metadata.
    void handleMetadata(const AudioStreamMetadata& metadata) override;
    void handleStreamStart() override;
    // Reports a failed write and the bytes dropped during shutdown first, so that a reader who
    // stops at stream_stop has seen them.
    void handleStreamStop() override;

    // Called once, on the thread that writes the stream, when a write has failed for good. It
    // must not allocate, lock or log; set it before the stream starts.
    void setFailureHandler(std::function<void()> handler) { failureHandler_ = std::move(handler); }
    bool writeFailed() const noexcept { return failedErrno_.load(std::memory_order_acquire) != 0; }
    // The error line for a failed write, once, whichever caller comes first; later calls and a
    // stream without failure log nothing. Not on the audio path.
    void reportWriteFailure();

    // One thread at a time; only the first call counts. A wait already under way sees it within
    // kWaitSlice.
    void beginShutdown(std::chrono::milliseconds stallLimit) noexcept;
    // Bytes dropped because the reader stalled during shutdown.
    std::uint64_t bytesDropped() const noexcept { return bytesDropped_.load(std::memory_order_relaxed); }
    // Bytes the descriptor has taken, less a partial frame cut off after a failure.
    std::uint64_t bytesWritten() const noexcept { return bytesWritten_.load(std::memory_order_relaxed); }

private:
    WritableWait waitForReader() const noexcept;
    void fail(int error) noexcept;

    const NonBlockingTarget target_;
    const PollFunction poll_ = systemPoll;
    const ClockFunction now_ = steadyNow;

    // Set by beginShutdown; the limit and the start are published by shuttingDown_.
    std::atomic<bool> shuttingDown_{false};
    std::atomic<std::int64_t> stallLimitNanoseconds_{0};
    std::atomic<Clock::rep> shutdownBegan_{0};
    // Written by the thread that writes the stream (the recorder's writer thread).
    std::atomic<bool> abandoned_{false};
    std::atomic<std::uint64_t> bytesDropped_{0};
    std::atomic<std::uint64_t> bytesWritten_{0};
    std::atomic<int> failedErrno_{0};  // set once, by the thread that writes the stream
    std::atomic<bool> failureReported_{false};
    std::atomic<std::uint32_t> bytesPerFrame_{0};  // from the metadata; 0 while unknown
    std::function<void()> failureHandler_;
    static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<std::int64_t>::is_always_lock_free &&
                      std::atomic<Clock::rep>::is_always_lock_free && std::atomic<std::uint64_t>::is_always_lock_free &&
                      std::atomic<int>::is_always_lock_free,
                  "the audio path takes no lock");
};

}  // namespace brevlo
