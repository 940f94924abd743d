// The platform line. The capture core talks to the operating system's audio layer only through
// the interfaces below, which keep Core Audio's own vocabulary (object IDs, OSStatus results,
// stream descriptions, IO procs) so that the core reads the same on every platform. Each
// platform folder (pipewire, coreaudio) implements them; tests use a simulated platform.
//
// The contract every layer keeps, beyond the Core Audio selector each operation is named after:
//
// Threads. The core calls every operation of AudioHardware on the main thread, one at a time. A
// layer may run threads of its own (an IO thread per started device, a notification or loop
// thread); it calls into the core only through an IO proc and the device-lost handler.
//
// Statuses. noErr or a Core Audio status; an operation does not throw. A failed creation leaves
// nothing behind for the caller to destroy; a successful one hands out an object that the caller
// destroys exactly once.
//
// Objects, in the order the core makes them: process objects (translatePIDToProcessObject:
// noErr with kAudioObjectUnknown for a PID that has no audio object, not an error), a process
// tap (createProcessTap, then getTapUID and getTapFormat; the format may not be readable at once,
// and the core waits for it), a private aggregate device that contains the tap
// (createAggregateDevice; setAggregateDeviceTapList adds taps to one that exists), whose input
// stream format (getDeviceInputStreamFormat) is what the IO proc receives and what the stream
// announces. The core tears down in this order: deviceStop, deviceDestroyIOProcID,
// destroyProcessTap, destroyAggregateDevice (the tap before the device that contains it).
//
// IO procs. deviceCreateIOProcID registers a proc and may block (on macOS the first one on a tap
// aggregate may ask the user for a permission); nothing calls the proc before deviceStart. From
// deviceStart's return on, the layer calls the proc on its IO thread once per device cycle, never
// two at a time, with the input in the device's input stream format. After deviceStop returns
// noErr no call is in flight and none follows; a layer that cannot promise that returns an
// error, and the core then turns late calls away itself (CallbackGate). deviceDestroyIOProcID
// comes after deviceStop; whatever the layer kept for the proc may go then, unless a late call
// could still reach it, in which case the layer keeps it and never calls the proc again.
//
// Liveness. getDeviceIsAlive reads 0 once the device can no longer deliver: the audio service
// went away or restarted, the aggregate or its tap died. When that happens mid-run the layer
// calls the device-lost handler (setDeviceLostHandler) once, from whichever of its threads
// noticed; the handler only wakes the main thread's wait (RunLoop::stop), and the run sequence
// then reads getDeviceIsAlive to learn why it woke. The handler is set before the first device is
// created and outlives the layer's threads: a layer stops calling it before it is destroyed.
//
// Time. Each IO call carries when its first frame was captured (AudioTimeStamp: the host time in
// nanoseconds of the platform's monotonic clock, and what else the layer knows). The core's
// stream clock keeps the stream's frames equal to the time those host times cover, for every
// layer: a layer hands on what its service delivers, when it was delivered, and fills or trims
// nothing itself. A layer that cannot tell when a call's frames came leaves the host time
// invalid; its frames then count as they come.
//
// Rates. currentInputSampleRate says at which rate the device's frames arrive now, when a layer
// can tell that this differs from the rate first read with getDeviceInputStreamFormat (the device
// changed rate mid-run, or delivers at another rate than it announced); the core then converts
// from that point on, so that the stream keeps the rate it announced.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_processes.h"

namespace brevlo::hw {

using OSStatus = std::int32_t;
using AudioObjectID = std::uint32_t;

constexpr OSStatus noErr = 0;
constexpr AudioObjectID kAudioObjectUnknown = 0;
constexpr AudioObjectID kAudioObjectSystemObject = 1;

constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

// Statuses that platform layers return; the values are Core Audio's.
constexpr OSStatus kAudioHardwareNotRunningError = static_cast<OSStatus>(fourCharCode("stop"));
constexpr OSStatus kAudioHardwareUnspecifiedError = static_cast<OSStatus>(fourCharCode("what"));
constexpr OSStatus kAudioHardwareBadObjectError = static_cast<OSStatus>(fourCharCode("!obj"));
constexpr OSStatus kAudioHardwareBadDeviceError = static_cast<OSStatus>(fourCharCode("!dev"));
constexpr OSStatus kAudioHardwareIllegalOperationError = static_cast<OSStatus>(fourCharCode("nope"));
constexpr OSStatus kAudioDevicePermissionsError = static_cast<OSStatus>(fourCharCode("!hog"));
constexpr OSStatus kAudio_ParamError = -50;

constexpr std::uint32_t kAudioFormatLinearPCM = fourCharCode("lpcm");

constexpr std::uint32_t kAudioFormatFlagIsFloat = 1U << 0;
constexpr std::uint32_t kAudioFormatFlagIsBigEndian = 1U << 1;
constexpr std::uint32_t kAudioFormatFlagIsSignedInteger = 1U << 2;
constexpr std::uint32_t kAudioFormatFlagIsPacked = 1U << 3;
constexpr std::uint32_t kAudioFormatFlagIsNonInterleaved = 1U << 5;

// How a stream's bytes read: Core Audio's AudioStreamBasicDescription, field for field.
struct AudioStreamBasicDescription {
    double mSampleRate = 0;
    std::uint32_t mFormatID = 0;
    std::uint32_t mFormatFlags = 0;
    std::uint32_t mBytesPerPacket = 0;
    std::uint32_t mFramesPerPacket = 0;
    std::uint32_t mBytesPerFrame = 0;
    std::uint32_t mChannelsPerFrame = 0;
    std::uint32_t mBitsPerChannel = 0;
    std::uint32_t mReserved = 0;

