// The platform interface on PipeWire. Process objects are the PipeWire clients of a PID, a tap is
// a description plus the app streams it selects, and the aggregate device is our capture stream;
// the object IDs are this layer's own. It owns the connection, the taps, the capture streams with
// their routers, and the IO procs. Three threads meet here: the interface's calls come on the
// main thread; the connection's loop thread runs onGraphChanged and reportLostDevices, with the
// loop's lock held, after each change of the graph or of a stream's state; and each IO proc runs
// on PipeWire's real-time data thread, called by its capture stream. The maps of taps and devices change only on the main thread
// and only with the lock held, so the loop thread reads them under the lock and the main thread
// may read them without it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_hardware.h"
#include "platform/io_proc_registry.h"
#include "platform/pipewire/capture_stream.h"
#include "platform/pipewire/pipewire_connection.h"
#include "platform/pipewire/process_identity.h"
#include "platform/pipewire/routing_guardian.h"
#include "platform/pipewire/tap_router.h"

namespace brevlo::pw {

class PipeWireAudioHardware : public hw::AudioHardware {
public:
    // `guardian` (may be null) gives muted streams back if this process is killed.
    explicit PipeWireAudioHardware(std::unique_ptr<RoutingGuardian> guardian = nullptr);
    ~PipeWireAudioHardware() override;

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

    hw::OSStatus deviceCreateIOProcID(hw::AudioObjectID device, hw::AudioDeviceIOProc proc, void* clientData,
                                      hw::AudioDeviceIOProcID* outProcID) override;
    hw::OSStatus deviceStart(hw::AudioObjectID device, hw::AudioDeviceIOProcID procID) override;
    hw::OSStatus deviceStop(hw::AudioObjectID device, hw::AudioDeviceIOProcID procID) override;
    hw::OSStatus deviceDestroyIOProcID(hw::AudioObjectID device, hw::AudioDeviceIOProcID procID) override;

    void sleepFor(double seconds) override;
    // The graph's rate at the running device's current cycle; 0 for any other device.
    double currentInputSampleRate(hw::AudioObjectID device) const override;

    // Called once per device, on the loop thread, when the device dies (the server went away, or
    // it failed or destroyed our stream), so that the main thread's wait can end. Set before the
    // first device is created.
    void setDeviceLostHandler(std::function<void()> handler) override { deviceLost_ = std::move(handler); }

private:
    // A tap that createProcessTap made: its request, and the device it joined, if any.
    struct Tap {
        std::string name;
        std::string uid;
        TapRequest request;
        std::optional<hw::AudioObjectID> device;
    };
    // The core's IO proc and its client data, as the capture stream's real-time callback calls them.
    struct IOProc {
        hw::AudioDeviceIOProc proc = nullptr;
        void* clientData = nullptr;
    };
    // An aggregate device: our capture stream, the tap it carries, the router that feeds it.
    struct Device {
        std::unique_ptr<CaptureStream> stream;
        std::optional<hw::AudioObjectID> tap;
        std::unique_ptr<TapRouter> router;
        IOProc* ioProc = nullptr;   // in ioProcs_; main thread
        bool lostReported = false;  // loop thread
        // A session manager ran when the device was made: without one, no app can play into it.
        bool sessionManagerSeen = true;
    };

    hw::AudioObjectID nextID() { return nextID_++; }
    Device* findDevice(hw::AudioObjectID device);
    // The device whose IO proc `procID` is: kAudioHardwareBadDeviceError for an unknown device,
    // kAudioHardwareBadObjectError for a handle that is not this device's IO proc.
    hw::OSStatus findIOProc(hw::AudioObjectID deviceID, hw::AudioDeviceIOProcID procID, Device** outDevice);
    std::uint32_t deviceChannels(const Device& device) const;
    // Returns once no IO call of the device is under way; currentInputSampleRate no longer reads
    // its stream.
    void stopIO(Device& device) noexcept;
    // With the lock held: stops routing the device's tap and detaches it.
    void detachTap(Device& device);
    // Loop thread, with the lock held: every router reconciles its links with the new graph.
    void onGraphChanged();
    // Loop thread, with the lock held: calls the handler for each device that has died since.
    void reportLostDevices();

    // Outlives the routers, which tell it what they route.
    std::unique_ptr<RoutingGuardian> guardian_;
    // Destroyed after the streams and routers below, which live inside its loop.
    PipeWireConnection connection_;
    hw::AudioObjectID nextID_ = 100;
    std::map<hw::AudioObjectID, ProcessIdentity> processObjects_;
    std::map<hw::AudioObjectID, Tap> taps_;
    std::map<hw::AudioObjectID, Device> devices_;
    hw::IOProcRegistry<IOProc> ioProcs_;
    std::function<void()> deviceLost_;
    // The stream whose IO runs, for currentInputSampleRate on the real-time thread, which may not
    // look into devices_ while the main thread changes it.
    std::atomic<const CaptureStream*> ioStream_{nullptr};
    std::atomic<hw::AudioObjectID> ioDevice_{0};
};

}  // namespace brevlo::pw
