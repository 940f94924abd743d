// The backend's IO thread: takes the blocks that PipeWire's real-time callback left in a ring and
// hands them to the IO proc, one buffer per call. The IO proc may block (it writes to stdout);
// only this thread waits then, never PipeWire's.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "platform/audio_hardware.h"
#include "platform/pipewire/channel_fold.h"
#include "platform/pipewire/spsc_ring.h"

namespace brevlo::pw {

class IOProcRunner {
public:
    // The ring holds `ringFrames` frames of `inputChannels` float samples; everything is
    // allocated here. With `fold` (one entry per input channel), the input is folded to stereo
    // before anything else.
    IOProcRunner(std::size_t ringFrames, std::uint32_t inputChannels, std::vector<ChannelGains> fold = {});
    ~IOProcRunner();

    IOProcRunner(const IOProcRunner&) = delete;
    IOProcRunner& operator=(const IOProcRunner&) = delete;

    // Real-time side: copies whole frames into the ring while started; a block that does not fit
    // is dropped whole and counted. Never blocks, allocates or locks.
    void push(const float* samples, std::size_t frames) noexcept;

    // Main thread. `outputChannels` is 1 (the inputs averaged) or the input channel count (2
    // with a fold).
    // Data pushed before start() is dropped.
    void start(hw::AudioDeviceIOProc proc, void* clientData, hw::AudioObjectID device, std::uint32_t outputChannels);
    // Hands out what the ring holds, then joins the thread: no IO proc call happens afterwards.
    void stop();
    bool isRunning() const { return thread_.joinable(); }

private:
    void run();
    void deliverAvailable();
    void wake() noexcept;

    const std::uint32_t inputChannels_;
    SpscRing ring_;
    std::unique_ptr<float[]> scratch_;  // IO thread
    std::size_t scratchFrames_;
    const std::vector<ChannelGains> fold_;
    std::unique_ptr<float[]> folded_;  // IO thread
    int eventFd_ = -1;
    std::atomic<bool> accepting_{false};
    std::atomic<bool> stopRequested_{false};
    std::atomic<std::uint64_t> droppedFrames_{0};  // real-time thread adds, IO thread takes
    // Set by start() before the thread exists, read by the IO thread.
    hw::AudioDeviceIOProc proc_ = nullptr;
    void* clientData_ = nullptr;
    hw::AudioObjectID device_ = 0;
    std::uint32_t outputChannels_ = 0;
    std::thread thread_;
};

}  // namespace brevlo::pw