    friend bool operator==(const AudioStreamBasicDescription&, const AudioStreamBasicDescription&) = default;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

// One buffer of an IO cycle. For a non-interleaved format each buffer holds one channel and
// mBytesPerFrame in the stream description counts the bytes of one sample of one channel.
struct AudioBuffer {
    std::uint32_t mNumberChannels = 0;
    std::uint32_t mDataByteSize = 0;
    void* mData = nullptr;
};

// Core Audio's list has a variable-length tail; here the buffers live in the caller's array.
struct AudioBufferList {
    std::uint32_t mNumberBuffers = 0;
    AudioBuffer* mBuffers = nullptr;
};

// CATapMuteBehavior.
enum class CATapMuteBehavior : std::int64_t { CATapUnmuted = 0, CATapMuted = 1 };

// The fields of a CATapDescription that the tap manager sets and reads back.
struct CATapDescription {
    std::string name;
    std::vector<AudioObjectID> processes;  // process objects, not PIDs
    bool isPrivate = false;
    CATapMuteBehavior muteBehavior = CATapMuteBehavior::CATapUnmuted;
    bool isMixdown = false;
    bool isMono = false;
    bool isExclusive = false;
    std::optional<std::string> deviceUID;
    std::optional<std::int64_t> stream;
};

// The six entries of the aggregate-device description dictionary.
struct AggregateDeviceDescription {
    std::string name;                     // kAudioAggregateDeviceNameKey "name"
    std::string uid;                      // kAudioAggregateDeviceUIDKey "uid"
    std::vector<std::string> subdevices;  // kAudioAggregateDeviceSubDeviceListKey "subdevices"
    std::int32_t master = 0;              // kAudioAggregateDeviceMasterSubDeviceKey "master"
    bool isPrivate = false;               // kAudioAggregateDeviceIsPrivateKey "private"
    bool isStacked = false;               // kAudioAggregateDeviceIsStackedKey "stacked"
};

// AudioTimeStampFlags: which fields of an AudioTimeStamp hold a value.
constexpr std::uint32_t kAudioTimeStampNothingValid = 0;
constexpr std::uint32_t kAudioTimeStampSampleTimeValid = 1U << 0;
constexpr std::uint32_t kAudioTimeStampHostTimeValid = 1U << 1;
constexpr std::uint32_t kAudioTimeStampRateScalarValid = 1U << 2;
constexpr std::uint32_t kAudioTimeStampSampleHostTimeValid =
    kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;

// When an IO cycle's first frame was captured: Core Audio's AudioTimeStamp with the fields the
// core reads (its word-clock and SMPTE times are left out), and one difference. Core Audio's
// mHostTime counts host ticks (mach_absolute_time); here it is nanoseconds, so that every layer's
// host times compare alike:
// - Linux: CLOCK_MONOTONIC (PipeWire's clock.nsec and pw_time.now are on it);
// - macOS: Core Audio's host clock, the HAL's mHostTime through AudioConvertHostTimeToNanos;
// - Windows: QueryPerformanceCounter.
// These are the clocks the platforms' audio services stamp cycles with, not always the one
// std::chrono::steady_clock reads, so host times are compared with each other (the same device's
// cycles), never with another clock.
struct AudioTimeStamp {
    double mSampleTime = 0;       // the frames the device delivered before this cycle's first
    std::uint64_t mHostTime = 0;  // nanoseconds, on the clock above
    // Host time per frame now over host time per frame at the format's rate: the frames really
    // come at the format's rate divided by this.
    double mRateScalar = 0;
    std::uint32_t mFlags = kAudioTimeStampNothingValid;

