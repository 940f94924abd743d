/*
 * Binds the platform-neutral factory to the WASAPI layer running on Windows itself.
 */
#include "platform/audio_hardware.h"
#include "platform/windows/wasapi_layer.h"

namespace brevlo::hw {

Platform makePlatform(const PlatformNeeds& needs) {
    return windows::makeWasapiPlatform(windows::realWasapiSystem(), needs);
}

}  // namespace brevlo::hw
