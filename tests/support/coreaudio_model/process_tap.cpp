// The model build's stand-in for process_tap.mm: the same C interface, filling the model's tap
// description through the layer's sink instead of a CATapDescription.
#include "platform/coreaudio/process_tap.h"

#include <string>

#include "support/coreaudio_model/model.h"

namespace brevlo::coreaudio {

namespace {

// Writes straight into the TapSpec passed by reference and owns nothing, so that spec must outlive
// the sink. A field whose setter is not called keeps the default from TapSpec.
class ModelTapDescriptionSink final : public TapDescriptionSink {
public:
    explicit ModelTapDescriptionSink(coreaudio_model::TapSpec& spec) : spec_(spec) {}

    // A null name becomes an empty string, because a std::string cannot be assigned from a null
    // pointer.
    void setName(const char* utf8) override { spec_.name = utf8 != nullptr ? utf8 : ""; }
    void setProcesses(const uint32_t* processObjects, size_t count) override {
        // Copies the ids, so the caller's array only has to last for this call.
        spec_.processes.assign(processObjects, processObjects + count);
    }
    void setPrivate(bool isPrivate) override { spec_.isPrivate = isPrivate; }
    // CATapDescription.h: CATapUnmuted = 0, CATapMuted = 1, CATapMutedWhenTapped = 2.
    void setMuteBehavior(int64_t behavior) override {
        if (behavior < 0 || behavior > 2) coreaudio_model::breach("CATapMuteBehavior out of range");
        spec_.muteBehavior = behavior;
    }
    void setMixdown(bool isMixdown) override { spec_.isMixdown = isMixdown; }
    void setMono(bool isMono) override { spec_.isMono = isMono; }
    void setExclusive(bool isExclusive) override { spec_.isExclusive = isExclusive; }
    // Only the presence of a UID is kept; the text itself is dropped.
    void setDeviceUID(const char* utf8OrNull) override { spec_.hasDeviceUID = utf8OrNull != nullptr; }
    void setStream(const int64_t* streamOrNull) override {
        // Null means no stream was chosen. The stream number is then left as it was, so it has
        // meaning only while hasStream is true.
        spec_.hasStream = streamOrNull != nullptr;
        if (streamOrNull != nullptr) spec_.stream = *streamOrNull;
    }

private:
    coreaudio_model::TapSpec& spec_;
};

}  // namespace

// The spec and sink live on this stack frame, so fill must finish its setter calls before it
// returns and must not keep the sink. The context is handed on to fill untouched.
int32_t createProcessTap(TapDescriptionFiller fill, const void* context, uint32_t* ioTapID) {
    coreaudio_model::TapSpec spec;
    ModelTapDescriptionSink sink(spec);
    fill(sink, context);
    return coreaudio_model::createProcessTap(spec, ioTapID);
}

int32_t destroyProcessTap(uint32_t tap) { return coreaudio_model::destroyProcessTap(tap); }

}  // namespace brevlo::coreaudio
