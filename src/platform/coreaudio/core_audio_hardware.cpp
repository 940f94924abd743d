#include "platform/coreaudio/core_audio_hardware.h"

#include <CoreAudio/CoreAudio.h>
#include <CoreFoundation/CoreFoundation.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "log/brevlo_logger.h"
#include "platform/coreaudio/capture_monitor_policy.h"
#include "platform/coreaudio/capture_permission_probe.h"
#include "platform/coreaudio/cf_property_list.h"
#include "platform/coreaudio/core_audio_codes.h"
#include "platform/coreaudio/process_tap.h"
#include "platform/coreaudio/property_list.h"
#include "platform/coreaudio/tap_description_writer.h"
#include "utils/number_text.h"
#include "utils/random_uuid.h"

namespace brevlo::coreaudio {

// The platform interface repeats Core Audio's values so that the core needs no Apple header.
static_assert(hw::kAudioObjectUnknown == static_cast<AudioObjectID>(kAudioObjectUnknown));
static_assert(hw::kAudioObjectSystemObject == static_cast<AudioObjectID>(kAudioObjectSystemObject));
static_assert(hw::kAudioHardwareNotRunningError == static_cast<OSStatus>(kAudioHardwareNotRunningError));
static_assert(hw::kAudioHardwareUnspecifiedError == static_cast<OSStatus>(kAudioHardwareUnspecifiedError));
static_assert(hw::kAudioHardwareBadObjectError == static_cast<OSStatus>(kAudioHardwareBadObjectError));
static_assert(hw::kAudioHardwareBadDeviceError == static_cast<OSStatus>(kAudioHardwareBadDeviceError));
static_assert(hw::kAudioHardwareIllegalOperationError == static_cast<OSStatus>(kAudioHardwareIllegalOperationError));
static_assert(hw::kAudioDevicePermissionsError == static_cast<OSStatus>(kAudioDevicePermissionsError));
static_assert(hw::kAudio_ParamError == static_cast<OSStatus>(kAudio_ParamError));
static_assert(hw::kAudioFormatLinearPCM == static_cast<UInt32>(kAudioFormatLinearPCM));
static_assert(hw::kAudioFormatFlagIsFloat == static_cast<UInt32>(kAudioFormatFlagIsFloat));
static_assert(hw::kAudioFormatFlagIsBigEndian == static_cast<UInt32>(kAudioFormatFlagIsBigEndian));
static_assert(hw::kAudioFormatFlagIsSignedInteger == static_cast<UInt32>(kAudioFormatFlagIsSignedInteger));
static_assert(hw::kAudioFormatFlagIsPacked == static_cast<UInt32>(kAudioFormatFlagIsPacked));
static_assert(hw::kAudioFormatFlagIsNonInterleaved == static_cast<UInt32>(kAudioFormatFlagIsNonInterleaved));
static_assert(sizeof(AudioStreamBasicDescription) == sizeof(hw::AudioStreamBasicDescription));
static_assert(std::string_view(kAudioAggregateDeviceNameKey) == aggregate_keys::kName);
static_assert(std::string_view(kAudioAggregateDeviceUIDKey) == aggregate_keys::kUID);
static_assert(std::string_view(kAudioAggregateDeviceSubDeviceListKey) == aggregate_keys::kSubDeviceList);
static_assert(std::string_view(kAudioAggregateDeviceMainSubDeviceKey) == aggregate_keys::kMainSubDevice);
static_assert(std::string_view(kAudioAggregateDeviceIsPrivateKey) == aggregate_keys::kIsPrivate);
static_assert(std::string_view(kAudioAggregateDeviceIsStackedKey) == aggregate_keys::kIsStacked);
static_assert(std::string_view(kAudioSubDeviceUIDKey) == aggregate_keys::kSubDeviceUID);
static_assert(watched::kServiceRestarted == kAudioHardwarePropertyServiceRestarted);
static_assert(watched::kTapList == kAudioHardwarePropertyTapList);
static_assert(watched::kDeviceIsAlive == kAudioDevicePropertyDeviceIsAlive);
static_assert(watched::kNominalSampleRate == kAudioDevicePropertyNominalSampleRate);
static_assert(watched::kTapFormat == kAudioTapPropertyFormat);
static_assert(watched::kDefaultOutputDevice == kAudioHardwarePropertyDefaultOutputDevice);
static_assert(watched::kProcessObjectList == kAudioHardwarePropertyProcessObjectList);
static_assert(watched::kStreams == kAudioDevicePropertyStreams);

namespace {

constexpr AudioObjectPropertyAddress globalAddress(AudioObjectPropertySelector selector) {
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

hw::AudioStreamBasicDescription fromPlatform(const AudioStreamBasicDescription& format) {
    hw::AudioStreamBasicDescription out;
    out.mSampleRate = format.mSampleRate;
    out.mFormatID = format.mFormatID;
    out.mFormatFlags = format.mFormatFlags;
    out.mBytesPerPacket = format.mBytesPerPacket;
    out.mFramesPerPacket = format.mFramesPerPacket;
    out.mBytesPerFrame = format.mBytesPerFrame;
    out.mChannelsPerFrame = format.mChannelsPerFrame;
    out.mBitsPerChannel = format.mBitsPerChannel;
    out.mReserved = format.mReserved;
    return out;
}

OSStatus readFormat(AudioObjectID object, const AudioObjectPropertyAddress& address,
                    hw::AudioStreamBasicDescription* ioFormat) {
    AudioStreamBasicDescription format{};
    UInt32 size = sizeof(format);
    const OSStatus status = AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &format);
    if (status == hw::noErr) *ioFormat = fromPlatform(format);
    return status;
}

// The aggregate's input streams (kAudioDevicePropertyStreams, input scope); none while a tap that
// joined it has not made its stream yet.
OSStatus readInputStreams(AudioObjectID device, std::vector<AudioObjectID>* outStreams) {
    const AudioObjectPropertyAddress address{kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput,
                                             kAudioObjectPropertyElementMain};
    UInt32 size = 0;
    OSStatus status = AudioObjectGetPropertyDataSize(device, &address, 0, nullptr, &size);
    if (status != hw::noErr) return status;
    outStreams->assign(size / sizeof(AudioObjectID), kAudioObjectUnknown);
    if (outStreams->empty()) return hw::noErr;
    status = AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, outStreams->data());
    outStreams->resize(status == hw::noErr ? size / sizeof(AudioObjectID) : 0);
    return status;
}

// The format of the aggregate's first input stream, read from the stream
// (kAudioStreamPropertyVirtualFormat): AudioHardwareDeprecated.h sends readers of the device-level
// kAudioDevicePropertyStreamFormat there.
OSStatus readInputStreamFormat(AudioObjectID device, hw::AudioStreamBasicDescription* ioFormat) {
    std::vector<AudioObjectID> streams;
    const OSStatus status = readInputStreams(device, &streams);
    if (status != hw::noErr) return status;
    if (streams.empty()) return kAudioHardwareUnknownPropertyError;
    return readFormat(streams.front(), globalAddress(kAudioStreamPropertyVirtualFormat), ioFormat);
}

// The HAL's input time in the core's terms: the same fields and flags (CoreAudioTypes.h,
// AudioTimeStamp), with host ticks made nanoseconds (HostTime.h, AudioConvertHostTimeToNanos).
hw::AudioTimeStamp coreTimeStamp(const AudioTimeStamp* time) noexcept {
    hw::AudioTimeStamp stamp;
    if (time == nullptr) return stamp;
    if ((time->mFlags & kAudioTimeStampSampleTimeValid) != 0) {
        stamp.mSampleTime = time->mSampleTime;
        stamp.mFlags |= hw::kAudioTimeStampSampleTimeValid;
    }
    if ((time->mFlags & kAudioTimeStampHostTimeValid) != 0) {
        stamp.mHostTime = AudioConvertHostTimeToNanos(time->mHostTime);
        stamp.mFlags |= hw::kAudioTimeStampHostTimeValid;
    }
    if ((time->mFlags & kAudioTimeStampRateScalarValid) != 0) {
        stamp.mRateScalar = time->mRateScalar;
        stamp.mFlags |= hw::kAudioTimeStampRateScalarValid;
    }
    return stamp;
}

OSStatus ioProcTrampoline(AudioObjectID device, const AudioTimeStamp*, const AudioBufferList* input,
                          const AudioTimeStamp* inputTime, AudioBufferList*, const AudioTimeStamp*,
                          void* clientData) noexcept {
    const hw::AudioTimeStamp stamp = coreTimeStamp(inputTime);
    return static_cast<IOProcContext*>(clientData)->deliver(device, input, stamp);
}

AudioDeviceIOProcID platformProcID(const IOProcContext* context) {
    return context == nullptr ? nullptr : reinterpret_cast<AudioDeviceIOProcID>(context->platformProcID);
}

// The watch's property reads, made on the HAL itself. Holds nothing; the listeners use it on the
// HAL's notification thread, the main thread right after a creation.
class HALProperties final : public WatchedProperties {
public:
    hw::OSStatus readDeviceIsAlive(hw::AudioObjectID device, std::uint32_t* ioIsAlive) override {
        const auto address = globalAddress(kAudioDevicePropertyDeviceIsAlive);
        UInt32 size = sizeof(*ioIsAlive);
        return AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, ioIsAlive);
    }