    bool hasHostTime() const noexcept { return (mFlags & kAudioTimeStampHostTimeValid) != 0; }
    bool hasRateScalar() const noexcept { return (mFlags & kAudioTimeStampRateScalarValid) != 0 && mRateScalar > 0; }
};

struct OpaqueIOProc;
using AudioDeviceIOProcID = OpaqueIOProc*;

// Called on the platform's audio IO thread once per device cycle, never two at a time, with the
// time of the cycle's first input frame (never null; its flags say what it holds). A layer that
// hands one cycle on in several calls stamps each call with the time of its own first frame.
// Real-time rules: no allocation, no lock, no blocking call (the core's IO proc only copies and
// wakes its writer thread), and no exception may leave it.
using AudioDeviceIOProc = OSStatus (*)(AudioObjectID inDevice, const AudioBufferList* inInputData,
                                       const AudioTimeStamp* inInputTime, void* inClientData) noexcept;

// The audio objects a platform layer owns (process objects, taps, aggregate devices, IO procs),
// created, queried and destroyed through Core Audio's calls. The core calls it on the main thread
// only; each layer's own header says which threads it runs on besides, and where its IO procs run.
class AudioHardware {
public:
    virtual ~AudioHardware() = default;

    // AudioObjectGetPropertyData on the system object, 'id2p' (qualifier: the PID).
    virtual OSStatus translatePIDToProcessObject(pid_t pid, AudioObjectID* ioProcessObject) = 0;
    // AudioObjectGetPropertyData on a device, 'livn' / 'glob'.
    virtual OSStatus getDeviceIsAlive(AudioObjectID device, std::uint32_t* ioIsAlive) = 0;
    // AudioObjectGetPropertyData on a tap, 'tfmt' / 'glob'.
    virtual OSStatus getTapFormat(AudioObjectID tap, AudioStreamBasicDescription* ioFormat) = 0;
    // AudioObjectGetPropertyData on a tap, 'tuid' / 'glob'.
    virtual OSStatus getTapUID(AudioObjectID tap, std::string* ioUID) = 0;
    // AudioObjectGetPropertyData on a device, 'sfmt' / 'inpt'.
    virtual OSStatus getDeviceInputStreamFormat(AudioObjectID device, AudioStreamBasicDescription* ioFormat) = 0;
    // AudioObjectSetPropertyData on an aggregate device, 'tap#' / 'glob'.
    virtual OSStatus setAggregateDeviceTapList(AudioObjectID device, const std::vector<std::string>& tapUIDs) = 0;

    virtual OSStatus createProcessTap(const CATapDescription& description, AudioObjectID* ioTapID) = 0;
    virtual OSStatus destroyProcessTap(AudioObjectID tap) = 0;
    virtual OSStatus createAggregateDevice(const AggregateDeviceDescription& description,
                                           AudioObjectID* ioDeviceID) = 0;
    virtual OSStatus destroyAggregateDevice(AudioObjectID device) = 0;

    virtual OSStatus deviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                          AudioDeviceIOProcID* outProcID) = 0;
    virtual OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID procID) = 0;
    virtual OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID procID) = 0;
    virtual OSStatus deviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) = 0;

    // Blocks the calling thread; a seam so that tests of the readiness waits need not sleep.
    virtual void sleepFor(double seconds) = 0;

    // The frame rate at which the device's input arrives now: the rate of the device's last
    // successful input-format read, followed when the device or its tap changes rate mid-run.
    // 0 from a platform that does not follow rates. Any thread, the IO thread included: it
    // neither allocates nor locks, so whoever converts the stream can compare it with the rate
    // it converts from as often as it likes.
    virtual double currentInputSampleRate(AudioObjectID /*device*/) const { return 0; }

    // Called once, on one of the layer's threads, when a device created here stops being able
    // to deliver mid-run. Main thread, before the first device is created.
    virtual void setDeviceLostHandler(std::function<void()> handler) = 0;
};

// CFRunLoopRunInMode's results.
enum class RunLoopResult : std::int32_t { finished = 1, stopped = 2, timedOut = 3, handledSource = 4 };

// A wait with no time limit: CFRunLoopRunInMode's usual "for ever", which every run loop here
// treats as no deadline at all.
constexpr double kRunLoopForever = 1.0e10;

// The main thread's wait. runInMode() on the main thread; stop() from anywhere, and it must be
// async-signal-safe: signal handlers call it.
class RunLoop {
public:
    virtual ~RunLoop() = default;
    virtual RunLoopResult runInMode(double seconds) = 0;
    virtual void stop() noexcept = 0;
};

// What one platform layer provides, owned by the run for its whole length. Each platform library
// defines makePlatform(), which the main thread calls once the command line is known to be valid.
struct Platform {
    // Before the hardware, so that it is destroyed after it: a listener of the hardware may stop
    // the run loop until the hardware's destructor has removed it.
    std::unique_ptr<RunLoop> runLoop;
    std::unique_ptr<AudioHardware> hardware;
    // May be absent (the simulated platform): then nobody can say which processes play.
    std::unique_ptr<AudioProcessDirectory> processes;
};

// What a run will ask of the platform, known from its command line before the platform is made.
struct PlatformNeeds {
    bool mutesProcesses = false;  // a tap will take processes off their output device
};

Platform makePlatform(const PlatformNeeds& needs = {});

}  // namespace brevlo::hw
