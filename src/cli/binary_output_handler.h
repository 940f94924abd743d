// Writes the PCM stream, raw and unframed, to standard output, and the stream's events as JSON
// lines through the process-wide logger.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "output/audio_output_handler.h"

namespace brevlo {

class BinaryAudioOutputHandler : public AudioOutputHandler {
public:
    using WriteFunction = ssize_t (*)(int fd, const void* bytes, std::size_t count);
    using PollFunction = int (*)(pollfd* fds, nfds_t count, int timeoutMilliseconds);
    using Clock = std::chrono::steady_clock;
    using ClockFunction = Clock::time_point (*)() noexcept;

    // How often a wait for the reader looks whether shutdown has begun.
    static constexpr std::chrono::milliseconds kWaitSlice{100};

    BinaryAudioOutputHandler() : BinaryAudioOutputHandler(STDOUT_FILENO) {}
    // Writes `fd` without blocking inside write() wherever a reader can stall it, and without
    // touching the flags of the open file description that the reader shares with us: a pipe gets
    // a description of its own (where the platform can open one), a socket is written with
    // MSG_DONTWAIT, and anything else (a file, a terminal) is written as it is.
    explicit BinaryAudioOutputHandler(int fd);
    // `fd` as it is, through these functions: a seam for tests.
    BinaryAudioOutputHandler(int fd, WriteFunction write, PollFunction poll = ::poll, ClockFunction now = steadyNow);
    ~BinaryAudioOutputHandler() override;

    BinaryAudioOutputHandler(const BinaryAudioOutputHandler&) = delete;
    BinaryAudioOutputHandler& operator=(const BinaryAudioOutputHandler&) = delete;

    // Hands the whole chunk to the descriptor, continuing short and interrupted writes. On a
    // descriptor that would block it waits until the descriptor takes more rather than cut a
    // frame: without limit before shutdown, and after beginShutdown for at most `stallLimit`
    // without progress, after which the stream is abandoned (this chunk's rest and every later
    // chunk are dropped and counted). Any other failed write drops the rest of this chunk
    // silently. Allocates nothing, takes no lock, logs nothing.
    void handleAudioData(const std::uint8_t* bytes, std::int64_t count) noexcept override;
    void handleMetadata(const AudioStreamMetadata& metadata) override;
    void handleStreamStart() override;
    void handleStreamStop() override;

    // Any thread; a wait already under way sees it within kWaitSlice.
    void beginShutdown(std::chrono::milliseconds stallLimit) noexcept;
    // Bytes dropped because the reader stalled during shutdown.
    std::uint64_t bytesDropped() const noexcept { return bytesDropped_.load(std::memory_order_relaxed); }

private:
    enum class Wait { writable, stalled, failed };
    struct Target {
        int fd;
        WriteFunction write;
        int ownFd;  // -1, or `fd` when it is ours to close
    };

    static Target targetFor(int fd);
    explicit BinaryAudioOutputHandler(Target target);

    static Clock::time_point steadyNow() noexcept { return Clock::now(); }
    Wait waitUntilWritable(Clock::time_point stalledSince) const noexcept;

    const int fd_;
    const WriteFunction write_;
    const PollFunction poll_;
    const ClockFunction now_;
    const int ownFd_ = -1;

    // Set by beginShutdown; the limit and the start are published by shuttingDown_.
    std::atomic<bool> shuttingDown_{false};
    std::atomic<std::int64_t> stallLimitNanoseconds_{0};
    std::atomic<Clock::rep> shutdownBegan_{0};
    // Written by whichever thread writes the stream (the IO thread, then the final drain).
    std::atomic<bool> abandoned_{false};
    std::atomic<std::uint64_t> bytesDropped_{0};
    static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<std::int64_t>::is_always_lock_free &&
                      std::atomic<Clock::rep>::is_always_lock_free && std::atomic<std::uint64_t>::is_always_lock_free,
                  "the audio path takes no lock");
};

}  // namespace brevlo
