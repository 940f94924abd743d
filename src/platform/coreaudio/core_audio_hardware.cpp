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
#include "platform/coreaudio/capture_permission_probe.h"
#include "platform/coreaudio/cf_property_list.h"
#include "platform/coreaudio/core_audio_codes.h"
#include "platform/coreaudio/process_tap.h"
#include "platform/coreaudio/property_list.h"
#include "platform/coreaudio/tap_description_writer.h"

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

OSStatus ioProcTrampoline(AudioObjectID device, const AudioTimeStamp*, const AudioBufferList* input,
                          const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*, void* clientData) noexcept {
    return static_cast<IOProcContext*>(clientData)->deliver(device, input);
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
            HALProperties properties;
            // Held while the taps are read, so that a tap leaves the list before it is destroyed.
            const std::lock_guard lock(self.tapsMutex_);
            self.watch_.onChanges(object, changedProperties(addresses, count), self.taps_, properties);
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

}  // namespace

CoreAudioHardware::CoreAudioHardware()
    : gate_(keepForever(std::make_unique<ListenerGate>(this))) {}

CoreAudioHardware::~CoreAudioHardware() {
    if (watchingSystem_) {
        removeListener(kAudioObjectSystemObject, watched::kServiceRestarted);
        removeListener(kAudioObjectSystemObject, watched::kTapList);
    }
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
}

bool CoreAudioHardware::addListener(hw::AudioObjectID object, std::uint32_t selector) {
    const auto address = globalAddress(selector);
    const OSStatus status = AudioObjectAddPropertyListener(object, &address, &Listeners::changed, gate_);
    if (status == hw::noErr) return true;
    watch_.listenerRefused(object, selector, status);
    return false;
}

void CoreAudioHardware::removeListener(hw::AudioObjectID object, std::uint32_t selector) {
    const auto address = globalAddress(selector);
    const OSStatus status = AudioObjectRemovePropertyListener(object, &address, &Listeners::changed, gate_);
    // Nothing to undo: the listener was never added, or its object is gone with it.
    if (status != hw::noErr) log()->debug("Failed to remove a property listener", listenerContext(object, selector, status));
}

hw::OSStatus CoreAudioHardware::translatePIDToProcessObject(pid_t pid, hw::AudioObjectID* ioProcessObject) {
    const auto address = globalAddress(kAudioHardwarePropertyTranslatePIDToProcessObject);
    UInt32 size = sizeof(*ioProcessObject);
    return AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, sizeof(pid), &pid, &size, ioProcessObject);
}

hw::OSStatus CoreAudioHardware::getDeviceIsAlive(hw::AudioObjectID device, std::uint32_t* ioIsAlive) {
    const auto address = globalAddress(kAudioDevicePropertyDeviceIsAlive);
    UInt32 size = sizeof(*ioIsAlive);
    const OSStatus status = AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, ioIsAlive);
    // A device may still read as alive after the service restarted under it or its tap died.
    if (status == hw::noErr && watch_.isLost()) *ioIsAlive = 0;
    return status;
}

hw::OSStatus CoreAudioHardware::getTapFormat(hw::AudioObjectID tap, hw::AudioStreamBasicDescription* ioFormat) {
    return readFormat(tap, globalAddress(kAudioTapPropertyFormat), ioFormat);
}

hw::OSStatus CoreAudioHardware::getTapUID(hw::AudioObjectID tap, std::string* ioUID) {
    const auto address = globalAddress(kAudioTapPropertyUID);
    CFStringRef uid = nullptr;
    UInt32 size = sizeof(uid);
    const OSStatus status = AudioObjectGetPropertyData(tap, &address, 0, nullptr, &size, &uid);
    const CFRef<CFStringRef> owned(uid);
    if (status == hw::noErr && uid != nullptr) *ioUID = utf8FromCFString(uid);
    return status;
}

hw::OSStatus CoreAudioHardware::getDeviceInputStreamFormat(hw::AudioObjectID device,
                                                           hw::AudioStreamBasicDescription* ioFormat) {
    const AudioObjectPropertyAddress address{kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput,
                                             kAudioObjectPropertyElementMain};
    const OSStatus status = readFormat(device, address, ioFormat);
    // The stream announces the rate read here; the listeners follow it from now on.
    if (status == hw::noErr) watch_.setInputRate(device, ioFormat->mSampleRate);
    return status;
}

hw::OSStatus CoreAudioHardware::setAggregateDeviceTapList(hw::AudioObjectID device,
                                                          const std::vector<std::string>& tapUIDs) {
    const auto list = makeCFPropertyList(PropertyValue{tapListProperty(tapUIDs)});
    if (!list) return hw::kAudio_ParamError;
    const auto address = globalAddress(kAudioAggregateDevicePropertyTapList);
    const auto array = static_cast<CFArrayRef>(list.get());
    return AudioObjectSetPropertyData(device, &address, 0, nullptr, sizeof(array), &array);
}

hw::OSStatus CoreAudioHardware::createProcessTap(const hw::CATapDescription& description, hw::AudioObjectID* ioTapID) {
    watchSystem();
    const auto fill = [](TapDescriptionSink& sink, const void* context) {
        applyTapDescription(*static_cast<const hw::CATapDescription*>(context), sink);
    };
    const OSStatus status = coreaudio::createProcessTap(fill, &description, ioTapID);
    if (status != hw::noErr) return status;
    // Core Audio answers some impossible descriptions with success and no tap.
    if (*ioTapID == kAudioObjectUnknown) return hw::kAudioHardwareBadObjectError;
    {
        const std::lock_guard lock(tapsMutex_);
        taps_.push_back(*ioTapID);
    }
    if (addListener(*ioTapID, watched::kTapFormat)) {
        // The tap's first rate, if it answers yet; a rate changes only from there on.
        hw::AudioStreamBasicDescription format;
        if (HALProperties().readTapFormat(*ioTapID, &format) == hw::noErr)
            watch_.followRate(RateSource::tap, format.mSampleRate);
    }
    return hw::noErr;
}

