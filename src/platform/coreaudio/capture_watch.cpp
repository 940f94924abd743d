/*
 * Turns property notifications and measured rates into two shared answers: whether the capture is
 * lost, and which rate its input runs at. onChanges reads again what a notification names and
 * passes the outcome to reportLoss, followRate or checkTaps. Until setInputRate publishes a stream
 * rate, followRate only records readings, which serve as baselines for later changes.
 * noteDeliveredRate can lay a measured rate over the announced one, and inputRate picks between
 * them. The loss flag and the rates are atomics; the tap ages sit behind agesMutex_.
 */
#include "platform/coreaudio/capture_watch.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "log/brevlo_logger.h"
#include "platform/coreaudio/core_audio_codes.h"
#include "platform/delivered_rate_meter.h"
#include "utils/number_text.h"

namespace brevlo::coreaudio {

namespace {

const char* lossMessage(CaptureLoss cause) {
    switch (cause) {
        case CaptureLoss::serviceRestarted: return "Audio service restarted; the capture cannot continue";
        case CaptureLoss::listenerRefused: return "Failed to watch an audio property; the capture cannot continue";
        case CaptureLoss::deviceDied: return "Aggregate device died";
        case CaptureLoss::tapDied: return "Process tap is no longer available";
        case CaptureLoss::rebuildFailed: return "The capture could not be set up again; it cannot continue";
    }
    return "Capture lost";
}

LogContext objectContext(const char* key, hw::AudioObjectID object, hw::OSStatus status) {
    LogContext context{{key, std::to_string(object)}};
    appendStatus(context, status);
    return context;
}

}  // namespace

bool tapIsGone(bool listed, hw::OSStatus formatStatus) noexcept { return !listed && formatStatus != hw::noErr; }

// With the stream at 48000, a source going from 48000 to 44100 gives 44100. A source whose
// previous reading was 0 (its first) or 44100 gives none, whatever it reports now.
std::optional<double> rateToFollow(double current, double previous, double reported) noexcept {
    if (!std::isfinite(reported) || reported <= 0) return std::nullopt;
    if (current <= 0 || previous != current || reported == current) return std::nullopt;
    return reported;
}

void CaptureWatch::reportLoss(CaptureLoss cause, const LogContext& context) {
    // The exchange lets exactly one caller see false, so the handler runs once even when two
    // threads find a loss together.
    if (lost_.exchange(true)) {
        log()->debug(lossMessage(cause), context);
        return;
    }
    if (cause == CaptureLoss::deviceDied) {
        log()->debug(lossMessage(cause), context);
    } else {
        log()->error(lossMessage(cause), context);
    }
    if (lostHandler_) lostHandler_();
}

void CaptureWatch::onChanges(hw::AudioObjectID object, const ChangedProperties& changed,
                             std::span<const hw::AudioObjectID> taps, WatchedProperties& properties) {
    if (changed.serviceRestarted) reportLoss(CaptureLoss::serviceRestarted, {});
    // The notification says only that the property changed, so the value is read. A failed read
    // counts as dead, just like a value of 0.
    if (changed.deviceIsAlive) {
        std::uint32_t alive = 0;
        const hw::OSStatus status = properties.readDeviceIsAlive(object, &alive);
        if (status != hw::noErr || alive == 0) {
            LogContext context = objectContext("device_id", object, status);
            context.emplace_back("is_alive", std::to_string(alive));
            reportLoss(CaptureLoss::deviceDied, context);
        }
    }
    if (changed.nominalSampleRate) {
        double rate = 0;
        const hw::OSStatus status = properties.readNominalSampleRate(object, &rate);
        if (status == hw::noErr) {
            followRate(RateSource::device, rate);
        } else {
            // A device that is going away says so through its liveness.
            log()->debug("Failed to read the device's sample rate", objectContext("device_id", object, status));
        }
    }
    if (changed.tapList || changed.tapFormat) checkTaps(taps, properties);
}

void CaptureWatch::checkTaps(std::span<const hw::AudioObjectID> taps, WatchedProperties& properties) {
    if (taps.empty()) return;
    std::vector<hw::AudioObjectID> listed;
    const hw::OSStatus listStatus = properties.readTapList(&listed);
    for (const auto tap : taps) {
        hw::AudioStreamBasicDescription format;
        const hw::OSStatus status = properties.readTapFormat(tap, &format);
        if (status == hw::noErr) {
            {
                const std::lock_guard lock(agesMutex_);
                // From here on the tap has no grace period: if it later falls silent while
                // unlisted, it is gone, even within its first kYoungTapSeconds.
                if (auto it = ages_.find(tap); it != ages_.end()) it->second.answered = true;
            }
            followRate(RateSource::tap, format.mSampleRate);
            continue;
        }
        // An unreadable list proves nothing either way.
        const bool isListed = listStatus != hw::noErr || std::find(listed.begin(), listed.end(), tap) != listed.end();
        // The loss needs three things at once: a failed format read, absence from a list that
        // could be read, and a tap that is not young. Otherwise the failure is only logged and the
        // next tap is checked.
        if (tapIsGone(isListed, status) && !isYoung(tap, std::chrono::steady_clock::now())) {
            reportLoss(CaptureLoss::tapDied, objectContext("tap_id", tap, status));
            return;
        }
        log()->debug("Failed to read the tap's format", objectContext("tap_id", tap, status));
    }
}

LogContext listenerContext(hw::AudioObjectID object, std::uint32_t property, hw::OSStatus status) {
    LogContext context{{"object_id", std::to_string(object)},
                       {"property", fourCharCodeText(property).value_or(std::to_string(property))}};
    appendStatus(context, status);
    return context;
}

void CaptureWatch::listenerRefused(hw::AudioObjectID object, std::uint32_t property, hw::OSStatus status) {
    reportLoss(CaptureLoss::listenerRefused, listenerContext(object, property, status));
}

void CaptureWatch::noteTapCreated(hw::AudioObjectID tap, std::chrono::steady_clock::time_point at) {
    const std::lock_guard lock(agesMutex_);
    // Overwrites an existing entry, so an ID used again starts young and unanswered.
    ages_[tap] = TapAge{at, false};
}

void CaptureWatch::forgetTap(hw::AudioObjectID tap) {
    const std::lock_guard lock(agesMutex_);
    ages_.erase(tap);
}

// A tap with no entry is not young, so one never noted, or already forgotten, gets no grace.
bool CaptureWatch::isYoung(hw::AudioObjectID tap, std::chrono::steady_clock::time_point now) {
    const std::lock_guard lock(agesMutex_);
    const auto it = ages_.find(tap);
    if (it == ages_.end() || it->second.answered) return false;
    return std::chrono::duration<double>(now - it->second.created).count() < kYoungTapSeconds;
}

void CaptureWatch::setInputRate(hw::AudioObjectID device, double rate) noexcept {
    rateDevice_.store(device);
    // Cleared explicitly because deliveredFor_ would still match if the new rate equals the old
    // one, and a measurement from before would live on.
    delivered_.store(0);
    rate_.store(rate);
}

bool CaptureWatch::followRate(RateSource source, double reported) {
    if (!std::isfinite(reported) || reported <= 0) return false;
    std::atomic<double>& last = source == RateSource::device ? deviceRate_ : tapRate_;
    // The reading is stored even when it is not followed, since the next call compares against it.
    const double previous = last.exchange(reported);
    double current = rate_.load();
    // A failed exchange reloads current, so the rule is checked again against the newest rate.
    // When device and tap both move from 48000 to 44100, the second finds current at 44100 but its
    // previous at 48000, and stops: one change, one log line.
    for (;;) {
        if (!rateToFollow(current, previous, reported)) return false;
        if (rate_.compare_exchange_weak(current, reported)) break;
    }
    log()->info("Input sample rate changed",
                LogContext{{"old_sample_rate", formatDouble(current)},
                           {"new_sample_rate", formatDouble(reported)},
                           {"source", source == RateSource::device ? "device" : "tap"}});
    return true;
}

// Gives 0 for a device other than the one setInputRate named. A measured rate counts only while
// the announced rate it was stored for still stands, so a change made by followRate retires it
// without touching delivered_.
double CaptureWatch::inputRate(hw::AudioObjectID device) const noexcept {
    if (device == hw::kAudioObjectUnknown || device != rateDevice_.load()) return 0;
    const double announced = rate_.load();
    const double delivered = delivered_.load();
    return delivered > 0 && deliveredFor_.load() == announced ? delivered : announced;
}

void CaptureWatch::noteDeliveredRate(hw::AudioObjectID device, double measured) noexcept {
    if (device == hw::kAudioObjectUnknown || device != rateDevice_.load()) return;
    const double announced = rate_.load();
    if (!(announced > 0) || !std::isfinite(measured) || !(measured > 0)) return;
    const double current = inputRate(device);
    // Compared with the rate in use, so a steady mismatch is counted once. At 48000 the margin is
    // 960: 47500 changes nothing, 44100 replaces the rate, and further readings near the
    // replacement return here.
    if (std::abs(measured - current) <= 0.02 * current) return;
    // Frames arrive at the announced rate again, so the replacement is dropped; this counts as a
    // change too.
    if (std::abs(measured - announced) <= 0.02 * announced) {
        delivered_.store(0);
    } else {
        deliveredFor_.store(announced);
        delivered_.store(hw::nearestCommonRate(measured));
    }
    deliveredChanges_.fetch_add(1);
}

}  // namespace brevlo::coreaudio
