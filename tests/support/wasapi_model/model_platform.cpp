// makePlatform for brevlo-wasapi-model.exe and brevlo-ps-wasapi-model.exe: the WASAPI layer over
// the model of BREVLO_WASAPI_MODEL. Exercised by tests/e2e/wasapi_model/test_wasapi_model.cpp and
// test_wasapi_ps.cpp.
#include <cstdlib>

#include "platform/audio_hardware.h"
#include "platform/windows/wasapi_layer.h"
#include "support/wasapi_model/wasapi_model.h"

namespace brevlo::hw {

Platform makePlatform(const PlatformNeeds& needs) {
    // After main returns, once the platform and with it the model are gone: the ledger then
    // says whether every COM object was released.
    static const bool reporting = std::atexit(wasapi_model::reportObjects) == 0;
    (void)reporting;
    return windows::makeWasapiPlatform(wasapi_model::modelFromEnvironment(), needs);
}

}  // namespace brevlo::hw
