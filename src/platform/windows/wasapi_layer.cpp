#include "platform/windows/wasapi_layer.h"

#include "platform/windows/event_run_loop.h"
#include "platform/windows/wasapi_hardware.h"
#include "platform/windows/wasapi_processes.h"
#include "platform/windows/windows_support.h"

namespace brevlo::windows {

hw::Platform makeWasapiPlatform(std::shared_ptr<WasapiSystem> system, const hw::PlatformNeeds& needs) {
    checkWindowsSupport(*system, needs);
    auto runLoop = std::make_unique<EventRunLoop>();
    auto hardware = std::make_unique<WasapiHardware>(system);
    // A client that stops delivering ends the main thread's wait (an event, safe from the
    // capture thread); the run sequence then reads the device's liveness to learn why.
    hardware->setDeviceLostHandler([wait = runLoop.get()] { wait->stop(); });
    return {.runLoop = std::move(runLoop),
            .hardware = std::move(hardware),
            .processes = std::make_unique<WasapiProcesses>(std::move(system))};
}

}  // namespace brevlo::windows
