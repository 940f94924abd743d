#include "platform/coreaudio/tap_description_writer.h"

namespace brevlo::coreaudio {

void applyTapDescription(const hw::CATapDescription& description, TapDescriptionSink& sink) {
    sink.setName(description.name.c_str());
    sink.setProcesses(description.processes.data(), description.processes.size());
    sink.setPrivate(description.isPrivate);
    sink.setMuteBehavior(static_cast<int64_t>(description.muteBehavior));
    sink.setMixdown(description.isMixdown);
    sink.setMono(description.isMono);
    sink.setExclusive(description.isExclusive);
    sink.setDeviceUID(description.deviceUID ? description.deviceUID->c_str() : nullptr);
    sink.setStream(description.stream ? &*description.stream : nullptr);
}

}  // namespace brevlo::coreaudio
