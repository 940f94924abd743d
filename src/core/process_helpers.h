#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/audio_hardware.h"

namespace brevlo {

// Process IDs to process objects, in input order. Every PID is tried; throws
// BrevloError::pidTranslationFailed listing each one that failed.
std::vector<hw::AudioObjectID> translatePIDsToProcessObjects(hw::AudioHardware& hardware,
                                                             std::span<const std::int32_t> pids);

// True when the device's liveness reads 1 with status 0. Never throws.
bool isAudioDeviceValid(hw::AudioHardware& hardware, hw::AudioObjectID deviceID);

}  // namespace brevlo
