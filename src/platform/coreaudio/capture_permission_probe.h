// macOS hands out silence, not an error, to a process that may not record system audio: the
// tap, the aggregate device and the IO proc are all created and the IO proc runs on zeros. Reading
// a tap's description and writing it back is refused in that state, which is the one sign of the
// missing permission that a program can see (Chromium's catap_audio_input_stream.mm probes the
// same way). The probe runs on the main thread, right after the
// first IO proc is created.
#pragma once

#include "platform/audio_hardware.h"

namespace brevlo::coreaudio {

// kAudioTapPropertyDescription of a tap, as an opaque object. The object read belongs to the
// caller, who hands it back to releaseDescription once done with it.
class TapDescriptionAccess {
public:
    virtual hw::OSStatus readDescription(hw::AudioObjectID tap, const void** outDescription) = 0;
    virtual hw::OSStatus writeDescription(hw::AudioObjectID tap, const void* description) = 0;
    virtual void releaseDescription(const void* description) = 0;

protected:
    ~TapDescriptionAccess() = default;
};

// What the probe found.
enum class PermissionProbe {
    granted,    // the write-back succeeded
    refused,    // kAudioDevicePermissionsError: the capture would only ever get zeros
    unchecked,  // any other failure: nothing is known
};

// Reads the tap's description, writes it back unchanged and releases it. Refused with
// kAudioDevicePermissionsError, it logs one error line that names the permission and where to
// grant it, and the caller ends the capture: zeros are no capture. Any other failure says in one
// info line that the permission could not be checked, with the status, since only that status
// has been seen for a missing grant, and the capture goes on.
PermissionProbe probeCapturePermission(hw::AudioObjectID tap, TapDescriptionAccess& access);

}  // namespace brevlo::coreaudio