    hw::OSStatus readNominalSampleRate(hw::AudioObjectID device, double* ioRate) override {
        const auto address = globalAddress(kAudioDevicePropertyNominalSampleRate);
        Float64 rate = 0;
        UInt32 size = sizeof(rate);
        const OSStatus status = AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &rate);
        if (status == hw::noErr) *ioRate = rate;
        return status;
    }

    hw::OSStatus readTapFormat(hw::AudioObjectID tap, hw::AudioStreamBasicDescription* ioFormat) override {
        return readFormat(tap, globalAddress(kAudioTapPropertyFormat), ioFormat);
    }

    hw::OSStatus readTapList(std::vector<hw::AudioObjectID>* ioTaps) override {
        const auto address = globalAddress(kAudioHardwarePropertyTapList);
        UInt32 size = 0;
        OSStatus status = AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &address, 0, nullptr, &size);
        if (status != hw::noErr) return status;
        ioTaps->assign(size / sizeof(AudioObjectID), kAudioObjectUnknown);
        if (ioTaps->empty()) return hw::noErr;
        status = AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, ioTaps->data());
        ioTaps->resize(status == hw::noErr ? size / sizeof(AudioObjectID) : 0);
        return status;
    }
};

// The permission probe's reads and writes of a tap's description property. Holds nothing; main
// thread.
class TapDescriptionProperty final : public TapDescriptionAccess {
public:
    // The description is handed out retained, like the other objects that property reads copy
    // out; the probe releases it once written back.
    hw::OSStatus readDescription(hw::AudioObjectID tap, const void** outDescription) override {
        const auto address = globalAddress(kAudioTapPropertyDescription);
        CFTypeRef description = nullptr;
        UInt32 size = sizeof(description);
        const OSStatus status = AudioObjectGetPropertyData(tap, &address, 0, nullptr, &size, &description);
        *outDescription = description;
        return status;
    }

    hw::OSStatus writeDescription(hw::AudioObjectID tap, const void* description) override {
        const auto address = globalAddress(kAudioTapPropertyDescription);
        const CFTypeRef object = description;
        return AudioObjectSetPropertyData(tap, &address, 0, nullptr, sizeof(object), &object);
    }

    void releaseDescription(const void* description) override { CFRelease(description); }
};

}  // namespace

