/*
 * Reduces one hardware query to a yes or no, so a failed query and a dead device look alike to the
 * caller; only the debug line tells them apart.
 */
#include "core/device_liveness.h"

#include <cstdint>
#include <string>

#include "log/brevlo_logger.h"
#include "utils/number_text.h"

namespace brevlo {

bool isAudioDeviceValid(hw::AudioHardware& hardware, hw::AudioObjectID deviceID) {
    // Starts at 0 so the log has a defined value even if the query leaves it unwritten.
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
