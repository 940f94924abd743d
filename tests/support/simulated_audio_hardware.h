// A scripted stand-in for the platform's audio layer. Every status can be set per operation, it
// records each call in order, counts the taps, devices and IO procs still alive, and, once a
// device is started, delivers input cycles carrying a known signal on its own IO thread (or
// when the test asks, on the test's thread). sleepFor records the pause instead of sleeping,
// unless the scenario asks for real sleeps.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/audio_hardware.h"

namespace brevlo::test {

enum class SampleType { f32, s16, s24, s32 };  // s24: three bytes, packed
enum class Signal {
    counting,  // sample k of the stream, in interleaved order, carries the value k
    sine,      // 0.5 full scale at `sineFrequency` in every channel
};

// How much faster than real time cycles come when the scenario does not ask for real time.
constexpr double kFastPace = 20;

struct SimulatedScenario {
    // Statuses of single operations.
    hw::OSStatus tapStatus = hw::noErr;
    hw::OSStatus aggregateStatus = hw::noErr;
    hw::OSStatus tapListStatus = hw::noErr;
    hw::OSStatus tapFormatStatus = hw::noErr;
    hw::OSStatus tapUIDStatus = hw::noErr;
    hw::OSStatus ioProcStatus = hw::noErr;
    hw::OSStatus startStatus = hw::noErr;
    // Non-zero: a tap list naming a UID that no live tap has is refused with this status, as a
    // platform that checks the list does; zero: such a list is accepted.
    hw::OSStatus unknownTapUIDStatus = hw::noErr;

    // Statuses of the calls that end a run. A refused stop leaves the device running; a refused
    // destroy leaves its object alive.
    hw::OSStatus stopStatus = hw::noErr;
    hw::OSStatus destroyIOProcStatus = hw::noErr;
    hw::OSStatus destroyTapStatus = hw::noErr;
    hw::OSStatus destroyDeviceStatus = hw::noErr;
    // Each of those four calls blocks for this long first (seconds), so that a shutdown lasts
    // long enough to be interrupted.
    double teardownPause = 0;
    // sleepFor also blocks instead of only recording the pause, so that the readiness waits last
    // as long as on a real device.
    bool realSleeps = false;

    // The first `formatFailures` stream-format reads fail with `formatStatus`.
    int formatFailures = 0;
    hw::OSStatus formatStatus = hw::kAudioHardwareNotRunningError;

    // The first `deadChecks` liveness reads report a dead device (-1: every read), with
    // `deadStatus` and the value 0; later reads report `aliveValue` with status 0.
    int deadChecks = 0;
    hw::OSStatus deadStatus = hw::noErr;
    std::uint32_t aliveValue = 1;

    // PIDs that translate; absent: every positive PID. A PID that does not translate answers
    // `pidStatus` and leaves the object at 0.
    std::optional<std::set<std::int32_t>> knownPIDs;
    hw::OSStatus pidStatus = hw::noErr;

    // The tap's and the device's format.
    double sampleRate = 48000;
    std::uint32_t channels = 2;
    SampleType sample = SampleType::f32;
    // Channels of each buffer of a cycle. Empty: one interleaved buffer. Several buffers of one
    // channel each are announced as a non-interleaved format; any other split as interleaved.
    std::vector<std::uint32_t> bufferChannels;

    // Input cycles once the device is started.
    std::vector<std::uint32_t> blockFrames = {512};  // cycle sizes, used in turn
    Signal signal = Signal::counting;
    double sineFrequency = 440;
    // Not empty: the cycles hand over these bytes in turn, in place, as one interleaved buffer of
    // whole frames in the scenario's format, instead of the signal, and the stream ends with them.
    // The bytes must outlive the device's IO.
    std::span<const std::uint8_t> recorded;
    std::int64_t totalFrames = -1;  // frames to deliver in all; -1: until stopped
    // Pace the cycles like a device, instead of kFastPace times faster.
    bool realTime = false;
    bool ioThread = true;           // false: only deliverCycle() delivers
    // The device dies once the IO thread has delivered this many frames (-1: never): no more
    // cycles, liveness reads 0, and the device-lost handler runs once.
    std::int64_t dieAfterFrames = -1;
    // The device changes rate once this many frames have gone (-1: never), to `changedRate`: the
    // signal goes on at the same frequency and phase, sampled at the new rate, while the format
    // reads still answer the first rate (as a tap's does until it is read again).
    std::int64_t rateChangeAfterFrames = -1;
    double changedRate = 44100;

    // "key=value,key=value", the form brevlo-sim reads from its environment. Lists inside a
    // value are separated by ';'. Throws std::invalid_argument on an unknown key or bad value.
    static SimulatedScenario parse(std::string_view text);
};

class SimulatedAudioHardware : public hw::AudioHardware {
public:
    explicit SimulatedAudioHardware(SimulatedScenario scenario = {});
    ~SimulatedAudioHardware() override;