struct CoreAudioHardware::Listeners {
    // One proc for every watched property; a call may name several, or ones not signed up for.
    static OSStatus changed(AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress* addresses,
                            void* clientData) noexcept {
        auto& listener = *static_cast<ListenerGate*>(clientData);
        // For the whole call, so that the destructor cannot close the gate, and free what the
        // call uses, while it runs.
        const CallbackGate::Pass pass(listener.gate);
        if (!pass.open()) return hw::noErr;
        try {
            CoreAudioHardware& self = *listener.target;
            const ChangedProperties changes = changedProperties(addresses, count);
            // The monitor acts on these; the listener only tells it.
            if (changes.defaultOutputDevice || changes.processObjectList) {
                if (changes.defaultOutputDevice) self.outputChanged_.store(true);
                if (changes.processObjectList) self.processesChanged_.store(true);
                const std::lock_guard wake(self.monitorMutex_);
                self.monitorWake_.notify_all();
            }
            if (changes.streams) {
                const std::lock_guard wake(self.streamsMutex_);
                self.streamsChanged_.notify_all();
            }
            HALProperties properties;
            // Held while the taps are read, so that a tap leaves the list before it is destroyed.
            const std::lock_guard lock(self.tapsMutex_);
            self.watch_.onChanges(object, changes, self.taps_, properties);
        } catch (...) {
            // Only logging can throw here, and a listener has nobody to tell.
        }
        return hw::noErr;
    }
};

namespace {

// Every gate ever made: reachable for the rest of the process, so that a late listener call
// finds valid memory (and a leak checker finds no leak). Main thread only.
template <typename Gate>
Gate* keepForever(std::unique_ptr<Gate> gate) {
    static auto* gates = new std::vector<std::unique_ptr<Gate>>();
    gates->push_back(std::move(gate));
    return gates->back().get();
}

double secondsBetween(std::int64_t earlierNanos, std::chrono::steady_clock::time_point later) {
    return static_cast<double>(IOActivity::nanos(later) - earlierNanos) / 1e9;
}

}  // namespace

CoreAudioHardware::CoreAudioHardware()
    : gate_(keepForever(std::make_unique<ListenerGate>(this))) {}

CoreAudioHardware::~CoreAudioHardware() {
    stopMonitor();
    {
        // Taps whose aggregate the core never destroyed (it destroys both, so only a failure gets
        // here) go now.
        const std::lock_guard lock(captureMutex_);
        for (const auto& [tap, made] : madeTaps_)
            if (made.destroyPending) coreaudio::destroyProcessTap(tap);
        madeTaps_.clear();
    }
    if (watchingSystem_) {
        removeListener(kAudioObjectSystemObject, watched::kServiceRestarted);
        removeListener(kAudioObjectSystemObject, watched::kTapList);
    }
    if (watchingOutput_) removeListener(kAudioObjectSystemObject, watched::kDefaultOutputDevice);
    if (watchingProcesses_) removeListener(kAudioObjectSystemObject, watched::kProcessObjectList);
    // Waits for a call under way; later calls find the gate closed.
    gate_->gate.close();
}

// Listeners are called on the HAL's notification run loop, which is the main run loop unless
// told otherwise, and the main thread runs it only while it waits for the end of the run: a
// device that died during the set-up or the shutdown would go unnoticed. With no run loop the HAL
// calls them on a thread of its own. Failing that, the main run loop still delivers them
// during the wait, so the capture goes on.
void CoreAudioHardware::watchSystem() {
    if (watchingSystem_) return;
    watchingSystem_ = true;
    const auto address = globalAddress(kAudioHardwarePropertyRunLoop);
    const CFRunLoopRef none = nullptr;
    const OSStatus status = AudioObjectSetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr,
                                                       sizeof(none), &none);
    if (status != hw::noErr) {
        LogContext context;
        appendStatus(context, status);
        log()->info("Core Audio notifications will arrive only while the main thread waits", context);
    }
    // After a restart every tap, device and listener of this process is gone.
    if (addListener(kAudioObjectSystemObject, watched::kServiceRestarted))
        addListener(kAudioObjectSystemObject, watched::kTapList);
    // Without these the capture still runs: a new output device is then noticed by its silence,
    // and a process that starts later may not be heard by a global tap.
    watchingOutput_ = addOptionalListener(kAudioObjectSystemObject, watched::kDefaultOutputDevice);
    watchingProcesses_ = addOptionalListener(kAudioObjectSystemObject, watched::kProcessObjectList);
}

bool CoreAudioHardware::addListener(hw::AudioObjectID object, std::uint32_t selector) {
    const auto address = globalAddress(selector);
    const OSStatus status = AudioObjectAddPropertyListener(object, &address, &Listeners::changed, gate_);
    if (status == hw::noErr) return true;
    watch_.listenerRefused(object, selector, status);
    return false;
}

bool CoreAudioHardware::addOptionalListener(hw::AudioObjectID object, std::uint32_t selector) {
    const auto address = globalAddress(selector);
    const OSStatus status = AudioObjectAddPropertyListener(object, &address, &Listeners::changed, gate_);
    if (status != hw::noErr) log()->debug("Failed to add a property listener", listenerContext(object, selector, status));
    return status == hw::noErr;
}

void CoreAudioHardware::removeListener(hw::AudioObjectID object, std::uint32_t selector) {
    const auto address = globalAddress(selector);
    const OSStatus status = AudioObjectRemovePropertyListener(object, &address, &Listeners::changed, gate_);
    // Nothing to undo: the listener was never added, or its object is gone with it.
    if (status != hw::noErr) log()->debug("Failed to remove a property listener", listenerContext(object, selector, status));
}

hw::AudioObjectID CoreAudioHardware::liveDevice(hw::AudioObjectID id) const {
    const auto it = deviceAlias_.find(id);
    return it == deviceAlias_.end() ? id : it->second;
}

hw::AudioObjectID CoreAudioHardware::liveTap(hw::AudioObjectID id) const {
    const auto it = tapAlias_.find(id);
    return it == tapAlias_.end() ? id : it->second;
}

