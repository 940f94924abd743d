/*
 * Asks the hardware about one PID at a time and sorts the answers into two lists, the objects
 * found and the PIDs that failed. One failure discards the objects, so a caller gets a complete
 * list or an exception.
 */
#include "core/pid_translation.h"

#include <string>

#include "core/brevlo_error.h"
#include "log/brevlo_logger.h"

namespace brevlo {

std::vector<hw::AudioObjectID> translatePIDsToProcessObjects(hw::AudioHardware& hardware,
                                                             std::span<const std::int32_t> pids) {
    std::vector<hw::AudioObjectID> objects;
    if (pids.empty()) return objects;

    std::vector<std::int32_t> failed;
    for (const std::int32_t pid : pids) {
        hw::AudioObjectID object = hw::kAudioObjectUnknown;
        const hw::OSStatus status = hardware.translatePIDToProcessObject(pid, &object);
        // A noErr status with the object still unknown counts as a failure too, so the failure
        // line below can show a status of 0.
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
    if (!failed.empty()) throw BrevloError::pidTranslationFailed(std::move(failed));
    return objects;
}

}  // namespace brevlo
