// One process-loopback capture client: its activation on the virtual loopback device, its
// initialisation in the format the layer chose, its event, and the reading of its packets into
// the tap's time line. Opened and started on the main thread or the session follower's thread
// (both in the multithreaded apartment); read on the capture thread.
#pragma once

#include <windows.h>
// After windows.h.
#include <audioclient.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/windows/com_ptr.h"
#include "platform/windows/wall_clock_mix.h"
#include "platform/windows/wasapi_system.h"

namespace brevlo::windows {

// What the capture thread saw, counted for the main thread to report.
struct CaptureCounters {
    std::atomic<std::uint64_t> packets{0};
    std::atomic<std::uint64_t> silentPackets{0};
    std::atomic<std::uint64_t> discontinuities{0};
    std::atomic<std::uint64_t> lateFrames{0};
    std::atomic<std::uint64_t> earlyFrames{0};
    std::atomic<std::uint64_t> positionsIgnored{0};  // marked invalid, or no time of the packet's
};

class LoopbackClient {
public:
    // How long an activation may take before the layer gives up on it.
    static constexpr DWORD kActivationTimeoutMs = 5000;
    // The buffer asked of the client: packets wait there while the capture thread is late.
    static constexpr REFERENCE_TIME kBufferDuration = 1'000'000;  // 100 ms

    // Activates a client for `pid`'s tree (included, or all but it when `exclude`) and
    // initialises it for event-driven capture in `format`. The HRESULT of the first step that
    // failed, logged with the step; S_OK with `*client` set.
    static HRESULT open(WasapiSystem& system, DWORD pid, bool exclude, const WAVEFORMATEX& format,
                        std::unique_ptr<LoopbackClient>* client);
    ~LoopbackClient();

    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    DWORD pid() const { return pid_; }
    bool excludes() const { return exclude_; }
    HANDLE event() const { return event_; }
    HRESULT start();
    HRESULT stop();
    // Owner: the client keeps, and closes, a handle that is signalled when its target ends
    // (WasapiSystem::openProcessEnd); ended() says whether it has been, by a wait that does not
    // block. Not GetExitCodeProcess's STILL_ACTIVE: a process may exit with that very value
    // (GetExitCodeProcess, Remarks).
    void watchEnd(HANDLE processEnd) { end_ = processEnd; }
    bool ended() const { return end_ != nullptr && WaitForSingleObject(end_, 0) == WAIT_OBJECT_0; }

    // Capture thread: moves every packet that waits into `mix` as `source`, read at `nowTicks`.
    // Returns the first failure of the capture client (the device is gone), S_OK otherwise.
    HRESULT readPackets(WallClockMix& mix, std::uint32_t source, std::int64_t nowTicks,
                        CaptureCounters& counters) noexcept;

private:
    LoopbackClient(DWORD pid, bool exclude) : pid_(pid), exclude_(exclude) {}

    const DWORD pid_;
    const bool exclude_;
    HANDLE event_ = nullptr;
    HANDLE end_ = nullptr;
    ComPtr<IAudioClient> audioClient_;
    ComPtr<IAudioCaptureClient> captureClient_;
    bool started_ = false;
};

}  // namespace brevlo::windows