hw::OSStatus CoreAudioHardware::translatePIDToProcessObject(pid_t pid, hw::AudioObjectID* ioProcessObject) {
    const auto address = globalAddress(kAudioHardwarePropertyTranslatePIDToProcessObject);
    UInt32 size = sizeof(*ioProcessObject);
    return AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, sizeof(pid), &pid, &size, ioProcessObject);
}

hw::OSStatus CoreAudioHardware::getDeviceIsAlive(hw::AudioObjectID device, std::uint32_t* ioIsAlive) {
    const std::lock_guard lock(captureMutex_);
    const auto address = globalAddress(kAudioDevicePropertyDeviceIsAlive);
    UInt32 size = sizeof(*ioIsAlive);
    const OSStatus status = AudioObjectGetPropertyData(liveDevice(device), &address, 0, nullptr, &size, ioIsAlive);
    // A device may still read as alive after the service restarted under it or its tap died.
    if (status == hw::noErr && watch_.isLost()) *ioIsAlive = 0;
    return status;
}

hw::OSStatus CoreAudioHardware::getTapFormat(hw::AudioObjectID tap, hw::AudioStreamBasicDescription* ioFormat) {
    const std::lock_guard lock(captureMutex_);
    return readFormat(liveTap(tap), globalAddress(kAudioTapPropertyFormat), ioFormat);
}

hw::OSStatus CoreAudioHardware::getTapUID(hw::AudioObjectID tap, std::string* ioUID) {
    const std::lock_guard lock(captureMutex_);
    const auto address = globalAddress(kAudioTapPropertyUID);
    CFStringRef uid = nullptr;
    UInt32 size = sizeof(uid);
    const AudioObjectID live = liveTap(tap);
    const OSStatus status = AudioObjectGetPropertyData(live, &address, 0, nullptr, &size, &uid);
    const CFRef<CFStringRef> owned(uid);
    if (status == hw::noErr && uid != nullptr) {
        *ioUID = utf8FromCFString(uid);
        if (const auto made = madeTaps_.find(live); made != madeTaps_.end()) made->second.uid = *ioUID;
    }
    return status;
}

hw::OSStatus CoreAudioHardware::getDeviceInputStreamFormat(hw::AudioObjectID device,
                                                           hw::AudioStreamBasicDescription* ioFormat) {
    const std::lock_guard lock(captureMutex_);
    const OSStatus status = readInputStreamFormat(liveDevice(device), ioFormat);
    // The stream announces the rate read here; the listeners follow it from now on.
    if (status == hw::noErr) {
        watch_.setInputRate(device, ioFormat->mSampleRate);
        streamChannels_[device] = ioFormat->mChannelsPerFrame;
    }
    return status;
}

hw::OSStatus CoreAudioHardware::joinTaps(hw::AudioObjectID device, const std::vector<std::string>& tapUIDs) {
    const auto list = makeCFPropertyList(PropertyValue{tapListProperty(tapUIDs)});
    if (!list) return hw::kAudio_ParamError;
    const auto address = globalAddress(kAudioAggregateDevicePropertyTapList);
    const auto array = static_cast<CFArrayRef>(list.get());
    const OSStatus status = AudioObjectSetPropertyData(device, &address, 0, nullptr, sizeof(array), &array);
    if (status != hw::noErr) return status;
    std::vector<hw::AudioObjectID>& held = madeAggregates_[device].taps;
    held.clear();
    for (const auto& [tap, made] : madeTaps_)
        if (std::find(tapUIDs.begin(), tapUIDs.end(), made.uid) != tapUIDs.end()) held.push_back(tap);
    // AudioHardware.h, AudioObjectSetPropertyData: "the value of the property should not be
    // considered changed until the HAL has called the listeners as many properties values are
    // changed asynchronously": the input stream the taps bring may come later.
    if (!tapUIDs.empty()) waitForInputStream(device);
    return hw::noErr;
}

// Asked until the aggregate has an input stream, for up to kStreamWaitSeconds: again whenever
// its stream list's listener says it changed, and every 50 ms all the same, since notifications
// come only while the main thread waits when the HAL keeps them on the main run loop.
void CoreAudioHardware::waitForInputStream(hw::AudioObjectID device) {
    constexpr double kStreamWaitSeconds = 5.0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                                std::chrono::duration<double>(kStreamWaitSeconds));
    bool said = false;
    for (;;) {
        std::vector<AudioObjectID> streams;
        const OSStatus status = readInputStreams(device, &streams);
        if (status == hw::noErr && !streams.empty()) {
            if (said) log()->info("The aggregate device's input stream is there", LogContext{{"device_id", std::to_string(device)}});
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            LogContext context{{"device_id", std::to_string(device)},
                               {"timeout_seconds", formatDouble(kStreamWaitSeconds)}};
            appendStatus(context, status);
            log()->info("The aggregate device has no input stream yet; its format is read all the same", context);
            return;
        }
        if (!said) {
            said = true;
            log()->info("Waiting for the aggregate device's input stream", LogContext{{"device_id", std::to_string(device)}});
        }
        std::unique_lock wait(streamsMutex_);
        streamsChanged_.wait_for(wait, std::chrono::milliseconds(50));
    }
}

hw::OSStatus CoreAudioHardware::setAggregateDeviceTapList(hw::AudioObjectID device,
                                                          const std::vector<std::string>& tapUIDs) {
    const std::lock_guard lock(captureMutex_);
    return joinTaps(liveDevice(device), tapUIDs);
}

