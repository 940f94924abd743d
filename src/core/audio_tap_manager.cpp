/*
 * Creates a process tap and an aggregate device, then joins them by writing the tap's UID into the
 * device's tap list. The join comes last because it needs both IDs. Each ID is stored as soon as
 * its creation succeeds, so when a later step throws, the destructor still knows what to destroy.
 * A failed creation or join is logged and thrown with its platform status.
 */
#include "core/audio_tap_manager.h"

#include <cmath>
#include <string>

#include "core/brevlo_error.h"
#include "core/pid_translation.h"
#include "log/brevlo_logger.h"
#include "utils/device_names.h"
#include "utils/number_text.h"
#include "utils/random_uuid.h"

namespace brevlo {

namespace {


// Works back from the platform value, so the log shows what was really put in the description.
// Anything other than CATapMuted reads as unmuted.
std::string_view muteText(hw::CATapMuteBehavior behavior) {
    return rawValue(behavior == hw::CATapMuteBehavior::CATapMuted ? TapMuteBehavior::muted : TapMuteBehavior::unmuted);
}

// Whole hertz for the log; a rate that has no whole-number form is written as it is.
std::string wholeHertzText(double rate) {
    // Casting NaN, an infinity or a value beyond the 64-bit range to an integer is undefined, so
    // the limits sit just inside 2^63, about 9.22e18. The cast drops the fraction: 44100.7 is
    // logged as 44100.
    if (std::isfinite(rate) && rate > -9.2e18 && rate < 9.2e18) return std::to_string(static_cast<std::int64_t>(rate));
    return formatDouble(rate);
}

}  // namespace

AudioTapManager::AudioTapManager(hw::AudioHardware& hardware) : hardware_(hardware) {}

AudioTapManager::~AudioTapManager() {
    log()->debug("Cleaning up audio tap manager");
    // An empty ID means that step never succeeded. If creating the aggregate device threw, only
    // the tap is destroyed here.
    if (tapID_) {
        hardware_.destroyProcessTap(*tapID_);
        tapID_.reset();
    }
    if (deviceID_) {
        hardware_.destroyAggregateDevice(*deviceID_);
        deviceID_.reset();
    }
}

// Meant for one call per manager: a second would replace the stored IDs, and the destructor
// destroys only the ones stored last.
void AudioTapManager::setupAudioTap(const TapConfiguration& configuration) {
    log()->debug("Setting up audio tap manager");
    tapID_ = createSystemAudioTap(configuration);
    deviceID_ = createAggregateDevice();
    if (!tapID_) throw BrevloError::setupFailed();
    addTapToAggregateDevice(*tapID_, *deviceID_);
    log()->debug("Audio tap manager setup complete");
}

hw::AudioObjectID AudioTapManager::createSystemAudioTap(const TapConfiguration& configuration) {
    log()->debug("Creating tap description");
    hw::CATapDescription description;
    description.name = std::string(kTapName);
    // Translated before the tap is created, so an exception from here leaves no new tap behind.
    description.processes = translatePIDsToProcessObjects(hardware_, configuration.processes());
    description.isPrivate = true;
    description.muteBehavior = coreAudioValue(configuration.muteBehavior());
    description.isMixdown = true;
    description.isMono = configuration.isMono();
    description.isExclusive = configuration.isExclusive();
    description.deviceUID = std::nullopt;
    description.stream = 0;

    log()->debug("Tap description configured", LogContext{{"name", description.name},
                                                          {"processes", formatList(configuration.processes())},
                                                          {"mute", std::string(muteText(description.muteBehavior))},
                                                          {"mono", formatBool(description.isMono)},
                                                          {"exclusive", formatBool(description.isExclusive)}});

    log()->debug("Creating tap");
    hw::AudioObjectID tapID = hw::kAudioObjectUnknown;
    const hw::OSStatus status = hardware_.createProcessTap(description, &tapID);
    log()->debug("AudioHardwareCreateProcessTap completed", LogContext{{"status", std::to_string(status)}});
    if (status != hw::noErr) {
        log()->error("Failed to create audio tap", LogContext{{"status", std::to_string(status)}});
        throw BrevloError::tapCreationFailed(status);
    }

    hw::AudioStreamBasicDescription format{};
    // Read for the log alone, so a failure is ignored. Throwing here would lose the new tap,
    // because tapID_ is assigned only once this function has returned.
    if (hardware_.getTapFormat(tapID, &format) == hw::noErr) {
        log()->debug("Tap format retrieved", LogContext{{"channels", std::to_string(format.mChannelsPerFrame)},
                                                        {"sample_rate", wholeHertzText(format.mSampleRate)}});
    }
    return tapID;
}

hw::AudioObjectID AudioTapManager::createAggregateDevice() {
    hw::AggregateDeviceDescription description;
    description.name = std::string(kAggregateDeviceName);
    // A fresh UID for each device keeps it from clashing with one made by another manager or
    // process.
    description.uid = randomUUID();
    // The device starts with no subdevices; its input comes from the tap that
    // addTapToAggregateDevice puts in its list afterwards.
    description.subdevices = {};
    description.master = 0;
    description.isPrivate = true;
    description.isStacked = false;

    hw::AudioObjectID deviceID = hw::kAudioObjectUnknown;
    const hw::OSStatus status = hardware_.createAggregateDevice(description, &deviceID);
    if (status != hw::noErr) {
        log()->error("Failed to create aggregate device", LogContext{{"status", std::to_string(status)}});
        throw BrevloError::aggregateDeviceCreationFailed(status);
    }
    return deviceID;
}

void AudioTapManager::addTapToAggregateDevice(hw::AudioObjectID tapID, hw::AudioObjectID deviceID) {
    std::string tapUID;
    hw::OSStatus status = hardware_.getTapUID(tapID, &tapUID);
    // An empty UID in the list would join no tap, or whichever tap a platform takes it for.
    if (status == hw::noErr && tapUID.empty()) status = hw::kAudioHardwareUnspecifiedError;
    if (status != hw::noErr) {
        log()->debug("Failed to read tap UID", LogContext{{"tap_id", std::to_string(tapID)},
                                                          {"status", std::to_string(status)}});
    } else {
        status = hardware_.setAggregateDeviceTapList(deviceID, {tapUID});
    }
    // The status now holds the failure of either step: the UID read, with an empty UID counted as
    // kAudioHardwareUnspecifiedError, or the write of the list, which a failed read skips. One log
    // entry and one throw serve both.
    if (status != hw::noErr) {
        log()->error("Failed to add tap to aggregate device", LogContext{{"status", std::to_string(status)}});
        throw BrevloError::tapAssignmentFailed(status);
    }
}

}  // namespace brevlo
