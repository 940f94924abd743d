// makePlatform for brevlo-sim: the simulated audio layer, scripted by BREVLO_SIM, with the
// system's own run loop (the self-pipe one on POSIX, the event one on Windows). BREVLO_SIM_REPORT
// names a file that receives the live object counts and the calls when the platform goes away or
// the process exits.
#include <cstdlib>
#include <memory>

#include "support/simulated_audio_hardware.h"
#include "support/system_run_loop.h"

namespace brevlo::hw {

Platform makePlatform(const PlatformNeeds& /*needs*/) {
    const char* scenario = std::getenv("BREVLO_SIM");
    auto hardware = std::make_unique<test::SimulatedAudioHardware>(
        test::SimulatedScenario::parse(scenario != nullptr ? scenario : "pace=realtime"));
    if (const char* report = std::getenv("BREVLO_SIM_REPORT"); report != nullptr && *report != '\0')
        hardware->reportTo(report);
    std::unique_ptr<RunLoop> runLoop = test::makeSystemRunLoop();
    hardware->setDeviceLostHandler([wait = runLoop.get()] { wait->stop(); });
    return {.runLoop = std::move(runLoop), .hardware = std::move(hardware), .processes = nullptr};
}

}  // namespace brevlo::hw
