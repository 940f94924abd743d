// Whether a device still reads as alive: the wait for a new device and the check of why the run's
// wait ended both ask this. Main thread.
#pragma once

#include "platform/audio_hardware.h"

namespace brevlo {

// True when the device's liveness reads 1 with status 0. Never throws.
bool isAudioDeviceValid(hw::AudioHardware& hardware, hw::AudioObjectID deviceID);

}  // namespace brevlo
