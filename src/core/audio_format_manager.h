// Waits for a new device to come alive, reads its input stream format, and describes formats.
// Free functions over the platform interface, on the main thread during set-up.
#pragma once

#include "log/message.h"
#include "platform/audio_hardware.h"

namespace brevlo::AudioFormatManager {

// Throws BrevloError::deviceFormatUnavailable.
hw::AudioStreamBasicDescription getDeviceFormat(hw::AudioHardware& hardware, hw::AudioObjectID deviceID);
void logFormatInfo(const hw::AudioStreamBasicDescription& format);
AudioStreamMetadata createMetadata(const hw::AudioStreamBasicDescription& format);

}  // namespace brevlo::AudioFormatManager
