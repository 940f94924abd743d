// What the Core Audio layer keeps for each IO proc it creates, and the registry that holds them.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/audio_hardware.h"
#include "platform/coreaudio/capture_watch.h"
#include "platform/coreaudio/io_buffer_list_bridge.h"
#include "platform/io_proc_registry.h"
#include "utils/callback_gate.h"

namespace brevlo::coreaudio {

// How fast frames really arrive: the frames after the first cycle over the host-clock time since
// it, once a second has passed. IO thread only; allocates nothing.
class DeliveredRateMeter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr double kWindowSeconds = 1.0;

    // The measured rate once, at the first cycle a whole window after the first; 0 otherwise.
    // `announced` is the rate the stream runs at now: when it changes, so may the frames', and
    // the window starts again.
    double onCycle(std::uint64_t frames, Clock::time_point now, double announced) noexcept {
        if (done_) return 0;
        if (!started_ || announced != announced_) {
            started_ = true;
            first_ = now;
            frames_ = 0;
            announced_ = announced;
            return 0;
        }
        frames_ += frames;
        const double seconds = std::chrono::duration<double>(now - first_).count();
        if (seconds < kWindowSeconds) return 0;
        const double measured = static_cast<double>(frames_) / seconds;
        // Far from every common rate, the window caught a stall or a burst of the IO thread, not
        // a rate: it is measured again.
        if (!isNearACommonRate(measured)) {
            first_ = now;
            frames_ = 0;
            return 0;
        }
        done_ = true;
        return measured;
    }

private:
    bool started_ = false;
    bool done_ = false;
    Clock::time_point first_;
    std::uint64_t frames_ = 0;
    double announced_ = 0;
};

// The frames of one cycle: the HAL presents linear PCM as 32-bit floats (AudioHardware.h,
// overview: "If the format is a linear PCM format, the data will always be presented as 32 bit,
// native endian floating point"), and every buffer of a cycle covers the same frames.
template <typename PlatformList>
std::uint64_t framesOf(const PlatformList* input) noexcept {
    if (input == nullptr || input->mNumberBuffers == 0 || input->mBuffers[0].mNumberChannels == 0) return 0;
    return input->mBuffers[0].mDataByteSize / (4U * input->mBuffers[0].mNumberChannels);
}

// What the platform's IO proc trampoline gets as its client data: the core's proc and client
// data, and the bridge that rebuilds each buffer list in the core's shape. Made and destroyed on
// the main thread; deliver() runs on the device's IO thread.
struct IOProcContext {
    IOProcContext(hw::AudioDeviceIOProc coreProc, void* coreClientData, CaptureWatch* rateWatch = nullptr)
        : proc(coreProc), clientData(coreClientData), watch(rateWatch) {}

    template <typename PlatformList>
    hw::OSStatus deliver(hw::AudioObjectID device, const PlatformList* input) noexcept {
        const CallbackGate::Pass pass(attached);
        if (!pass.open()) return hw::noErr;
        if (watch != nullptr)
            if (const double rate =
                    meter.onCycle(framesOf(input), DeliveredRateMeter::Clock::now(), watch->announcedRate());
                rate > 0)
                watch->noteDeliveredRate(device, rate);
        return proc(device, &bridge.convert(input), clientData);
    }

    // Main thread: no call reaches the core's proc from now on, and none is under way when this
    // returns. For an IO proc the platform may still call (abandoned), whose client data the core
    // is about to free.
    void detach() noexcept { attached.close(); }

    const hw::AudioDeviceIOProc proc;
    void* const clientData;
    CaptureWatch* const watch;  // told the measured rate; may be null
    CallbackGate attached;      // open until detach()
    DeliveredRateMeter meter;  // IO thread
    // Core Audio's AudioDeviceIOProcID (a function pointer) once created; main thread.
    using PlatformProcID = void (*)();
    PlatformProcID platformProcID = nullptr;
    IOBufferListBridge bridge;  // IO thread
};

// The contexts of the live IO procs, looked up by the handle the core holds. Main thread only.
using IOProcRegistry = hw::IOProcRegistry<IOProcContext>;

}  // namespace brevlo::coreaudio
