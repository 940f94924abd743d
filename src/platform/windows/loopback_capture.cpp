#include "platform/windows/loopback_capture.h"

#include <objbase.h>

namespace brevlo::windows {

bool ClientSet::add(std::unique_ptr<LoopbackClient> client, std::uint64_t takesOver) {
    for (std::uint32_t slot = 0; slot < kMaxClients; ++slot) {
        if (states_[slot].load(std::memory_order_acquire) != Slot::empty) continue;
        clients_[slot] = std::move(client);
        takesOver_[slot].store(takesOver, std::memory_order_relaxed);
        states_[slot].store(Slot::live, std::memory_order_release);
        bump();
        return true;
    }
    return false;
}

bool ClientSet::hasRoom() const noexcept {
    for (const std::atomic<Slot>& state : states_)
        if (state.load(std::memory_order_acquire) == Slot::empty) return true;
    return false;
}

void ClientSet::leave(std::uint32_t slot) noexcept {
    Slot live = Slot::live;
    if (states_[slot].compare_exchange_strong(live, Slot::leaving, std::memory_order_acq_rel)) bump();
}

std::vector<ClientSet::Released> ClientSet::reclaim(bool captureRunning) {
    std::vector<Released> released;
    for (std::uint32_t slot = 0; slot < kMaxClients; ++slot) {
        const Slot state = states_[slot].load(std::memory_order_acquire);
        if (state != Slot::left && !(state == Slot::leaving && !captureRunning)) continue;
        released.push_back({clients_[slot]->pid(), clients_[slot]->ended()});
        clients_[slot].reset();
        // A handover not yet taken up must not take the slot's next client over.
        for (std::atomic<std::uint64_t>& mask : takesOver_)
            mask.fetch_and(~(std::uint64_t{1} << slot), std::memory_order_acq_rel);
        states_[slot].store(Slot::empty, std::memory_order_release);
    }
    return released;
}

LoopbackCapture::LoopbackCapture(hw::AudioObjectID device, ClientSet& clients, std::uint32_t channels,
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
    // The slot of each handle after the stop event, and which slots' clients this thread has
    // seen: a client new to its slot starts its source on the time line afresh.
    std::uint32_t slotOf[ClientSet::kMaxClients];
    bool seen[ClientSet::kMaxClients] = {};
    std::uint32_t waiting = 0;
    std::uint32_t generation = clients_.generation() - 1;
    bool failed = false;
    hw::AudioBuffer buffer{};
    buffer.mNumberChannels = channels_;
    buffer.mData = cycle_.get();
    const hw::AudioBufferList list{1, &buffer};
    for (;;) {
        if (!failed && clients_.generation() != generation) {
            generation = clients_.generation();
            waiting = 0;
            for (std::uint32_t slot = 0; slot < ClientSet::kMaxClients; ++slot) {
                const ClientSet::Slot state = clients_.state(slot);
                if (state != ClientSet::Slot::live && state != ClientSet::Slot::leaving) continue;
                if (!seen[slot]) {
                    seen[slot] = true;
                    mix_.forget(slot);
                    if (const std::uint64_t from = clients_.takeOverOf(slot); from != 0) mix_.handOver(slot, from);
                }
                handles[1 + waiting] = clients_.at(slot).event();
                slotOf[waiting++] = slot;
            }
        }
        const DWORD woken = WaitForMultipleObjects(1 + (failed ? 0 : waiting), handles, FALSE, kWakeMs);
        if (woken == WAIT_FAILED) break;
        // The stop is a wake of its own: what is due by now is handed out, so that the stream
        // ends where the stop found it rather than at the wake before, however late that was.
        const bool stopping = woken == WAIT_OBJECT_0;
        const std::int64_t now = nowTicks();
        for (std::uint32_t index = 0; index < waiting && !failed; ++index) {
            const HRESULT result = clients_.at(slotOf[index]).readPackets(mix_, slotOf[index], now, counters_);
            if (FAILED(result)) {
                // The client can deliver no more (its device was invalidated, the service went
                // away): the device is lost, and only the stop event is waited for from now on.
                failed = true;
                lost_(result);
            }
        }
        if (failed) {
            if (stopping) break;
            continue;
        }
        // A client asked to leave has just been read for the last time, and one taken over holds
        // all it keeps: what it delivered is on the time line, and the owner may destroy it once
        // it is let go of.
        for (std::uint32_t index = 0; index < waiting; ++index) {
            const std::uint32_t slot = slotOf[index];
            if (clients_.state(slot) != ClientSet::Slot::leaving && !mix_.retired(slot)) continue;
            seen[slot] = false;
            mix_.forget(slot);
            clients_.letGo(slot);
            generation = clients_.generation() - 1;
        }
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
        if (stopping) break;
    }
    if (SUCCEEDED(com)) CoUninitialize();
}

}  // namespace brevlo::windows
