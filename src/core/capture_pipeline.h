// The way audio travels from the platform's audio thread to the output, for every platform.
// The audio thread (acceptCycle) only checks the cycle's buffers, copies their frames, interleaved,
// into a lock-free ring and now and then wakes the writer thread: no allocation, no lock, no log,
// no system call but the wake. On the way the stream clock keeps the frames equal to the time the
// cycles' host times cover (silence where time went without frames, frames skipped where they
// repeat time), so that stream time stays wall time whatever the platform. The writer thread,
// owned here, takes whole chunks from the ring (in place, or through the chunker when one wraps
// around the ring's end), converts them when asked and hands them to the output handler, which
// may block on a slow reader without ever delaying the audio thread. What goes wrong on the audio
// thread is counted in atomics and put into words elsewhere: by the writer, and for lost audio by
// whichever thread calls reportLoss (the main thread, so that a writer stuck on a full pipe
// cannot hide a loss).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "core/audio_buffer.h"
#include "core/audio_format_converter.h"
#include "core/spsc_ring.h"
#include "core/stream_clock.h"
#include "output/audio_output_handler.h"
#include "platform/audio_hardware.h"
#include "utils/wake_event.h"

namespace brevlo {

class CapturePipeline : public std::enable_shared_from_this<CapturePipeline> {
public:
    using Clock = std::chrono::steady_clock;

    // How long the ring holds audio for a writer that cannot write (a reader that stopped
    // reading). Every byte of it becomes resident as the stream wraps around it, so it is what
    // a few seconds of stall need and no more.
    static constexpr double kRingSeconds = 3.5;
    // How often, at most, loss that goes on is reported again.
    static constexpr std::chrono::seconds kLossReportInterval{1};

    // `format`: the interleaved frames that cycles carry and the ring holds. Throws what
    // AudioBuffer throws. Everything the audio and writer threads use is allocated here.
    CapturePipeline(const hw::AudioStreamBasicDescription& format, double chunkDuration,
                    std::shared_ptr<AudioOutputHandler> output, hw::AudioObjectID device);

    CapturePipeline(const CapturePipeline&) = delete;
    CapturePipeline& operator=(const CapturePipeline&) = delete;

    // Called on the audio thread when audio starts being lost after a spell without loss; it must
    // be as safe there as a signal handler would be. Set before start().
    void setLossObserver(std::function<void()> observer) { lossObserver_ = std::move(observer); }

    std::int64_t bytesPerChunk() const { return chunker_->bytesPerChunk(); }
    // The format the stream announced: the converter's target, or the device's.
    const hw::AudioStreamBasicDescription& streamFormat() const { return streamFormat_; }
    // Chunks are converted by `converter` (none: handed out as they are); the stream's format is
    // its target. Set before start().
    void setConverter(std::unique_ptr<AudioFormatConverter> converter);

    // Main thread: starts the writer thread (stop signals blocked on it).
    void start();
    // Audio thread, one call at a time. `inputTime`: when the cycle's first frame was captured
    // (null, or without a valid host time: frames with no time of their own, taken as they come).
    hw::OSStatus acceptCycle(const hw::AudioBufferList* input, const hw::AudioTimeStamp* inputTime = nullptr) noexcept;
    // Audio thread, before the cycle that carries it: the rate at which the device's frames now
    // come (0: unknown, ignored). A change takes effect at this point of the stream: the writer
    // converts what follows from the new rate to the rate the stream announced, without a gap,
    // and the stream clock counts from there at the new rate.
    void noteInputRate(double rate) noexcept;
    // Main thread, once no cycle can arrive any more: the writer hands out all the audio still
    // held (the last frames that make no whole chunk, and the converter's tail, too) and ends.
    // Waits until `deadline` for it; false when it has not ended by then (its write is stuck):
    // the writer then keeps this object alive by itself, and nothing it writes later can matter,
    // since the process is about to end. Later calls only say whether the writer has ended.
    bool finish(Clock::time_point deadline);

    // Main thread. Logs the frames lost since the last report, at most once per
    // kLossReportInterval unless `final`. Returns how long to wait before the next call while
    // loss may still be going on, or nothing once it has stopped.
    std::optional<Clock::duration> reportLoss(bool final = false);
    // Whether the loss observer has been called since the last look (then true once).
    bool takeLossWake() noexcept { return lossWake_.exchange(false); }

    // What the ring holds now, and its size: for a producer that wants to keep pace with the
    // writer instead of a clock (an offline job).
    std::size_t heldBytes() const noexcept { return ring_.readable(); }
    std::size_t ringCapacity() const noexcept { return ring_.capacity(); }
    std::uint64_t mismatchedCycles() const noexcept { return mismatchedCycles_.load(std::memory_order_relaxed); }
    std::uint64_t framesLost() const noexcept { return framesLost_.load(std::memory_order_relaxed); }