    SimulatedAudioHardware(const SimulatedAudioHardware&) = delete;
    SimulatedAudioHardware& operator=(const SimulatedAudioHardware&) = delete;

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
    // The scenario's rate, then its changed rate from the cycle that carries the change on.
    double currentInputSampleRate(hw::AudioObjectID device) const override;

    // The format the tap and the device report.
    hw::AudioStreamBasicDescription format() const;

    // Calls as "operation(argument)", in order, e.g. "destroyProcessTap(100)", "sleepFor(0.1)".
    std::vector<std::string> calls() const;
    // The same without arguments.
    std::vector<std::string> callNames() const;
    std::vector<double> sleeps() const;
    std::vector<hw::CATapDescription> tapDescriptions() const;
    std::vector<hw::AggregateDeviceDescription> aggregateDescriptions() const;
    std::vector<std::vector<std::string>> tapLists() const;

    int liveTaps() const;
    int liveDevices() const;
    int liveIOProcs() const;
    int runningIOProcs() const;
    // Calls naming an object that does not exist (any more), such as a second destroy.
    int invalidCalls() const;

    // Waits until the IO thread has delivered every frame of a limited scenario.
    bool waitUntilDelivered(double timeoutSeconds) const;
    std::int64_t framesDelivered() const { return framesDelivered_.load(); }

    // Delivers one cycle of `frames` frames of the signal to the started IO proc on the calling
    // thread. Allocates nothing once a cycle of that size has been delivered. False when no IO
    // proc is started.
    bool deliverCycle(std::uint32_t frames);
    // Hands `list` to the started IO proc as it is, stamped `time`; returns the proc's status.
    std::optional<hw::OSStatus> deliverRaw(const hw::AudioBufferList& list, const hw::AudioTimeStamp& time = {});

    // Called with each call as calls() shows it, at the moment it is made (under the lock of
    // this object: the observer must not call back into it).
    void observeCalls(std::function<void(const std::string&)> observer);

    // Called on the IO thread when the device dies (dieAfterFrames), as a platform wakes the
    // main thread's wait.
    void setDeviceLostHandler(std::function<void()> handler) override;

    // Writes the live counts and the calls to `path` after every call that creates or destroys
    // an object (so that a process killed by a signal still shows what it held), and a last
    // time when this object is destroyed or, failing that, when the process exits. Each write
    // replaces the file whole.
    void reportTo(std::string path);

private:
    struct IOProc {
        hw::AudioObjectID device;
        hw::AudioDeviceIOProc proc;
        void* clientData;
        bool running = false;
    };

    void pushCall(std::string call);  // with mutex_ held
    void record(std::string call);
    IOProc* findProc(hw::AudioDeviceIOProcID procID);
    IOProc* startedProc();
    void fillCycle(std::uint32_t frames);
    // When frame `frame` of the signal is sampled, in seconds from the start.
    double secondsAt(std::int64_t frame) const;
    void ioThreadMain(IOProc proc);
    void stopIOThread();
    void writeReport() const;
    void journal() const;  // writeReport while the process runs, if a report was asked for
    static void reportAtExit();

    SimulatedScenario scenario_;

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::function<void(const std::string&)> observer_;
    std::vector<double> sleeps_;
    std::vector<hw::CATapDescription> tapDescriptions_;
    std::vector<hw::AggregateDeviceDescription> aggregateDescriptions_;
    std::vector<std::vector<std::string>> tapLists_;
    std::set<hw::AudioObjectID> taps_;
    std::set<hw::AudioObjectID> devices_;
    std::deque<IOProc> procs_;  // stable addresses serve as proc IDs
    std::set<IOProc*> liveProcs_;
    int invalidCalls_ = 0;
    hw::AudioObjectID nextObjectID_ = 100;
    int livenessReads_ = 0;
    int formatReads_ = 0;

    // The signal generator: used by one thread at a time (the IO thread, or the test's thread
    // through deliverCycle).
    std::int64_t nextFrame_ = 0;
    std::atomic<bool> rateChanged_{false};
    std::vector<std::vector<std::uint8_t>> cycleData_;
    std::vector<hw::AudioBuffer> cycleBuffers_;
    // The simulated device's clock: its frames' own time (at the scenario's rates) from the
    // hardware's creation on, whatever the pace they are delivered at, so that a fast scenario
    // reads as a device that keeps time.
    const std::uint64_t hostOrigin_;
    hw::AudioTimeStamp cycleTime_{};  // of the cycle fillCycle made last

    std::thread ioThread_;
    std::atomic<bool> stopRequested_{false};
    std::atomic<std::int64_t> framesDelivered_{0};
    std::atomic<bool> deliveryDone_{false};
    std::atomic<bool> dead_{false};
    std::function<void()> deviceLost_;

    std::string reportPath_;
    bool reported_ = false;  // the last report is written
};

// The sample values of the counting signal, as the scenario's sample type stores them.
double countingValue(SampleType type, std::int64_t index);

}  // namespace brevlo::test
