// What the Core Audio layer keeps for each IO proc it creates, and the registry that holds them.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/audio_hardware.h"
#include "platform/coreaudio/capture_watch.h"
#include "platform/coreaudio/io_buffer_list_bridge.h"
#include "platform/delivered_rate_meter.h"
#include "platform/io_proc_registry.h"
#include "utils/callback_gate.h"

namespace brevlo::coreaudio {

// The frames of one cycle: the HAL presents linear PCM as 32-bit floats (AudioHardware.h,
// overview: "If the format is a linear PCM format, the data will always be presented as 32 bit,
// native endian floating point"), and every buffer of a cycle covers the same frames.
template <typename PlatformList>
std::uint64_t framesOf(const PlatformList* input) noexcept {
    if (input == nullptr || input->mNumberBuffers == 0 || input->mBuffers[0].mNumberChannels == 0) return 0;
    return input->mBuffers[0].mDataByteSize / (4U * input->mBuffers[0].mNumberChannels);
}

// What the IO thread tells the layer's monitor: that cycles come, and whether they carry sound.
// Written on the IO thread, read on the monitor thread; nanoseconds of the steady clock.
struct IOActivity {
    std::atomic<std::uint64_t> cycles{0};
    std::atomic<std::int64_t> lastCycle{0};
    std::atomic<std::int64_t> lastSound{0};

    static std::int64_t nanos(std::chrono::steady_clock::time_point at) noexcept {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    }
};

// The first cycles of a capture, held until their rate has been measured: frames may arrive at
// another rate than every announced one from the very start (macOS 14), and the stream would
// carry them at the wrong pitch until the measurement stood. Held for kSeconds (longer while the
// measurement is no common rate, up to kMaxSeconds or what the store holds), then handed on,
// with the measured rate in place, in the order they came. IO thread only; allocated once.
class StartHold {
public:
    static constexpr double kSeconds = 0.3;
    static constexpr double kMaxSeconds = 1.0;
    static constexpr std::size_t kBytes = 2U << 20;
    static constexpr std::size_t kCycles = 1024;
    static constexpr std::uint32_t kBuffers = 4;

    StartHold() : bytes_(std::make_unique<std::uint8_t[]>(kBytes)), cycles_(std::make_unique<Cycle[]>(kCycles)) {}

    // Keeps one cycle and its time; false when it does not fit (the hold then ends).
    bool keep(const hw::AudioBufferList& list, const hw::AudioTimeStamp& time) noexcept {
        if (count_ == kCycles || list.mNumberBuffers > kBuffers) return false;
        std::size_t need = 0;
        for (std::uint32_t b = 0; b < list.mNumberBuffers; ++b)
            if (list.mBuffers[b].mData != nullptr) need += list.mBuffers[b].mDataByteSize;
        if (used_ + need > kBytes) return false;
        Cycle& cycle = cycles_[count_++];
        cycle.buffers = list.mNumberBuffers;
        cycle.time = time;
        for (std::uint32_t b = 0; b < list.mNumberBuffers; ++b) {
            const hw::AudioBuffer& buffer = list.mBuffers[b];
            cycle.list[b] = buffer;
            if (buffer.mData != nullptr) {
                std::memcpy(bytes_.get() + used_, buffer.mData, buffer.mDataByteSize);
                cycle.list[b].mData = bytes_.get() + used_;
                used_ += buffer.mDataByteSize;
            }
        }
        return true;
    }

    // Hands every kept cycle to `deliver` as a buffer list with its time, in order, and forgets them.
    template <typename Deliver>
    void release(Deliver&& deliver) noexcept {
        for (std::size_t i = 0; i < count_; ++i) {
            hw::AudioBufferList list{cycles_[i].buffers, cycles_[i].list.data()};
            deliver(list, cycles_[i].time);
        }
        count_ = 0;
        used_ = 0;
    }

private:
    struct Cycle {
        std::uint32_t buffers = 0;
        std::array<hw::AudioBuffer, kBuffers> list{};
        hw::AudioTimeStamp time{};
    };
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::unique_ptr<Cycle[]> cycles_;
    std::size_t used_ = 0;
    std::size_t count_ = 0;
};

// What the platform's IO proc trampoline gets as its client data: the core's proc and client
// data, and the bridge that rebuilds each buffer list in the core's shape. Made and destroyed on
// the main thread; deliver() runs on the device's IO thread (that of whichever aggregate device
// carries the capture now: the layer may rebuild it, and stops the old one before it starts the
// new one, so calls never overlap).
struct IOProcContext {
    using Clock = std::chrono::steady_clock;

    IOProcContext(hw::AudioDeviceIOProc coreProc, void* coreClientData, CaptureWatch* rateWatch = nullptr,
                  hw::AudioObjectID device = hw::kAudioObjectUnknown)
        : proc(coreProc), clientData(coreClientData), watch(rateWatch), coreDevice(device) {
        if (watch != nullptr) {
            hold = std::make_unique<StartHold>();
            holding = true;
        }
    }

