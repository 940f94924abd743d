#include <memory>

#include "platform/audio_hardware.h"
#include "platform/coreaudio/core_audio_hardware.h"
#include "platform/coreaudio/core_audio_processes.h"
#include "platform/coreaudio/main_run_loop.h"

namespace brevlo::hw {

Platform makePlatform(const PlatformNeeds& /*needs*/) {
    auto hardware = std::make_unique<coreaudio::CoreAudioHardware>();
    auto runLoop = std::make_unique<coreaudio::MainRunLoop>();
    // A dead device ends the main thread's wait through the run loop's wake pipe, which is safe
    // from any thread; the run sequence then finds out why.
    hardware->setDeviceLostHandler([wait = runLoop.get()] { wait->stop(); });
    return {.runLoop = std::move(runLoop),
            .hardware = std::move(hardware),
            .processes = std::make_unique<coreaudio::CoreAudioProcesses>()};
}

}  // namespace brevlo::hw
