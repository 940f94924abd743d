#include "platform/windows/loopback_capture.h"

#include <objbase.h>

namespace brevlo::windows {

bool ClientSet::add(std::unique_ptr<LoopbackClient> client) {
    const std::uint32_t index = count_.load(std::memory_order_relaxed);
    if (index >= kMaxClients) return false;
    clients_[index] = std::move(client);
    count_.store(index + 1, std::memory_order_release);
    return true;
}

LoopbackCapture::LoopbackCapture(hw::AudioObjectID device, const ClientSet& clients, std::uint32_t channels,
                                 std::uint32_t rate, LostHandler lost)
    : device_(device),
      clients_(clients),
      channels_(channels),
      lost_(std::move(lost)),
      mix_(channels, rate, ClientSet::kMaxClients, static_cast<std::int64_t>(rate * (kHoldBackSeconds + 2.0)),
           static_cast<std::int64_t>(rate * kHoldBackSeconds)),
      cycleFrames_(static_cast<std::int64_t>(rate * kCycleSeconds)),
      cycle_(new float[static_cast<std::size_t>(cycleFrames_) * channels]()) {}

LoopbackCapture::~LoopbackCapture() {
    stop();
    if (stop_ != nullptr) CloseHandle(stop_);
}

std::int64_t LoopbackCapture::nowTicks() noexcept {
    LARGE_INTEGER counter{};
    LARGE_INTEGER frequency{};
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    const std::int64_t perSecond = WallClockMix::kTicksPerSecond;
    return counter.QuadPart / frequency.QuadPart * perSecond +
           counter.QuadPart % frequency.QuadPart * perSecond / frequency.QuadPart;
}

bool LoopbackCapture::start(hw::AudioDeviceIOProc proc, void* clientData) {
    if (thread_.joinable()) return true;
    if (stop_ == nullptr) stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (stop_ == nullptr) return false;
    ResetEvent(stop_);
    proc_ = proc;
    clientData_ = clientData;
    mix_.start(nowTicks());
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void LoopbackCapture::stop() {
    if (!thread_.joinable()) return;
    SetEvent(stop_);
    thread_.join();
}

void LoopbackCapture::run() noexcept {
    // The clients were made in the multithreaded apartment, and are called from it.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    handles[0] = stop_;
    std::uint32_t known = 0;
    bool failed = false;
    hw::AudioBuffer buffer{};
    buffer.mNumberChannels = channels_;
    buffer.mData = cycle_.get();
    const hw::AudioBufferList list{1, &buffer};
    for (;;) {
        const std::uint32_t count = failed ? known : clients_.count();
        for (; known < count; ++known) handles[1 + known] = clients_.at(known).event();
        const DWORD woken = WaitForMultipleObjects(1 + (failed ? 0 : known), handles, FALSE, kWakeMs);
        if (woken == WAIT_OBJECT_0 || woken == WAIT_FAILED) break;
        const std::int64_t now = nowTicks();
        for (std::uint32_t client = 0; client < known && !failed; ++client) {
            const HRESULT result = clients_.at(client).readPackets(mix_, client, now, counters_);
            if (FAILED(result)) {
                // The client can deliver no more (its device was invalidated, the service went
                // away): the device is lost, and only the stop event is waited for from now on.
                failed = true;
                lost_(result);
            }
        }
        if (failed) continue;
        for (;;) {
            const std::int64_t first = mix_.framesHandedOut();
            const std::int64_t frames = mix_.takeReady(now, cycle_.get(), cycleFrames_);
            if (frames == 0) break;
            buffer.mDataByteSize = static_cast<std::uint32_t>(frames * channels_ * sizeof(float));
            // The time line is wall time already, so the time of a call's first frame is where
            // that frame sits on it; the performance counter's 100 ns ticks as nanoseconds.
            hw::AudioTimeStamp time{};
            time.mSampleTime = static_cast<double>(first);
            time.mHostTime = static_cast<std::uint64_t>(mix_.ticksAt(first)) * 100;
            time.mFlags = hw::kAudioTimeStampSampleHostTimeValid;
            proc_(device_, &list, &time, clientData_);
            handedOut_.store(mix_.framesHandedOut(), std::memory_order_relaxed);
            if (frames < cycleFrames_) break;
        }
    }
    if (SUCCEEDED(com)) CoUninitialize();
}

}  // namespace brevlo::windows
