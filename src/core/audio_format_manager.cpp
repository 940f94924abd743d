/*
 * Polls a device until it is alive, reads its input stream format with a few retries, and turns a
 * format into a log line or stream metadata. The outcome of the wait does not gate the read: a
 * device that never came alive is still asked for its format, and the outcome shows up only in the
 * final error log. No state is kept between calls, and the pauses go through the hardware object's
 * sleepFor.
 */
#include "core/audio_format_manager.h"

#include <string>

#include "core/brevlo_error.h"
#include "core/device_liveness.h"
#include "log/brevlo_logger.h"
#include "utils/number_text.h"

namespace brevlo::AudioFormatManager {

namespace {

// Twenty checks have nineteen pauses between them, so a device that never comes alive costs about
// 1.9 s of sleeping.
constexpr int kMaxLivenessChecks = 20;
constexpr double kLivenessPause = 0.1;
// Goes into the log text only; the check count and the pause bound the wait, so keep the three in
// step.
constexpr double kLivenessTimeout = 2.0;
constexpr int kMaxFormatReads = 3;
constexpr double kFormatReadPause = 0.02;

// Returns whether the device came alive within the checks.
bool waitUntilAlive(hw::AudioHardware& hardware, hw::AudioObjectID deviceID) {
    const std::string device = std::to_string(deviceID);
    log()->debug("Waiting for audio device to become ready", LogContext{{"device_id", device}});
    for (int check = 1; check <= kMaxLivenessChecks; ++check) {
        // Pausing before each check but the first means a ready device costs no delay and the last
        // failed check is not followed by a pointless sleep.
        if (check > 1) {
            log()->info("------- not ready; retrying...");
            hardware.sleepFor(kLivenessPause);
        }
        if (isAudioDeviceValid(hardware, deviceID)) {
            log()->debug("Audio device is ready", LogContext{{"device_id", device}, {"polls", std::to_string(check)}});
            return true;
        }
    }
    log()->info("Device did not become ready within timeout, proceeding anyway",
                LogContext{{"device_id", device}, {"timeout_seconds", formatDouble(kLivenessTimeout)}});
    return false;
}

}  // namespace

hw::AudioStreamBasicDescription getDeviceFormat(hw::AudioHardware& hardware, hw::AudioObjectID deviceID) {
    const bool deviceWasReady = waitUntilAlive(hardware, deviceID);
    const std::string device = std::to_string(deviceID);

    for (int attempt = 1; attempt <= kMaxFormatReads; ++attempt) {
        if (attempt > 1) hardware.sleepFor(kFormatReadPause);
        // Zeroed anew for each attempt, so nothing a failed read left behind carries over.
        hw::AudioStreamBasicDescription format{};
        const hw::OSStatus status = hardware.getDeviceInputStreamFormat(deviceID, &format);
        if (status == hw::noErr) {
            log()->debug("Successfully retrieved device format", LogContext{{"attempt", std::to_string(attempt)}});
            return format;
        }
        log()->info("------- Failed to get stream format after device ready check, retrying...",
                    LogContext{{"attempt", std::to_string(attempt)},
                               {"max_retries", std::to_string(kMaxFormatReads)},
                               {"status", std::to_string(status)},
                               {"device_id", device}});
    }
    log()->error("Failed to get device format after device readiness check and retries",
                 LogContext{{"device_id", device}, {"device_was_ready", formatBool(deviceWasReady)}});
    // Reached after three failed reads with two pauses, about 0.04 s of sleeping. The error
    // carries the device ID; the status codes are only in the retry logs.
    throw BrevloError::deviceFormatUnavailable(deviceID);
}

void logFormatInfo(const hw::AudioStreamBasicDescription& format) {
    log()->debug("Using device's native format",
                 LogContext{{"channels", std::to_string(format.mChannelsPerFrame)},
                            {"sample_rate", formatDouble(format.mSampleRate)},
                            {"bits_per_channel", std::to_string(format.mBitsPerChannel)},
                            {"format_id", std::to_string(format.mFormatID)},
                            {"format_flags", formatHex32(format.mFormatFlags)},
                            {"bytes_per_frame", std::to_string(format.mBytesPerFrame)}});
}

AudioStreamMetadata createMetadata(const hw::AudioStreamBasicDescription& format) {
    // One flag test decides both the float field and the encoding name, so the two cannot
    // disagree.
    const bool isFloat = (format.mFormatFlags & hw::kAudioFormatFlagIsFloat) != 0;
    return AudioStreamMetadata(format.mSampleRate, format.mChannelsPerFrame, format.mBitsPerChannel, isFloat, "audio",
                               std::nullopt, std::nullopt, isFloat ? "pcm_f32le" : "pcm_s16le");
}

}  // namespace brevlo::AudioFormatManager
