// Placeholder until the PipeWire layer lands.
#include <stdexcept>

#include "platform/audio_hardware.h"

namespace brevlo::hw {

Platform makePlatform() { throw std::runtime_error("the PipeWire platform layer is not built yet"); }

}  // namespace brevlo::hw
