#include <memory>

#include "platform/audio_hardware.h"
#include "platform/pipewire/pipewire_audio_hardware.h"
#include "platform/posix/self_pipe_run_loop.h"

namespace brevlo::hw {

// Connects to nothing yet: the first call that needs the server does.
Platform makePlatform() {
    return Platform{std::make_unique<pw::PipeWireAudioHardware>(), std::make_unique<SelfPipeRunLoop>()};
}

}  // namespace brevlo::hw
