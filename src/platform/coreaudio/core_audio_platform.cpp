#include <memory>

#include "platform/audio_hardware.h"
#include "platform/coreaudio/core_audio_hardware.h"
#include "platform/coreaudio/main_run_loop.h"

namespace brevlo::hw {

Platform makePlatform() {
    return {std::make_unique<coreaudio::CoreAudioHardware>(), std::make_unique<coreaudio::MainRunLoop>()};
}

}  // namespace brevlo::hw
