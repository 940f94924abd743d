// The PIDs a user names, as the platform's process objects: what a tap description lists. Main
// thread.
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

}  // namespace brevlo
