/*
 * Answers two separate questions through the hardware layer: which process objects belong to some
 * PIDs, and whether a device is alive. The two share no state and need no order of calls. They
 * report failure differently: translation throws, while the liveness check folds it into false.
 */
#include "core/process_helpers.h"

#include <string>

#include "core/brevlo_error.h"
#include "log/brevlo_logger.h"
#include "utils/number_text.h"

namespace brevlo {

std::vector<hw::AudioObjectID> translatePIDsToProcessObjects(hw::AudioHardware& hardware,
                                                             std::span<const std::int32_t> pids) {
    std::vector<hw::AudioObjectID> objects;
    // An empty result comes only from empty input: with at least one PID, the function returns one
    // object per entry, duplicates included, or throws.
    if (pids.empty()) return objects;

    std::vector<std::int32_t> failed;
    for (const std::int32_t pid : pids) {
        hw::AudioObjectID object = hw::kAudioObjectUnknown;
        const hw::OSStatus status = hardware.translatePIDToProcessObject(pid, &object);
        if (status == hw::noErr && object != hw::kAudioObjectUnknown) {
            objects.push_back(object);
            log()->debug("Translated PID to process object",
                         LogContext{{"pid", std::to_string(pid)}, {"process_object", std::to_string(object)}});
        } else {
            failed.push_back(pid);
            log()->debug("Failed to translate PID to process object",
                         LogContext{{"pid", std::to_string(pid)}, {"status", std::to_string(status)}});
        }
    }
    // For PIDs 10, 20, 30 where only 20 fails, objects holds two entries with no sign of the gap,
    // so it is dropped and the exception carries 20.
    if (!failed.empty()) throw BrevloError::pidTranslationFailed(std::move(failed));
    return objects;
}

bool isAudioDeviceValid(hw::AudioHardware& hardware, hw::AudioObjectID deviceID) {
    std::uint32_t isAlive = 0;
    const hw::OSStatus status = hardware.getDeviceIsAlive(deviceID, &isAlive);
    const bool valid = status == hw::noErr && isAlive == 1;
    log()->debug("Checked device validity", LogContext{{"device_id", std::to_string(deviceID)},
                                                       {"status", std::to_string(status)},
                                                       {"is_alive", std::to_string(isAlive)},
                                                       {"valid", formatBool(valid)}});
    return valid;
}

}  // namespace brevlo
