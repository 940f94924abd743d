// hw::AudioHardware on the Core Audio HAL. The HAL owns the taps and devices; this class owns the
// contexts of the IO procs it created, the watch its property listeners report to, and the list
// of taps it made. Main thread, except the IO proc trampoline, which runs on each device's IO
// thread, and the property listeners, which run on the HAL's own notification thread (see
// watchSystem in the .cpp).
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "platform/audio_hardware.h"
#include "platform/coreaudio/capture_watch.h"
#include "platform/coreaudio/io_proc_context.h"
#include "utils/callback_gate.h"

namespace brevlo::coreaudio {

class CoreAudioHardware final : public hw::AudioHardware {
public:
    CoreAudioHardware();
    ~CoreAudioHardware() override;
    CoreAudioHardware(const CoreAudioHardware&) = delete;
    CoreAudioHardware& operator=(const CoreAudioHardware&) = delete;

    hw::OSStatus translatePIDToProcessObject(pid_t pid, hw::AudioObjectID* ioProcessObject) override;
    hw::OSStatus getDeviceIsAlive(hw::AudioObjectID device, std::uint32_t* ioIsAlive) override;
    hw::OSStatus getTapFormat(hw::AudioObjectID tap, hw::AudioStreamBasicDescription* ioFormat) override;
    hw::OSStatus getTapUID(hw::AudioObjectID tap, std::string* ioUID) override;
    hw::OSStatus getDeviceInputStreamFormat(hw::AudioObjectID device,
                                            hw::AudioStreamBasicDescription* ioFormat) override;
    hw::OSStatus setAggregateDeviceTapList(hw::AudioObjectID device, const std::vector<std::string>& tapUIDs) override;

    hw::OSStatus createProcessTap(const hw::CATapDescription& description, hw::AudioObjectID* ioTapID) override;
    hw::OSStatus destroyProcessTap(hw::AudioObjectID tap) override;
    hw::OSStatus createAggregateDevice(const hw::AggregateDeviceDescription& description,
                                       hw::AudioObjectID* ioDeviceID) override;
    hw::OSStatus destroyAggregateDevice(hw::AudioObjectID device) override;

    // Creating the first IO proc on a device that contains a tap is what asks macOS for the
    // System Audio Recording permission (its dialog may hold the call); an info line says so
    // before the call. The taps made here are probed right after it; refused, the IO proc is
    // destroyed again and the call fails with kAudioDevicePermissionsError.
    hw::OSStatus deviceCreateIOProcID(hw::AudioObjectID device, hw::AudioDeviceIOProc proc, void* clientData,
                                      hw::AudioDeviceIOProcID* outProcID) override;
    hw::OSStatus deviceStart(hw::AudioObjectID device, hw::AudioDeviceIOProcID procID) override;
    hw::OSStatus deviceStop(hw::AudioObjectID device, hw::AudioDeviceIOProcID procID) override;
    hw::OSStatus deviceDestroyIOProcID(hw::AudioObjectID device, hw::AudioDeviceIOProcID procID) override;

    void sleepFor(double seconds) override;
    double currentInputSampleRate(hw::AudioObjectID device) const override;

    // Called once, on the HAL's notification thread or the main thread, when the capture cannot
    // go on: the audio service restarted, a listener could not be registered, or the aggregate
    // device or a tap made here died. From then on every device reads as not alive, so that the
    // run sequence, woken by the handler, finds the device lost. Set before the first tap is
    // created.
    void setDeviceLostHandler(std::function<void()> handler) override { watch_.setLostHandler(std::move(handler)); }

private:
    struct Listeners;  // the listener procs, on the HAL's notification thread
    // What the listeners are registered with instead of `this`: AudioObjectRemovePropertyListener
    // promises nothing about a call already under way, so a call may come after the destructor.
    // The gate outlives the object (it is never freed) and the destructor closes it.
    struct ListenerGate {
        explicit ListenerGate(CoreAudioHardware* owner) : target(owner) {}
        CallbackGate gate;
        CoreAudioHardware* const target;
    };

    void watchSystem();
    bool addListener(hw::AudioObjectID object, std::uint32_t selector);
    void removeListener(hw::AudioObjectID object, std::uint32_t selector);

    ListenerGate* gate_;
    IOProcRegistry ioProcs_;
    CaptureWatch watch_;
    bool watchingSystem_ = false;  // main thread
    bool permissionAsked_ = false;  // main thread
    bool deliveredRateLogged_ = false;  // main thread
    // Shared with the listeners: the taps created here and not destroyed yet. A listener holds
    // the lock while it reads them, so a tap leaves the list, and stops being checked, before
    // its destruction begins.
    mutable std::mutex tapsMutex_;
    std::vector<hw::AudioObjectID> taps_;
};

}  // namespace brevlo::coreaudio