    template <typename PlatformList>
    hw::OSStatus deliver(hw::AudioObjectID device, const PlatformList* input, const hw::AudioTimeStamp& time) noexcept {
        const CallbackGate::Pass pass(attached);
        if (!pass.open()) return hw::noErr;
        // The core knows the device it asked for, not the one the layer rebuilt it as.
        const hw::AudioObjectID asked = coreDevice != hw::kAudioObjectUnknown ? coreDevice : device;
        const hw::AudioBufferList* converted = &bridge.convert(input, zeros.data(), kZeroBytes);
        if (watch == nullptr) return proc(asked, converted, &time, clientData);
        // A cycle of another channel count than the stream's (a Bluetooth profile switch) would
        // be noise as the stream's frames: its frames go on as zeros of the stream's layout, and
        // the monitor, finding only silence, sets the capture up again.
        const std::uint32_t expected = expectedChannels.load(std::memory_order_relaxed);
        if (expected != 0 && channelsOf(*converted) != expected) {
            const std::uint64_t frames = framesOf(converted);
            const std::uint64_t bytes = frames * expected * 4U;
            silence = {expected, static_cast<std::uint32_t>(bytes <= kZeroBytes ? bytes : 0), zeros.data()};
            silenceList = {1, &silence};
            converted = &silenceList;
        }
        const hw::AudioBufferList& list = *converted;

        // The rate is measured by when cycles reach us on the steady clock, not by the HAL's
        // input times: whether those show a tap's frames coming at another rate than the
        // aggregate announces is not documented.
        const auto now = Clock::now();
        noteActivity(list, now);
        const std::uint64_t frames = framesOf(&list);
        if (holding) return holdOrRelease(asked, list, time, frames, now);
        if (const double rate =
                meter.onCycle(frames, static_cast<std::uint64_t>(IOActivity::nanos(now)), watch->announcedRate());
            rate > 0)
            watch->noteDeliveredRate(asked, rate);
        return proc(asked, &list, &time, clientData);
    }

    static std::uint32_t channelsOf(const hw::AudioBufferList& list) noexcept {
        std::uint32_t channels = 0;
        for (std::uint32_t b = 0; b < list.mNumberBuffers; ++b) channels += list.mBuffers[b].mNumberChannels;
        return channels;
    }

    // Main thread: no call reaches the core's proc from now on, and none is under way when this
    // returns. For an IO proc the platform may still call (abandoned), whose client data the core
    // is about to free.
    void detach() noexcept { attached.close(); }

    // A NULL buffer (a disabled stream, AudioHardware.h) of up to this many bytes reaches the core
    // as zeros, so that its frames keep the stream's time.
    static constexpr std::uint32_t kZeroBytes = 64U * 1024U;

    const hw::AudioDeviceIOProc proc;
    void* const clientData;
    CaptureWatch* const watch;  // told the measured rate; may be null (then nothing is held)
    const hw::AudioObjectID coreDevice;
    // The stream's channels as the core read them (0: not known); set before the device starts.
    std::atomic<std::uint32_t> expectedChannels{0};
    CallbackGate attached;      // open until detach()
    hw::DeliveredRateMeter meter;  // IO thread
    IOActivity activity;       // IO thread writes, the monitor reads
    // Core Audio's AudioDeviceIOProcID (a function pointer) once created; main thread, or the
    // monitor thread while it rebuilds the capture (under the layer's capture lock).
    using PlatformProcID = void (*)();
    PlatformProcID platformProcID = nullptr;
    IOBufferListBridge bridge;  // IO thread

private:
    void noteActivity(const hw::AudioBufferList& list, Clock::time_point now) noexcept {
        const std::int64_t at = IOActivity::nanos(now);
        activity.lastCycle.store(at, std::memory_order_relaxed);
        activity.cycles.fetch_add(1, std::memory_order_release);
        for (std::uint32_t b = 0; b < list.mNumberBuffers; ++b) {
            const auto* samples = static_cast<const float*>(list.mBuffers[b].mData);
            if (samples == nullptr || samples == reinterpret_cast<const float*>(zeros.data())) continue;
            const std::size_t count = list.mBuffers[b].mDataByteSize / sizeof(float);
            if (std::any_of(samples, samples + count, [](float s) { return s != 0.0F; })) {
                activity.lastSound.store(at, std::memory_order_relaxed);
                return;
            }
        }
    }

    hw::OSStatus holdOrRelease(hw::AudioObjectID asked, const hw::AudioBufferList& list, const hw::AudioTimeStamp& time,
                               std::uint64_t frames, Clock::time_point now) noexcept {
        if (heldCycles == 0) holdStart = now;
        const bool kept = hold->keep(list, time);
        if (heldCycles++ > 0) {
            if (const double interval = std::chrono::duration<double>(now - heldLast).count(); interval > 0)
                heldRates.add(static_cast<double>(frames) / interval);
        }
        heldLast = now;
        const double elapsed = std::chrono::duration<double>(now - holdStart).count();
        if (kept && (elapsed < StartHold::kSeconds || heldRates.count() < hw::DeliveredRateMeter::kMinimumCycles))
            if (elapsed < StartHold::kMaxSeconds) return hw::noErr;
        const double measured = heldRates.median();
        const bool usable = measured > 0 && hw::isNearACommonRate(measured);
        if (kept && !usable && elapsed < StartHold::kMaxSeconds) return hw::noErr;
        if (usable) watch->noteDeliveredRate(asked, hw::nearestCommonRate(measured));
        hold->release([&](const hw::AudioBufferList& held, const hw::AudioTimeStamp& heldTime) {
            proc(asked, &held, &heldTime, clientData);
        });
        holding = false;  // the store stays until the context goes: the IO thread frees nothing
        if (!kept) proc(asked, &list, &time, clientData);
        return hw::noErr;
    }

    std::array<std::uint8_t, kZeroBytes> zeros{};
    hw::AudioBuffer silence{};       // IO thread: a cycle of the wrong layout, as zeros
    hw::AudioBufferList silenceList{};
    std::unique_ptr<StartHold> hold;  // made on the main thread, used on the IO thread
    bool holding = false;              // IO thread
    Clock::time_point holdStart;
    Clock::time_point heldLast;
    std::uint64_t heldCycles = 0;
    hw::CycleRates heldRates;
};

// The contexts of the live IO procs, looked up by the handle the core holds. Main thread only.
using IOProcRegistry = hw::IOProcRegistry<IOProcContext>;

}  // namespace brevlo::coreaudio