hw::OSStatus CoreAudioHardware::destroyProcessTap(hw::AudioObjectID tap) {
    {
        const std::lock_guard lock(tapsMutex_);
        std::erase(taps_, tap);
    }
    removeListener(tap, watched::kTapFormat);
    return coreaudio::destroyProcessTap(tap);
}

hw::OSStatus CoreAudioHardware::createAggregateDevice(const hw::AggregateDeviceDescription& description,
                                                      hw::AudioObjectID* ioDeviceID) {
    const auto dictionary = makeCFPropertyList(PropertyValue{aggregateDeviceProperties(description)});
    if (!dictionary) return hw::kAudio_ParamError;
    const OSStatus status =
        AudioHardwareCreateAggregateDevice(static_cast<CFDictionaryRef>(dictionary.get()), ioDeviceID);
    if (status != hw::noErr) return status;
    if (*ioDeviceID == kAudioObjectUnknown) return hw::kAudioHardwareBadObjectError;
    // Without them, a device that dies mid-run would leave the run waiting for a signal, and a
    // change of its rate would go unnoticed.
    if (addListener(*ioDeviceID, watched::kDeviceIsAlive) && addListener(*ioDeviceID, watched::kNominalSampleRate)) {
        double rate = 0;
        if (HALProperties().readNominalSampleRate(*ioDeviceID, &rate) == hw::noErr)
            watch_.followRate(RateSource::device, rate);
    }
    return hw::noErr;
}

hw::OSStatus CoreAudioHardware::destroyAggregateDevice(hw::AudioObjectID device) {
    removeListener(device, watched::kDeviceIsAlive);
    removeListener(device, watched::kNominalSampleRate);
    return AudioHardwareDestroyAggregateDevice(device);
}

hw::OSStatus CoreAudioHardware::deviceCreateIOProcID(hw::AudioObjectID device, hw::AudioDeviceIOProc proc,
                                                     void* clientData, hw::AudioDeviceIOProcID* outProcID) {
    if (proc == nullptr || outProcID == nullptr) return hw::kAudio_ParamError;
    std::vector<hw::AudioObjectID> taps;
    {
        const std::lock_guard lock(tapsMutex_);
        taps = taps_;
    }
    if (!taps.empty() && !permissionAsked_) {
        permissionAsked_ = true;
        log()->info("Starting the capture; macOS may now ask for the System Audio Recording permission and hold "
                    "the start until the dialog is answered");
    }
    IOProcContext& context = ioProcs_.add(proc, clientData, &watch_);
    AudioDeviceIOProcID created = nullptr;
    const OSStatus status = AudioDeviceCreateIOProcID(device, &ioProcTrampoline, &context, &created);
    if (status != hw::noErr) {
        ioProcs_.remove(context);
        return status;
    }
    context.platformProcID = reinterpret_cast<IOProcContext::PlatformProcID>(created);
    *outProcID = IOProcRegistry::handleOf(context);

    TapDescriptionProperty access;
    for (const auto tap : taps) {
        if (probeCapturePermission(tap, access) != PermissionProbe::refused) continue;
        // Zeros are no capture: the run ends here, with the error line the probe wrote.
        if (AudioDeviceDestroyIOProcID(device, created) == hw::noErr) {
            ioProcs_.remove(context);
        } else {
            ioProcs_.abandon(context);
        }
        *outProcID = nullptr;
        return hw::kAudioDevicePermissionsError;
    }
    return hw::noErr;
}

hw::OSStatus CoreAudioHardware::deviceStart(hw::AudioObjectID device, hw::AudioDeviceIOProcID procID) {
    const IOProcContext* context = ioProcs_.find(procID);
    if (procID != nullptr && context == nullptr) return hw::kAudioHardwareBadObjectError;
    return AudioDeviceStart(device, platformProcID(context));
}

hw::OSStatus CoreAudioHardware::deviceStop(hw::AudioObjectID device, hw::AudioDeviceIOProcID procID) {
    const IOProcContext* context = ioProcs_.find(procID);
    if (procID != nullptr && context == nullptr) return hw::kAudioHardwareBadObjectError;
    const OSStatus status = AudioDeviceStop(device, platformProcID(context));
    // Said here, since the IO thread that measured it may not log.
    if (const double delivered = watch_.deliveredRate(); delivered > 0 && !deliveredRateLogged_) {
        deliveredRateLogged_ = true;
        log()->info("Input frames arrived at another rate than the device announced; they were converted",
                    LogContext{{"delivered_sample_rate", std::to_string(static_cast<long long>(delivered))}});
    }
    return status;
}

hw::OSStatus CoreAudioHardware::deviceDestroyIOProcID(hw::AudioObjectID device, hw::AudioDeviceIOProcID procID) {
    IOProcContext* context = ioProcs_.find(procID);
    if (context == nullptr) return hw::kAudioHardwareBadObjectError;
    const OSStatus status = AudioDeviceDestroyIOProcID(device, platformProcID(context));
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

}  // namespace brevlo::coreaudio
