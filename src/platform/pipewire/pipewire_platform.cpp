#include <memory>

#include "platform/audio_hardware.h"
#include "platform/pipewire/pipewire_audio_hardware.h"
#include "platform/pipewire/pipewire_audio_processes.h"
#include "platform/pipewire/routing_guardian.h"
#include "platform/posix/self_pipe_run_loop.h"

namespace brevlo::hw {

// Connects to nothing yet: the first call that needs the server does.
Platform makePlatform(const PlatformNeeds& needs) {
    // Only a run that mutes has streams to give back should it be killed. Forked first, while
    // this is the only thread: a fork later would copy a process whose other threads hold locks.
    auto hardware = std::make_unique<pw::PipeWireAudioHardware>(needs.mutesProcesses ? pw::RoutingGuardian::start()
                                                                                     : nullptr);
    auto runLoop = std::make_unique<posix::SelfPipeRunLoop>();
    // A dead device ends the main thread's wait, which then finds out why.
    hardware->setDeviceLostHandler([wait = runLoop.get()] { wait->stop(); });
    return Platform{.runLoop = std::move(runLoop),
                    .hardware = std::move(hardware),
                    .processes = std::make_unique<pw::PipeWireAudioProcesses>()};
}

}  // namespace brevlo::hw
