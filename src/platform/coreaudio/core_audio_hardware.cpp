#include "platform/coreaudio/core_audio_hardware.h"

#include <CoreAudio/CoreAudio.h>
#include <CoreFoundation/CoreFoundation.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string_view>
#include <thread>

#include "platform/coreaudio/capture_permission_probe.h"
#include "platform/coreaudio/cf_property_list.h"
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

// Client data: the hardware's device-lost handler.
OSStatus deviceIsAliveChanged(AudioObjectID device, UInt32, const AudioObjectPropertyAddress*, void* clientData) {
    const auto address = globalAddress(kAudioDevicePropertyDeviceIsAlive);
    UInt32 alive = 0;
    UInt32 size = sizeof(alive);
    const OSStatus status = AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &alive);
    const auto& handler = *static_cast<const std::function<void()>*>(clientData);
    if ((status != hw::noErr || alive == 0) && handler) handler();
    return hw::noErr;
}

class TapDescriptionProperty final : public TapDescriptionAccess {
public:
    // Whether Core Audio hands the description out retained is not documented; it is not
    // released here, since one stray object per run costs less than an over-release.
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
};

}  // namespace

hw::OSStatus CoreAudioHardware::translatePIDToProcessObject(pid_t pid, hw::AudioObjectID* ioProcessObject) {
    const auto address = globalAddress(kAudioHardwarePropertyTranslatePIDToProcessObject);
    UInt32 size = sizeof(*ioProcessObject);
    return AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, sizeof(pid), &pid, &size, ioProcessObject);
}

hw::OSStatus CoreAudioHardware::getDeviceIsAlive(hw::AudioObjectID device, std::uint32_t* ioIsAlive) {
    const auto address = globalAddress(kAudioDevicePropertyDeviceIsAlive);
    UInt32 size = sizeof(*ioIsAlive);
    return AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, ioIsAlive);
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
    return readFormat(device, address, ioFormat);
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
    const auto fill = [](TapDescriptionSink& sink, const void* context) {
        applyTapDescription(*static_cast<const hw::CATapDescription*>(context), sink);
    };
    const OSStatus status = coreaudio::createProcessTap(fill, &description, ioTapID);
    if (status != hw::noErr) return status;
    // Core Audio answers some impossible descriptions with success and no tap.
    if (*ioTapID == kAudioObjectUnknown) return hw::kAudioHardwareBadObjectError;
    taps_.push_back(*ioTapID);
    return hw::noErr;
}

hw::OSStatus CoreAudioHardware::destroyProcessTap(hw::AudioObjectID tap) {
    std::erase(taps_, tap);
    return coreaudio::destroyProcessTap(tap);
}

hw::OSStatus CoreAudioHardware::createAggregateDevice(const hw::AggregateDeviceDescription& description,
                                                      hw::AudioObjectID* ioDeviceID) {
    const auto dictionary = makeCFPropertyList(PropertyValue{aggregateDeviceProperties(description)});
    if (!dictionary) return hw::kAudio_ParamError;
    const OSStatus status =
        AudioHardwareCreateAggregateDevice(static_cast<CFDictionaryRef>(dictionary.get()), ioDeviceID);
    if (status == hw::noErr && *ioDeviceID == kAudioObjectUnknown) return hw::kAudioHardwareBadObjectError;
    if (status == hw::noErr) {
        // Without it, a device that dies mid-run would leave the run waiting for a signal.
        const auto address = globalAddress(kAudioDevicePropertyDeviceIsAlive);
        AudioObjectAddPropertyListener(*ioDeviceID, &address, &deviceIsAliveChanged, &deviceLost_);
    }
    return status;
}

hw::OSStatus CoreAudioHardware::destroyAggregateDevice(hw::AudioObjectID device) {
    const auto address = globalAddress(kAudioDevicePropertyDeviceIsAlive);
    AudioObjectRemovePropertyListener(device, &address, &deviceIsAliveChanged, &deviceLost_);
    return AudioHardwareDestroyAggregateDevice(device);
}

hw::OSStatus CoreAudioHardware::deviceCreateIOProcID(hw::AudioObjectID device, hw::AudioDeviceIOProc proc,
                                                     void* clientData, hw::AudioDeviceIOProcID* outProcID) {
    if (proc == nullptr || outProcID == nullptr) return hw::kAudio_ParamError;
    IOProcContext& context = ioProcs_.add(proc, clientData);
    AudioDeviceIOProcID created = nullptr;
    const OSStatus status = AudioDeviceCreateIOProcID(device, &ioProcTrampoline, &context, &created);
    if (status != hw::noErr) {
        ioProcs_.remove(context);
        return status;
    }
    context.platformProcID = reinterpret_cast<IOProcContext::PlatformProcID>(created);
    *outProcID = IOProcRegistry::handleOf(context);

    TapDescriptionProperty access;
    for (const auto tap : taps_) probeCapturePermission(tap, access);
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
    return AudioDeviceStop(device, platformProcID(context));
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

}  // namespace brevlo::coreaudio