    // For tests: called on the writer thread on every pass of its loop, right after it has read
    // how much the ring holds. Set before start().
    void setAfterFillReadHookForTest(std::function<void()> hook) { afterFillRead_ = std::move(hook); }

private:
    void push(const std::uint8_t* bytes, std::int64_t count) noexcept;
    void pushSilence(std::int64_t frames) noexcept;
    void startClock(double rate) noexcept;
    // The clock's correction for a cycle of `frames` whose first frame came at `inputTime`.
    StreamClock::Correction keepTime(const hw::AudioBufferList& input, std::int64_t frames,
                                     const hw::AudioTimeStamp* inputTime) noexcept;
    void appendInterleaved(const hw::AudioBufferList& input, const hw::AudioTimeStamp* inputTime) noexcept;
    void countEmpty() noexcept;
    void countMismatch(const hw::AudioBufferList& input, std::uint32_t channels) noexcept;
    void noteLoss(std::int64_t bytes) noexcept;

    void writerMain() noexcept;
    void drain(bool final) noexcept;
    void handOutTail() noexcept;
    void handOut(const std::uint8_t* chunk, std::int64_t count) noexcept;
    void followRate(double rate) noexcept;
    void logCountedErrors() noexcept;

    const hw::AudioObjectID device_;
    const hw::AudioStreamBasicDescription deviceFormat_;
    const double chunkDuration_;
    const std::uint32_t channelsPerFrame_;
    const std::uint32_t bytesPerSample_;  // one channel of one frame
    const std::uint32_t bytesPerFrame_;
    // First of the buffers: it refuses a format or duration that no buffer could be sized for.
    std::unique_ptr<AudioBuffer> chunker_;  // writer thread
    const std::uint64_t wakeBytes_;          // a chunk's worth at the first rate
    SpscRing ring_;
    // Where a cycle delivered as several buffers is interleaved before it enters the ring.
    std::unique_ptr<std::uint8_t[]> interleaveBuffer_;  // audio thread
    const std::int64_t interleaveFrames_;
    // interleaveFrames_ frames of the format's silence, for the time the clock fills.
    std::unique_ptr<std::uint8_t[]> silence_;
    // Audio thread. It reads samples for silence, so there is one only where they are 32-bit
    // floats (every platform's capture format) at a usable rate.
    const bool float32_;
    std::optional<StreamClock> clock_;
    std::unique_ptr<AudioFormatConverter> converter_;   // writer thread
    // Writer thread: false from a rate change that no chunker or converter could be made for
    // until the next change.
    bool followingRate_ = true;
    // A test's look between the writer's read of the ring's fill and its check for rate changes.
    std::function<void()> afterFillRead_;
    std::shared_ptr<AudioOutputHandler> output_;        // writer thread, and the main thread around it
    hw::AudioStreamBasicDescription streamFormat_;      // what the stream announced
    std::function<void()> lossObserver_;

    WakeEvent writerWake_;
    WakeEvent writerEnded_;
    std::thread writer_;
    bool started_ = false;  // main thread
    std::atomic<bool> finishRequested_{false};
    std::atomic<bool> writerDone_{false};

    // Counted on the audio thread, put into words elsewhere.
    std::atomic<std::uint64_t> emptyCycles_{0};
    std::atomic<std::uint64_t> mismatchedCycles_{0};
    std::atomic<std::uint32_t> firstMismatchBuffers_{0};
    std::atomic<std::uint32_t> firstMismatchChannels_{0};
    std::atomic<std::uint64_t> framesLost_{0};
    std::atomic<bool> losing_{false};    // a spell of loss is under way (audio thread sets, main clears)
    std::atomic<bool> lossWake_{false};  // the observer has been called

    // Rate changes, from the audio thread to the writer: where in the ring each one begins.
    struct RateChange {
        std::atomic<std::uint64_t> at{0};
        std::atomic<double> rate{0};
    };
    // Written on the audio thread, where a lock inside the atomic would break its rules.
    static_assert(std::atomic<double>::is_always_lock_free && std::atomic<std::uint64_t>::is_always_lock_free);
    static constexpr std::size_t kRateChanges = 8;
    RateChange rateChanges_[kRateChanges];
    std::atomic<std::uint32_t> rateChangesNoted_{0};
    double inputRate_ = 0;  // audio thread: the rate of the frames it puts into the ring

    // Writer thread.
    // Writer thread writes, the audio thread reads to know which entries are free again.
    std::atomic<std::uint32_t> rateChangesFollowed_{0};
    std::uint64_t bytesTaken_ = 0;  // from the ring, in all
    std::uint64_t emptyCyclesLogged_ = 0;
    bool mismatchLogged_ = false;
    // Main thread.
    std::uint64_t framesReported_ = 0;
    std::optional<Clock::time_point> lastLossReport_;
};

}  // namespace brevlo
