// hw::AudioHardware on the Core Audio HAL. The HAL owns the taps and devices; this class owns the
// contexts of the IO procs it created, the watch its property listeners report to, and the list
// of taps it made. Main thread, except the IO proc trampoline, which runs on each device's IO
// thread, the property listeners, which run on the HAL's own notification thread (see
// watchSystem in the .cpp), and the monitor, a thread of its own while a capture runs.
//
// The monitor says what the IO thread may not: a delivered rate that changed, IO that
// never starts, only zeros while the tapped processes play (the permission); and it sets the
// capture up again, a new tap and aggregate device in place of the old ones, when the default
// output device changes or the audio stops or turns to zeros while tapped processes play. The
// core keeps the IDs it was given: the layer maps them to the objects that carry the capture now.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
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
    bool addOptionalListener(hw::AudioObjectID object, std::uint32_t selector);
    void removeListener(hw::AudioObjectID object, std::uint32_t selector);

    // Under captureMutex_: the object that stands for what the core knows as `id` now.
    hw::AudioObjectID liveDevice(hw::AudioObjectID id) const;
    hw::AudioObjectID liveTap(hw::AudioObjectID id) const;
    // Under captureMutex_: a tap or aggregate made and watched, or unwatched and destroyed.
    // `followRates`: its first rate is a baseline the watch follows from (a rebuild sets the
    // stream's rate itself, once the old device has stopped).
    hw::OSStatus makeTap(const hw::CATapDescription& description, hw::AudioObjectID* outTap, bool followRates = true);
    void unwatchTap(hw::AudioObjectID tap);
    hw::OSStatus makeAggregate(const hw::AggregateDeviceDescription& description, hw::AudioObjectID* outDevice,
                               bool followRates = true);
    hw::OSStatus dropAggregate(hw::AudioObjectID device);
    hw::OSStatus joinTaps(hw::AudioObjectID device, const std::vector<std::string>& tapUIDs);
    void waitForInputStream(hw::AudioObjectID device);

    void startMonitor(hw::AudioObjectID coreDevice, IOProcContext* context);
    void stopMonitor();
    void monitorMain();
    bool rebuild();
    bool tappedProcessesPlay();
    void refreshGlobalTaps();
    void logDeliveredChanges(std::uint64_t* logged);

    ListenerGate* gate_;
    IOProcRegistry ioProcs_;
    CaptureWatch watch_;
    bool watchingSystem_ = false;  // main thread
    bool watchingOutput_ = false;  // main thread
    bool watchingProcesses_ = false;  // main thread
    bool permissionAsked_ = false;  // main thread
    std::uint64_t deliveredLogged_ = 0;  // main thread, after the monitor has ended

    // What the core's IDs stand for now, and what the layer made: taken by every call of the core
    // and by the monitor while it rebuilds the capture, never while a listener's lock is held.
    mutable std::mutex captureMutex_;
    std::map<hw::AudioObjectID, hw::AudioObjectID> deviceAlias_;  // the core's aggregate -> the live one
    std::map<hw::AudioObjectID, hw::AudioObjectID> tapAlias_;     // the core's tap -> the live one
    // One record per tap and aggregate made here, until it is destroyed.
    struct MadeTap {
        hw::CATapDescription description;  // what a rebuild makes again
        std::string uid;                   // once read
        // The core destroyed it while an aggregate held it: it goes right after that aggregate
        // (as Chromium and Apple's sample destroy them), since the HAL may refuse to destroy a tap
        // in use, or tell the aggregate that its stream went.
        bool destroyPending = false;
    };
    struct MadeAggregate {
        hw::AggregateDeviceDescription description;
        std::vector<hw::AudioObjectID> taps;  // joined through 'tap#'
        bool watchingStreams = false;         // its stream list's listener is registered
    };
    std::map<hw::AudioObjectID, MadeTap> madeTaps_;
    std::map<hw::AudioObjectID, MadeAggregate> madeAggregates_;
    std::map<hw::AudioObjectID, std::uint32_t> streamChannels_;  // the core's aggregate -> its stream's channels

    // The monitor thread, from a successful deviceStart to deviceStop.
    std::thread monitor_;
    std::mutex monitorMutex_;
    std::condition_variable monitorWake_;
    bool monitorStop_ = false;  // under monitorMutex_
    hw::AudioObjectID runningDevice_ = hw::kAudioObjectUnknown;  // the core's ID; set before the monitor starts
    IOProcContext* running_ = nullptr;
    std::atomic<bool> outputChanged_{false};     // set by the 'dOut' listener
    std::atomic<bool> processesChanged_{false};  // set by the 'prs#' listener
    // Woken by the 'stm#' listener while a set-up waits for an aggregate's input stream.
    std::mutex streamsMutex_;
    std::condition_variable streamsChanged_;
    // Shared with the listeners: the taps created here and not destroyed yet. A listener holds
    // the lock while it reads them, so a tap leaves the list, and stops being checked, before
    // its destruction begins.
    mutable std::mutex tapsMutex_;
    std::vector<hw::AudioObjectID> taps_;
};

}  // namespace brevlo::coreaudio
