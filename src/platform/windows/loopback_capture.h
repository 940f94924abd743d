// The capture thread of one started device: it waits on the events of every client of the
// device's tap (event-driven capture, IAudioClient::SetEventHandle), reads their packets into the
// tap's time line, and hands the frames that are ready to the IO proc, interleaved 32-bit float
// in the tap's format. It wakes at least every kWakeMs, so that time passes in the stream while
// no client delivers anything. Clients that the session follower adds while it runs are picked up
// on its next wake.
//
// Real-time rules from the first cycle on: everything it touches is allocated in the constructor;
// it takes no lock, and reaches other threads only through atomics, the stop event and the
// device-lost callback (which only wakes the main thread).
#pragma once

#include <windows.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "platform/audio_hardware.h"
#include "platform/windows/loopback_client.h"
#include "platform/windows/wall_clock_mix.h"

namespace brevlo::windows {

// The clients of one tap. Each is added once, by one thread at a time (the main thread, then the
// session follower), and stays until the tap goes; the capture thread sees a client once the
// count that includes it has been published.
class ClientSet {
public:
    // WaitForMultipleObjects waits on at most 64 handles, one of them the stop event.
    static constexpr std::uint32_t kMaxClients = MAXIMUM_WAIT_OBJECTS - 1;

    bool add(std::unique_ptr<LoopbackClient> client);
    std::uint32_t count() const noexcept { return count_.load(std::memory_order_acquire); }
    LoopbackClient& at(std::uint32_t index) const noexcept { return *clients_[index]; }

private:
    std::array<std::unique_ptr<LoopbackClient>, kMaxClients> clients_;
    std::atomic<std::uint32_t> count_{0};
};

class LoopbackCapture {
public:
    static constexpr DWORD kWakeMs = 10;
    // How far behind now the stream runs: the time every client has to deliver a packet before
    // its frames are handed out. A guess at what the engine's period and a late wake need.
    static constexpr double kHoldBackSeconds = 0.05;
    // The most a wake hands to the IO proc in one call.
    static constexpr double kCycleSeconds = 0.02;

    using LostHandler = std::function<void(HRESULT)>;

    // `lost`: called once, on the capture thread, when a client fails; it must only wake someone.
    LoopbackCapture(hw::AudioObjectID device, const ClientSet& clients, std::uint32_t channels, std::uint32_t rate,
                    LostHandler lost);
    ~LoopbackCapture();

    LoopbackCapture(const LoopbackCapture&) = delete;
    LoopbackCapture& operator=(const LoopbackCapture&) = delete;

    // Starts the thread that calls `proc`. False when no thread or event could be made.
    bool start(hw::AudioDeviceIOProc proc, void* clientData);
    // Returns once the thread has ended: no call to the proc is in flight or follows.
    void stop();

    const CaptureCounters& counters() const { return counters_; }
    std::int64_t framesHandedOut() const { return handedOut_.load(std::memory_order_relaxed); }

    // The performance counter in 100 ns units, the unit of the packets' QPC positions.
    static std::int64_t nowTicks() noexcept;

private:
    void run() noexcept;

    const hw::AudioObjectID device_;
    const ClientSet& clients_;
    const std::uint32_t channels_;
    LostHandler lost_;
    WallClockMix mix_;
    const std::int64_t cycleFrames_;
    std::unique_ptr<float[]> cycle_;
    HANDLE stop_ = nullptr;
    std::thread thread_;
    hw::AudioDeviceIOProc proc_ = nullptr;
    void* clientData_ = nullptr;
    CaptureCounters counters_;
    std::atomic<std::int64_t> handedOut_{0};
};

}  // namespace brevlo::windows