hw::OSStatus CoreAudioHardware::makeTap(const hw::CATapDescription& description, hw::AudioObjectID* outTap,
                                        bool followRates) {
    const auto fill = [](TapDescriptionSink& sink, const void* context) {
        applyTapDescription(*static_cast<const hw::CATapDescription*>(context), sink);
    };
    AudioObjectID tap = kAudioObjectUnknown;
    const OSStatus status = coreaudio::createProcessTap(fill, &description, &tap);
    if (status != hw::noErr) return status;
    // Core Audio answers some impossible descriptions with success and no tap (Chromium checks
    // for kAudioObjectUnknown after the creation too).
    if (tap == kAudioObjectUnknown) return hw::kAudioHardwareBadObjectError;
    *outTap = tap;
    watch_.noteTapCreated(tap, std::chrono::steady_clock::now());
    {
        const std::lock_guard lock(tapsMutex_);
        taps_.push_back(tap);
    }
    madeTaps_[tap] = MadeTap{description, {}, false};
    if (addListener(tap, watched::kTapFormat) && followRates) {
        // The tap's first rate, if it answers yet; a rate changes only from there on.
        hw::AudioStreamBasicDescription format;
        if (HALProperties().readTapFormat(tap, &format) == hw::noErr) watch_.followRate(RateSource::tap, format.mSampleRate);
    }
    return hw::noErr;
}

void CoreAudioHardware::unwatchTap(hw::AudioObjectID tap) {
    {
        const std::lock_guard lock(tapsMutex_);
        std::erase(taps_, tap);
    }
    watch_.forgetTap(tap);
    removeListener(tap, watched::kTapFormat);
}

hw::OSStatus CoreAudioHardware::createProcessTap(const hw::CATapDescription& description, hw::AudioObjectID* ioTapID) {
    watchSystem();
    const std::lock_guard lock(captureMutex_);
    AudioObjectID tap = kAudioObjectUnknown;
    const OSStatus status = makeTap(description, &tap);
    if (status == hw::noErr) *ioTapID = tap;
    return status;
}

// The core destroys the tap first; the HAL may refuse to destroy a tap that a live aggregate
// holds, or tell the aggregate that its stream went (a guess: no header says which). Such a tap
// is only unwatched here, and destroyed right after its aggregate.
hw::OSStatus CoreAudioHardware::destroyProcessTap(hw::AudioObjectID tap) {
    const std::lock_guard lock(captureMutex_);
    const AudioObjectID live = liveTap(tap);
    tapAlias_.erase(tap);
    unwatchTap(live);
    for (const auto& [device, aggregate] : madeAggregates_)
        if (std::find(aggregate.taps.begin(), aggregate.taps.end(), live) != aggregate.taps.end()) {
            madeTaps_[live].destroyPending = true;
            return hw::noErr;
        }
    madeTaps_.erase(live);
    return coreaudio::destroyProcessTap(live);
}

hw::OSStatus CoreAudioHardware::makeAggregate(const hw::AggregateDeviceDescription& description,
                                              hw::AudioObjectID* outDevice, bool followRates) {
    const auto dictionary = makeCFPropertyList(PropertyValue{aggregateDeviceProperties(description)});
    if (!dictionary) return hw::kAudio_ParamError;
    AudioObjectID device = kAudioObjectUnknown;
    const OSStatus status = AudioHardwareCreateAggregateDevice(static_cast<CFDictionaryRef>(dictionary.get()), &device);
    if (status != hw::noErr) return status;
    if (device == kAudioObjectUnknown) return hw::kAudioHardwareBadObjectError;
    *outDevice = device;
    // Optional: the wait for its input stream also asks by itself.
    madeAggregates_[device] = MadeAggregate{description, {}, addOptionalListener(device, watched::kStreams)};
    // Without them, a device that dies mid-run would leave the run waiting for a signal, and a
    // change of its rate would go unnoticed.
    if (addListener(device, watched::kDeviceIsAlive) && addListener(device, watched::kNominalSampleRate) &&
        followRates) {
        double rate = 0;
        if (HALProperties().readNominalSampleRate(device, &rate) == hw::noErr) watch_.followRate(RateSource::device, rate);
    }
    return hw::noErr;
}

hw::OSStatus CoreAudioHardware::dropAggregate(hw::AudioObjectID device) {
    removeListener(device, watched::kDeviceIsAlive);
    removeListener(device, watched::kNominalSampleRate);
    if (const auto made = madeAggregates_.find(device); made != madeAggregates_.end() && made->second.watchingStreams)
        removeListener(device, watched::kStreams);
    const OSStatus status = AudioHardwareDestroyAggregateDevice(device);
    // Its taps may go now (statuses ignored, as the core ignores those of its own destroys).
    if (const auto aggregate = madeAggregates_.find(device); aggregate != madeAggregates_.end()) {
        for (const auto tap : aggregate->second.taps)
            if (const auto made = madeTaps_.find(tap); made != madeTaps_.end() && made->second.destroyPending) {
                madeTaps_.erase(made);
                coreaudio::destroyProcessTap(tap);
            }
        madeAggregates_.erase(aggregate);
    }
    return status;
}

hw::OSStatus CoreAudioHardware::createAggregateDevice(const hw::AggregateDeviceDescription& description,
                                                      hw::AudioObjectID* ioDeviceID) {
    const std::lock_guard lock(captureMutex_);
    AudioObjectID device = kAudioObjectUnknown;
    const OSStatus status = makeAggregate(description, &device);
    if (status == hw::noErr) *ioDeviceID = device;
    return status;
}

hw::OSStatus CoreAudioHardware::destroyAggregateDevice(hw::AudioObjectID device) {
    const std::lock_guard lock(captureMutex_);
    const AudioObjectID live = liveDevice(device);
    deviceAlias_.erase(device);
    return dropAggregate(live);
}

