// Core Audio's numeric codes as the rest of the layer reads them. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "log/message.h"
#include "platform/audio_hardware.h"

namespace brevlo::coreaudio {

// The four characters of a code such as kAudioDevicePermissionsError ("!hog"), when all four are
// printable; plain numbers such as -50 have none.
std::optional<std::string> fourCharCodeText(std::uint32_t code);

// Adds "status" in decimal and, when it has four printable characters, "status_code".
void appendStatus(LogContext& context, hw::OSStatus status);

// CFRunLoopRunInMode's result. A value outside the documented four counts as a timed-out slice,
// so the caller simply waits again.
hw::RunLoopResult runLoopResultFromCode(std::int32_t code);

}  // namespace brevlo::coreaudio
