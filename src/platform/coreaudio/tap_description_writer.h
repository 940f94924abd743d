// The tap description the core asks for, handed field by field to a sink, so that the order and
// the values Core Audio receives are tested without it. Main thread.
#pragma once

#include "platform/audio_hardware.h"
#include "platform/coreaudio/tap_description_sink.h"

namespace brevlo::coreaudio {

// Sets every field of the description on the sink, in the order the tap manager chose them:
// name, processes, private, mute behaviour, mixdown, mono, exclusive, device UID, stream.
void applyTapDescription(const hw::CATapDescription& description, TapDescriptionSink& sink);

}  // namespace brevlo::coreaudio