hw::OSStatus CoreAudioHardware::deviceCreateIOProcID(hw::AudioObjectID device, hw::AudioDeviceIOProc proc,
                                                     void* clientData, hw::AudioDeviceIOProcID* outProcID) {
    if (proc == nullptr || outProcID == nullptr) return hw::kAudio_ParamError;
    const std::lock_guard lock(captureMutex_);
    const AudioObjectID live = liveDevice(device);
    std::vector<hw::AudioObjectID> taps;
    if (const auto aggregate = madeAggregates_.find(live); aggregate != madeAggregates_.end()) taps = aggregate->second.taps;
    if (!taps.empty() && !permissionAsked_) {
        permissionAsked_ = true;
        log()->info("Starting the capture; macOS may now ask for the System Audio Recording permission and hold "
                    "the start until the dialog is answered");
    }
    IOProcContext& context = ioProcs_.add(proc, clientData, &watch_, device);
    if (const auto channels = streamChannels_.find(device); channels != streamChannels_.end())
        context.expectedChannels.store(channels->second);
    AudioDeviceIOProcID created = nullptr;
    const OSStatus status = AudioDeviceCreateIOProcID(live, &ioProcTrampoline, &context, &created);
    if (status != hw::noErr) {
        ioProcs_.remove(context);
        return status;
    }
    context.platformProcID = reinterpret_cast<IOProcContext::PlatformProcID>(created);
    *outProcID = IOProcRegistry::handleOf(context);

    const auto giveUp = [&](OSStatus why) {
        if (AudioDeviceDestroyIOProcID(live, created) == hw::noErr) {
            ioProcs_.remove(context);
        } else {
            ioProcs_.abandon(context);
        }
        *outProcID = nullptr;
        return why;
    };
    TapDescriptionProperty access;
    for (const auto tap : taps) {
        const PermissionProbe probe = probeCapturePermission(tap, access);
        // Zeros are no capture: the run ends here, with the error line the probe wrote.
        if (probe == PermissionProbe::refused) return giveUp(hw::kAudioDevicePermissionsError);
        if (probe != PermissionProbe::unchecked) continue;
        // A permission dialog that nobody answered gives up after about a minute, and Core Audio
        // then fails every call until the process restarts (Chromium,
        // catap_audio_input_stream.mm): the device the IO proc was just made on no longer
        // answers either. Waiting would only hang.
        std::uint32_t alive = 0;
        const OSStatus aliveStatus = HALProperties().readDeviceIsAlive(live, &alive);
        if (aliveStatus == hw::noErr) continue;
        LogContext failure{{"device_id", std::to_string(live)}};
        appendStatus(failure, aliveStatus);
        failure.emplace_back("suggestion",
                             "Run Brevlo again and answer the dialog, or allow the terminal that runs Brevlo in "
                             "System Settings > Privacy & Security > Screen & System Audio Recording");
        log()->error("Core Audio stopped answering after the System Audio Recording request; the permission dialog "
                     "may have timed out",
                     failure);
        return giveUp(aliveStatus);
    }
    return hw::noErr;
}

hw::OSStatus CoreAudioHardware::deviceStart(hw::AudioObjectID device, hw::AudioDeviceIOProcID procID) {
    const std::unique_lock lock(captureMutex_);
    IOProcContext* context = ioProcs_.find(procID);
    if (procID != nullptr && context == nullptr) return hw::kAudioHardwareBadObjectError;
    const OSStatus status = AudioDeviceStart(liveDevice(device), platformProcID(context));
    if (status == hw::noErr && context != nullptr && running_ == nullptr) startMonitor(device, context);
    return status;
}

hw::OSStatus CoreAudioHardware::deviceStop(hw::AudioObjectID device, hw::AudioDeviceIOProcID procID) {
    // Before the lock: a rebuild under way ends first, and none follows.
    stopMonitor();
    const std::lock_guard lock(captureMutex_);
    const IOProcContext* context = ioProcs_.find(procID);
    if (procID != nullptr && context == nullptr) return hw::kAudioHardwareBadObjectError;
    // A rebuild that lost the IO proc left nothing to stop.
    if (context != nullptr && context->platformProcID == nullptr) return hw::noErr;
    const OSStatus status = AudioDeviceStop(liveDevice(device), platformProcID(context));
    // A rate the monitor had no time to tell, said here, since the IO thread that measured it
    // may not log.
    logDeliveredChanges(&deliveredLogged_);
    return status;
}

hw::OSStatus CoreAudioHardware::deviceDestroyIOProcID(hw::AudioObjectID device, hw::AudioDeviceIOProcID procID) {
    const std::lock_guard lock(captureMutex_);
    IOProcContext* context = ioProcs_.find(procID);
    if (context == nullptr) return hw::kAudioHardwareBadObjectError;
    if (context->platformProcID == nullptr) {
        ioProcs_.remove(*context);
        return hw::noErr;
    }
    const OSStatus status = AudioDeviceDestroyIOProcID(liveDevice(device), platformProcID(context));
    if (status == hw::noErr) {
        ioProcs_.remove(*context);
    } else {
        ioProcs_.abandon(*context);
    }
    return status;
}

