// hw::AudioHardware on the Core Audio HAL. Main thread, except the IO proc trampoline, which runs
// on each device's IO thread.
#pragma once

#include <functional>
#include <vector>

#include "platform/audio_hardware.h"
#include "platform/coreaudio/io_proc_registry.h"

namespace brevlo::coreaudio {

class CoreAudioHardware final : public hw::AudioHardware {
public:
    CoreAudioHardware() = default;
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
    // System Audio Recording permission; the taps made here are probed right after it.
    hw::OSStatus deviceCreateIOProcID(hw::AudioObjectID device, hw::AudioDeviceIOProc proc, void* clientData,
                                      hw::AudioDeviceIOProcID* outProcID) override;
    hw::OSStatus deviceStart(hw::AudioObjectID device, hw::AudioDeviceIOProcID procID) override;
    hw::OSStatus deviceStop(hw::AudioObjectID device, hw::AudioDeviceIOProcID procID) override;
    hw::OSStatus deviceDestroyIOProcID(hw::AudioObjectID device, hw::AudioDeviceIOProcID procID) override;

    void sleepFor(double seconds) override;

    // Called on a Core Audio notification thread when an aggregate device made here dies, so
    // that the main thread's wait can end. Set before the first device is created.
    void setDeviceLostHandler(std::function<void()> handler) { deviceLost_ = std::move(handler); }

private:
    IOProcRegistry ioProcs_;
    std::vector<hw::AudioObjectID> taps_;  // created here and not destroyed yet
    std::function<void()> deviceLost_;
};

}  // namespace brevlo::coreaudio
