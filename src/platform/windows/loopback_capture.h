// The capture thread of one started device: it waits on the events of every client of the
// device's tap (event-driven capture, IAudioClient::SetEventHandle), reads their packets into the
// tap's time line, and hands the frames that are ready to the IO proc, interleaved 32-bit float
// in the tap's format. It wakes at least every kWakeMs, so that time passes in the stream while
// no client delivers anything. Clients that the session follower adds while it runs are picked up
// on its next wake, and those it asks to leave are read once more and let go of then: the other
// clients' packets stay where they are on the time line, so their audio goes on untouched. A
// client that takes others over (its tree holds theirs) replaces them at one frame of the time
// line, and they are let go of once they have delivered up to it.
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
#include <vector>

#include "platform/audio_hardware.h"
#include "platform/windows/loopback_client.h"
#include "platform/windows/wall_clock_mix.h"

namespace brevlo::windows {

// The clients of one tap, in fixed slots, so that a client can leave and its slot take another
// without the capture thread allocating or locking. Slots are filled and emptied by one thread at
// a time (the main thread, then the session follower, under the tap's lock): the owner. While a
// capture thread runs, a client leaves in two steps: the owner asks (leave), the capture thread
// reads it one last time, stops waiting on it and lets go, and only then does the owner destroy it
// (reclaim), on its own thread, since destroying releases COM objects. A slot's client is
// published by the release store of its state; the capture thread rescans the slots whenever the
// generation has moved.
class ClientSet {
public:
    // WaitForMultipleObjects waits on at most 64 handles, one of them the stop event.
    static constexpr std::uint32_t kMaxClients = MAXIMUM_WAIT_OBJECTS - 1;

    static_assert(kMaxClients <= WallClockMix::kMaxHandedOver, "a handover names slots by the bits of a mask");

    enum class Slot : std::uint8_t { empty, live, leaving, left };

    // Owner: false when every slot is taken (leaving ones included, until reclaimed). A client
    // that `takesOver` the live clients in those slots (one bit each) replaces them on the time
    // line from its first packet (WallClockMix::handOver); the capture thread lets go of them
    // once they are retired.
    bool add(std::unique_ptr<LoopbackClient> client, std::uint64_t takesOver = 0);
    bool hasRoom() const noexcept;
    // Owner: the client in `slot`, or null for an empty one.
    LoopbackClient* owned(std::uint32_t slot) const noexcept { return clients_[slot].get(); }
    // Owner: asks the capture thread to let go of the live client in `slot`.
    void leave(std::uint32_t slot) noexcept;
    // Owner: destroys the clients that were let go of (and those asked to leave, when no capture
    // thread runs: `captureRunning` false) and frees their slots; their PIDs, in slot order, and
    // whether each one's process had ended (or it was taken over).
    struct Released {
        DWORD pid = 0;
        bool ended = false;
    };
    std::vector<Released> reclaim(bool captureRunning);

    // Capture thread.
    Slot state(std::uint32_t slot) const noexcept { return states_[slot].load(std::memory_order_acquire); }
    std::uint32_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }
    LoopbackClient& at(std::uint32_t slot) const noexcept { return *clients_[slot]; }
    // After the last read of a client asked to leave, or of one that was taken over.
    void letGo(std::uint32_t slot) noexcept { states_[slot].store(Slot::left, std::memory_order_release); }
    // What the client in `slot` takes over, handed out once.
    std::uint64_t takeOverOf(std::uint32_t slot) noexcept {
        return takesOver_[slot].exchange(0, std::memory_order_acq_rel);
    }

private:
    void bump() noexcept { generation_.fetch_add(1, std::memory_order_acq_rel); }

    std::array<std::unique_ptr<LoopbackClient>, kMaxClients> clients_;
    std::array<std::atomic<Slot>, kMaxClients> states_{};
    std::array<std::atomic<std::uint64_t>, kMaxClients> takesOver_{};
    std::atomic<std::uint32_t> generation_{0};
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
    LoopbackCapture(hw::AudioObjectID device, ClientSet& clients, std::uint32_t channels, std::uint32_t rate,
                    LostHandler lost);
    ~LoopbackCapture();

    LoopbackCapture(const LoopbackCapture&) = delete;
    LoopbackCapture& operator=(const LoopbackCapture&) = delete;

    // Starts the thread that calls `proc`. False when no thread or event could be made.
    bool start(hw::AudioDeviceIOProc proc, void* clientData);
    // Returns once the thread has ended: no call to the proc is in flight or follows. The thread
    // hands out what is due at the stop first, so the stream runs until the stop, a hold-back
    // behind it.
    void stop();

    const CaptureCounters& counters() const { return counters_; }
    std::int64_t framesHandedOut() const { return handedOut_.load(std::memory_order_relaxed); }

    // The performance counter in 100 ns units, the unit of the packets' QPC positions.
    static std::int64_t nowTicks() noexcept;

private:
    void run() noexcept;

    const hw::AudioObjectID device_;
    ClientSet& clients_;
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
