/*
 * Carries captured audio from the thread that calls push() to a client callback on a thread of its
 * own. push() copies samples into a ring and signals an eventfd; run() sleeps on that descriptor
 * and has deliverAvailable() drain the ring, fold or average the channels, and call proc_. start()
 * sets the callback up before its thread exists, and stop() shuts the intake before joining.
 */
#include "platform/pipewire/io_proc_runner.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/pipewire/stop_signals_blocked.h"
#include "log/brevlo_logger.h"

namespace brevlo::pw {

namespace {
// The most frames handed to the callback at once; a longer backlog goes out in several calls.
constexpr std::size_t kScratchFrames = 16384;
}

// A fold whose size differs from inputChannels is discarded, and the channels are then delivered
// unfolded. The buffers are allocated here so that delivery needs no allocation for samples.
IOProcRunner::IOProcRunner(std::size_t ringFrames, std::uint32_t inputChannels, std::vector<ChannelGains> fold)
    : inputChannels_(inputChannels),
      ring_(ringFrames * inputChannels * sizeof(float)),
      scratch_(std::make_unique<float[]>(kScratchFrames * inputChannels)),
      scratchFrames_(kScratchFrames),
      fold_(fold.size() == inputChannels ? std::move(fold) : std::vector<ChannelGains>{}),
      folded_(fold_.empty() ? nullptr : std::make_unique<float[]>(kScratchFrames * 2)) {
    eventFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (eventFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

IOProcRunner::~IOProcRunner() {
    // The thread polls eventFd_, so it must have ended before the descriptor is closed.
    stop();
    ::close(eventFd_);
}

void IOProcRunner::push(const float* samples, std::size_t frames) noexcept {
    if (!accepting_.load(std::memory_order_acquire) || frames == 0) return;
    // A refused block is only counted here; deliverAvailable() logs the loss later on its own
    // thread.
    if (!ring_.tryWrite(samples, frames * inputChannels_ * sizeof(float)))
        droppedFrames_.fetch_add(frames, std::memory_order_relaxed);
    wake();
}

void IOProcRunner::wake() noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(eventFd_, &one, sizeof one);  // a full counter already wakes
}

// Everything the thread reads is set before it is created, and accepting_ opens last, so blocks
// pushed earlier are ignored and not counted as dropped.
void IOProcRunner::start(hw::AudioDeviceIOProc proc, void* clientData, hw::AudioObjectID device,
                         std::uint32_t outputChannels) {
    if (isRunning()) return;
    proc_ = proc;
    clientData_ = clientData;
    device_ = device;
    outputChannels_ = outputChannels;
    ring_.discardAll();
    droppedFrames_.store(0, std::memory_order_relaxed);
    stopRequested_.store(false, std::memory_order_relaxed);
    {
        // A new thread inherits its creator's signal mask, so the guard has to be in place when
        // the thread is created.
        const StopSignalsBlocked blocked;
        thread_ = std::thread([this] { run(); });
    }
    accepting_.store(true, std::memory_order_release);
}

// Must not be called from within proc_, which runs on the thread joined here.
void IOProcRunner::stop() {
    if (!isRunning()) return;
    accepting_.store(false, std::memory_order_release);
    stopRequested_.store(true, std::memory_order_release);
    wake();
    thread_.join();
}

void IOProcRunner::run() {
    for (;;) {
        pollfd pfd{eventFd_, POLLIN, 0};
        if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) break;
        std::uint64_t count = 0;
        // Resets the counter before the ring is drained: a push during the drain raises it again,
        // so the next poll returns at once.
        [[maybe_unused]] const ssize_t n = ::read(eventFd_, &count, sizeof count);
        deliverAvailable();
        if (stopRequested_.load(std::memory_order_acquire)) {
            // Picks up a block that was pushed after the drain above but before the stop request
            // was seen.
            deliverAvailable();
            break;
        }
    }
}

void IOProcRunner::deliverAvailable() {
    if (const std::uint64_t lost = droppedFrames_.exchange(0, std::memory_order_relaxed); lost > 0)
        log()->error("Audio dropped: the capture ring was full",
                     LogContext{{"frames_lost", std::to_string(lost)}, {"device_id", std::to_string(device_)}});
    const std::size_t frameBytes = inputChannels_ * sizeof(float);
    for (;;) {
        // Whole frames only: 20 readable bytes of stereo float are two 8-byte frames, and the
        // other 4 bytes stay in the ring.
        const std::size_t frames = std::min(ring_.readable() / frameBytes, scratchFrames_);
        if (frames == 0) return;
        ring_.read(scratch_.get(), frames * frameBytes);
        float* samples = scratch_.get();
        std::uint32_t present = inputChannels_;
        if (!fold_.empty()) {
            foldToStereo(samples, folded_.get(), frames, fold_);
            samples = folded_.get();
            present = 2;
        }
        if (outputChannels_ == 1 && present > 1) {
            // In place: frame i's average lands at or before where frame i starts.
            for (std::size_t i = 0; i < frames; ++i) {
                float sum = 0;
                for (std::uint32_t c = 0; c < present; ++c) sum += samples[i * present + c];
                samples[i] = sum / static_cast<float>(present);
            }
        }
        const std::uint32_t channels = outputChannels_ == 1 ? 1 : present;
        // One interleaved buffer: 480 stereo frames make 480 * 2 * 4 = 3840 bytes. The samples are
        // valid only during the call, since the next round overwrites them.
        hw::AudioBuffer buffer{channels, static_cast<std::uint32_t>(frames * channels * sizeof(float)), samples};
        const hw::AudioBufferList list{1, &buffer};
        proc_(device_, &list, clientData_);
    }
}

}  // namespace brevlo::pw