void CoreAudioHardware::sleepFor(double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

double CoreAudioHardware::currentInputSampleRate(hw::AudioObjectID device) const { return watch_.inputRate(device); }

// --- the monitor --------------------------------------------------------------------------------

void CoreAudioHardware::startMonitor(hw::AudioObjectID coreDevice, IOProcContext* context) {
    runningDevice_ = coreDevice;
    running_ = context;
    {
        const std::lock_guard lock(monitorMutex_);
        monitorStop_ = false;
    }
    monitor_ = std::thread([this] { monitorMain(); });
}

void CoreAudioHardware::stopMonitor() {
    if (!monitor_.joinable()) return;
    {
        const std::lock_guard lock(monitorMutex_);
        monitorStop_ = true;
        monitorWake_.notify_all();
    }
    monitor_.join();
    running_ = nullptr;
}

void CoreAudioHardware::logDeliveredChanges(std::uint64_t* logged) {
    const std::uint64_t changes = watch_.deliveredChanges();
    if (changes == *logged) return;
    *logged = changes;
    const double delivered = watch_.deliveredRate();
    if (delivered > 0) {
        log()->info("Input frames arrive at another rate than the device announced; they are converted",
                    LogContext{{"delivered_sample_rate", formatDouble(delivered)},
                               {"announced_sample_rate", formatDouble(watch_.announcedRate())}});
    } else {
        log()->info("Input frames arrive at the announced rate again",
                    LogContext{{"sample_rate", formatDouble(watch_.announcedRate())}});
    }
}

// Every 50 ms, or when a listener wakes it; CaptureMonitorPolicy decides, this acts. Only the
// monitor rebuilds the capture; the core's calls wait for a rebuild under way through
// captureMutex_, and deviceStop ends the monitor first.
void CoreAudioHardware::monitorMain() {
    using Clock = std::chrono::steady_clock;
    using Policy = CaptureMonitorPolicy;
    const auto started = Clock::now();
    auto baseline = started;  // the start, or the last rebuild
    Policy::State state;
    Clock::time_point lastPlayCheck{};
    bool playing = false;
    std::uint64_t logged = 0;
    for (;;) {
        {
            std::unique_lock lock(monitorMutex_);
            monitorWake_.wait_for(lock, std::chrono::milliseconds(50), [this] {
                return monitorStop_ || outputChanged_.load() || processesChanged_.load();
            });
            if (monitorStop_) break;
        }
        try {
            const auto now = Clock::now();
            if (processesChanged_.exchange(false)) refreshGlobalTaps();
            logDeliveredChanges(&logged);
            const IOActivity& activity = running_->activity;
            const std::int64_t since = IOActivity::nanos(baseline);
            const std::int64_t lastSound = activity.lastSound.load(std::memory_order_relaxed);
            Policy::Look look;
            look.outputChanged = outputChanged_.exchange(false);
            look.sinceStart = std::chrono::duration<double>(now - started).count();
            look.anyCycle = activity.cycles.load(std::memory_order_acquire) > 0;
            look.sinceCycle = secondsBetween(std::max(activity.lastCycle.load(std::memory_order_relaxed), since), now);
            look.sinceSound = secondsBetween(std::max(lastSound, since), now);
            look.soundSinceBaseline = lastSound >= since;
            look.everSound = lastSound != 0;
            if (Policy::needsPlayCheck(look) &&
                std::chrono::duration<double>(now - lastPlayCheck).count() >= Policy::kPlayCheckSeconds) {
                lastPlayCheck = now;
                playing = tappedProcessesPlay();
            }
            look.playing = playing;
            const Policy::Action action = Policy::decide(look, state);
            switch (action) {
                case Policy::Action::none: break;
                case Policy::Action::warnNoIO:
                    log()->info("No audio arrives from the capture device; Brevlo keeps waiting for it",
                                LogContext{{"waited_seconds", formatDouble(Policy::kNoIOWarningSeconds)}});
                    break;
                case Policy::Action::rebuildForOutput:
                case Policy::Action::rebuildForStall:
                case Policy::Action::rebuildForSilence:
                    log()->info(action == Policy::Action::rebuildForOutput
                                    ? "The default output device changed; the capture is set up again on it"
                                : action == Policy::Action::rebuildForStall
                                    ? "Audio stopped arriving while tapped processes play; the capture is set up again"
                                    : "Only silence arrives while tapped processes play; the capture is set up again");
                    rebuild();
                    baseline = Clock::now();
                    break;
                case Policy::Action::warnPermission:
                    log()->info(
                        "Only silence arrives while tapped processes play; the System Audio Recording permission may "
                        "be missing",
                        LogContext{{"silent_seconds", formatDouble(Policy::kPermissionSeconds)},
                                   {"suggestion",
                                    "Allow the terminal that runs Brevlo in System Settings > Privacy & Security > "
                                    "Screen & System Audio Recording (System Audio Recording Only), then restart "
                                    "the terminal; a terminal whose app has no NSAudioCaptureUsageDescription is "
                                    "never asked"}});
                    break;
            }
        } catch (...) {
            // Only logging can throw here; the monitor goes on.
        }
    }
    deliveredLogged_ = logged;
}

// Whether a process the tap selects plays now: kAudioProcessPropertyIsRunningOutput of the
// system's process objects (pasrom/meeting-transcriber PR #682 tells silence from a missing
// permission the same way).
bool CoreAudioHardware::tappedProcessesPlay() {
    std::vector<hw::CATapDescription> descriptions;
    {
        const std::lock_guard lock(captureMutex_);
        for (const auto& [tap, made] : madeTaps_)
            if (!made.destroyPending) descriptions.push_back(made.description);
    }
    const auto listAddress = globalAddress(kAudioHardwarePropertyProcessObjectList);
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &listAddress, 0, nullptr, &size) != hw::noErr) return false;
    std::vector<AudioObjectID> processes(size / sizeof(AudioObjectID));
    if (processes.empty()) return false;
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &listAddress, 0, nullptr, &size, processes.data()) != hw::noErr)
        return false;
    processes.resize(size / sizeof(AudioObjectID));
    const auto runningAddress = globalAddress(kAudioProcessPropertyIsRunningOutput);
    for (const AudioObjectID process : processes) {
        UInt32 running = 0;
        UInt32 valueSize = sizeof(running);
        if (AudioObjectGetPropertyData(process, &runningAddress, 0, nullptr, &valueSize, &running) != hw::noErr ||
            running == 0)
            continue;
        for (const auto& description : descriptions) {
            const auto& listed = description.processes;
            const bool named = std::find(listed.begin(), listed.end(), process) != listed.end();
            if (named != description.isExclusive) return true;
        }
    }
    return false;
}

