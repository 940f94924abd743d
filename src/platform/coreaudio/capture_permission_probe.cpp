/*
 * Tests whether the process may record system audio by reading a tap's description and writing the
 * same object back. The status of the step that fails decides both the result and the log line, so
 * a refusal counts the same whether the read or the write meets it.
 */
#include "platform/coreaudio/capture_permission_probe.h"

#include <string>

#include "log/brevlo_logger.h"
#include "platform/coreaudio/core_audio_codes.h"

namespace brevlo::coreaudio {

namespace {

// Only kAudioDevicePermissionsError earns the error line with its suggestion; any other status
// stays at info because the capture goes on.
void reportRefusal(hw::AudioObjectID tap, const char* step, hw::OSStatus status) {
    LogContext context{{"tap_id", std::to_string(tap)}, {"step", step}};
    appendStatus(context, status);
    if (status != hw::kAudioDevicePermissionsError) {
        log()->info("Could not check the System Audio Recording permission", context);
        return;
    }
    context.emplace_back("suggestion",
                         "Allow the terminal that runs Brevlo in System Settings > Privacy & Security > "
                         "Screen & System Audio Recording, then restart the terminal");
    log()->error("System Audio Recording permission is missing; the capture cannot start", context);
}

}  // namespace

PermissionProbe probeCapturePermission(hw::AudioObjectID tap, TapDescriptionAccess& access) {
    const void* description = nullptr;
    hw::OSStatus status = access.readDescription(tap, &description);
    // A read that succeeds without an object is turned into a failure, so null never reaches
    // writeDescription and the probe ends as unchecked.
    if (status == hw::noErr && description == nullptr) status = hw::kAudioHardwareUnspecifiedError;
    if (status != hw::noErr) {
        if (description != nullptr) access.releaseDescription(description);
        reportRefusal(tap, "read", status);
        return status == hw::kAudioDevicePermissionsError ? PermissionProbe::refused : PermissionProbe::unchecked;
    }
    status = access.writeDescription(tap, description);
    // Released before the status is looked at, so a failed write does not leak the description.
    access.releaseDescription(description);
    if (status != hw::noErr) {
        reportRefusal(tap, "write", status);
        return status == hw::kAudioDevicePermissionsError ? PermissionProbe::refused : PermissionProbe::unchecked;
    }
    log()->debug("System Audio Recording permission confirmed", LogContext{{"tap_id", std::to_string(tap)}});
    return PermissionProbe::granted;
}

}  // namespace brevlo::coreaudio
