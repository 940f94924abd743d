// Process taps are the one part of Core Audio that is declared only to Objective-C, so their
// creation lives in process_tap.mm. This interface uses C types only, like the sink it fills.
// Main thread.
#pragma once

#include <stdint.h>

#include "platform/coreaudio/tap_description_sink.h"

namespace brevlo::coreaudio {

using TapDescriptionFiller = void (*)(TapDescriptionSink& sink, const void* context);

// AudioHardwareCreateProcessTap with a CATapDescription made by init and then set by `fill`.
int32_t createProcessTap(TapDescriptionFiller fill, const void* context, uint32_t* ioTapID);

// AudioHardwareDestroyProcessTap.
int32_t destroyProcessTap(uint32_t tap);

}  // namespace brevlo::coreaudio