// A process that starts after a global tap was made may not be routed into it until the tap's
// description is set again (Chromium sets a live tap's description when 'prs#'
// changes). The description is read and written back unchanged.
void CoreAudioHardware::refreshGlobalTaps() {
    const std::lock_guard lock(captureMutex_);
    TapDescriptionProperty access;
    for (const auto& [tap, made] : madeTaps_) {
        if (made.destroyPending || !made.description.isExclusive) continue;  // a list names no newcomer
        const void* current = nullptr;
        OSStatus status = access.readDescription(tap, &current);
        if (status == hw::noErr && current != nullptr) {
            status = access.writeDescription(tap, current);
        }
        if (current != nullptr) access.releaseDescription(current);
        LogContext context{{"tap_id", std::to_string(tap)}};
        appendStatus(context, status);
        log()->debug("Set the tap's description again for the processes that started", context);
    }
}

// A new tap and aggregate device from the same descriptions, joined, and the IO proc moved onto
// them: the old device is stopped before the new one starts, so that the core's proc is never
// called twice at a time. The core's IDs stand for the new objects from then on. On a failure
// before the old device stopped, the new objects go and the old ones stay; after it, the capture
// is lost and said so.
bool CoreAudioHardware::rebuild() {
    const std::lock_guard lock(captureMutex_);
    IOProcContext* context = running_;
    if (context == nullptr || watch_.isLost()) return false;
    const AudioObjectID oldDevice = liveDevice(runningDevice_);
    const auto aggregate = madeAggregates_.find(oldDevice);
    if (aggregate == madeAggregates_.end() || aggregate->second.taps.empty()) return false;
    const AudioObjectID oldTap = aggregate->second.taps.front();
    const auto tapMade = madeTaps_.find(oldTap);
    if (tapMade == madeTaps_.end()) return false;
    hw::AudioObjectID coreTap = oldTap;
    for (const auto& [core, live] : tapAlias_)
        if (live == oldTap) coreTap = core;
    const hw::CATapDescription description = tapMade->second.description;
    hw::AggregateDeviceDescription deviceDescription = aggregate->second.description;
    deviceDescription.uid = randomUUID();

    const auto failed = [&](const char* step, OSStatus status) {
        LogContext why{{"step", step}};
        appendStatus(why, status);
        log()->info("Could not set the capture up again; it goes on as it was", why);
        return false;
    };
    hw::AudioObjectID newTap = kAudioObjectUnknown;
    OSStatus status = makeTap(description, &newTap, /*followRates=*/false);
    if (status != hw::noErr) return failed("tap", status);
    hw::AudioObjectID newDevice = kAudioObjectUnknown;
    status = makeAggregate(deviceDescription, &newDevice, /*followRates=*/false);
    const auto dropNew = [&] {
        if (newDevice != kAudioObjectUnknown) dropAggregate(newDevice);
        unwatchTap(newTap);
        madeTaps_.erase(newTap);
        coreaudio::destroyProcessTap(newTap);
    };
    if (status != hw::noErr) {
        dropNew();
        return failed("aggregate", status);
    }
    {
        const auto address = globalAddress(kAudioTapPropertyUID);
        CFStringRef uid = nullptr;
        UInt32 size = sizeof(uid);
        status = AudioObjectGetPropertyData(newTap, &address, 0, nullptr, &size, &uid);
        const CFRef<CFStringRef> owned(uid);
        if (status == hw::noErr && uid != nullptr) madeTaps_[newTap].uid = utf8FromCFString(uid);
    }
    if (status == hw::noErr) status = joinTaps(newDevice, {madeTaps_[newTap].uid});
    hw::AudioStreamBasicDescription format;
    if (status == hw::noErr) status = readInputStreamFormat(newDevice, &format);
    if (status != hw::noErr) {
        dropNew();
        return failed("join", status);
    }

    const auto oldProc = reinterpret_cast<AudioDeviceIOProcID>(context->platformProcID);
    status = AudioDeviceStop(oldDevice, oldProc);
    if (status != hw::noErr) {
        dropNew();
        return failed("stop", status);
    }
    AudioDeviceDestroyIOProcID(oldDevice, oldProc);
    // From here on the capture has no IO proc until the new one is made.
    context->platformProcID = nullptr;
    AudioDeviceIOProcID created = nullptr;
    status = AudioDeviceCreateIOProcID(newDevice, &ioProcTrampoline, context, &created);
    if (status == hw::noErr) {
        context->platformProcID = reinterpret_cast<IOProcContext::PlatformProcID>(created);
        // The core converts what the new device delivers from its rate, from its first cycle on.
        const double oldRate = watch_.announcedRate();
        watch_.setInputRate(runningDevice_, format.mSampleRate);
        // The new objects' rates are where their listeners follow from.
        HALProperties properties;
        double nominal = 0;
        hw::AudioStreamBasicDescription tapFormat;
        watch_.rebase(properties.readNominalSampleRate(newDevice, &nominal) == hw::noErr ? nominal : 0,
                      properties.readTapFormat(newTap, &tapFormat) == hw::noErr ? tapFormat.mSampleRate : 0);
        if (format.mSampleRate != oldRate)
            log()->info("Input sample rate changed", LogContext{{"old_sample_rate", formatDouble(oldRate)},
                                                                {"new_sample_rate", formatDouble(format.mSampleRate)},
                                                                {"source", "device"}});
        status = AudioDeviceStart(newDevice, created);
    }
    deviceAlias_[runningDevice_] = newDevice;
    tapAlias_[coreTap] = newTap;
    // The old device goes before its tap, as at the end of a run.
    unwatchTap(oldTap);
    madeTaps_[oldTap].destroyPending = true;
    dropAggregate(oldDevice);
    if (status != hw::noErr) {
        LogContext lost{{"device_id", std::to_string(newDevice)}};
        appendStatus(lost, status);
        watch_.reportLoss(CaptureLoss::rebuildFailed, lost);
        return false;
    }
    log()->debug("Capture set up again", LogContext{{"device_id", std::to_string(newDevice)},
                                                    {"tap_id", std::to_string(newTap)},
                                                    {"sample_rate", formatDouble(format.mSampleRate)}});
    return true;
}

}  // namespace brevlo::coreaudio
