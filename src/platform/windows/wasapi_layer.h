// The WASAPI layer as a run's platform, over whichever system it is given: Windows itself
// (wasapi_platform.cpp's makePlatform) or the tests' model of WASAPI. Main thread.
#pragma once

#include <memory>

#include "platform/audio_hardware.h"
#include "platform/windows/wasapi_system.h"

namespace brevlo::windows {

// Throws WindowsRefusal when the run asks what Windows cannot do (windows_support.h).
hw::Platform makeWasapiPlatform(std::shared_ptr<WasapiSystem> system, const hw::PlatformNeeds& needs);

}  // namespace brevlo::windows
