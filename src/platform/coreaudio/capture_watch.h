// What the layer's property listeners decide, kept free of Core Audio calls so that it can be
// tested anywhere. The listeners run on the HAL's notification thread; the main thread sets the
// watch up and reads it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "log/message.h"
#include "platform/audio_hardware.h"

namespace brevlo::coreaudio {

// The selectors the listeners sign up for, with Core Audio's values (core_audio_hardware.cpp
// checks them against the SDK's).
namespace watched {
constexpr std::uint32_t kServiceRestarted = hw::fourCharCode("srst");  // system object
constexpr std::uint32_t kTapList = hw::fourCharCode("tps#");           // system object
constexpr std::uint32_t kDeviceIsAlive = hw::fourCharCode("livn");     // aggregate device
constexpr std::uint32_t kNominalSampleRate = hw::fourCharCode("nsrt");  // aggregate device
constexpr std::uint32_t kTapFormat = hw::fourCharCode("tfmt");          // tap
constexpr std::uint32_t kDefaultOutputDevice = hw::fourCharCode("dOut");  // system object
constexpr std::uint32_t kProcessObjectList = hw::fourCharCode("prs#");    // system object
constexpr std::uint32_t kStreams = hw::fourCharCode("stm#");              // aggregate device
}  // namespace watched

// The watched properties that one listener call names. A call may also name properties that
// the listener never signed up for; those are left out.
struct ChangedProperties {
    bool serviceRestarted = false;
    bool tapList = false;
    bool deviceIsAlive = false;
    bool nominalSampleRate = false;
    bool tapFormat = false;
    bool defaultOutputDevice = false;
    bool processObjectList = false;
    bool streams = false;
};

template <typename Address>
ChangedProperties changedProperties(const Address* addresses, std::uint32_t count) noexcept {
    ChangedProperties changed;
    for (std::uint32_t i = 0; addresses != nullptr && i < count; ++i) {
        switch (addresses[i].mSelector) {
            case watched::kServiceRestarted: changed.serviceRestarted = true; break;
            case watched::kTapList: changed.tapList = true; break;
            case watched::kDeviceIsAlive: changed.deviceIsAlive = true; break;
            case watched::kNominalSampleRate: changed.nominalSampleRate = true; break;
            case watched::kTapFormat: changed.tapFormat = true; break;
            case watched::kDefaultOutputDevice: changed.defaultOutputDevice = true; break;
            case watched::kProcessObjectList: changed.processObjectList = true; break;
            case watched::kStreams: changed.streams = true; break;
            default: break;
        }
    }
    return changed;
}

// The property reads the listeners make, so that what they decide can be tested without Core
// Audio. Statuses as Core Audio returns them.
class WatchedProperties {
public:
    virtual hw::OSStatus readDeviceIsAlive(hw::AudioObjectID device, std::uint32_t* ioIsAlive) = 0;
    virtual hw::OSStatus readNominalSampleRate(hw::AudioObjectID device, double* ioRate) = 0;
    virtual hw::OSStatus readTapFormat(hw::AudioObjectID tap, hw::AudioStreamBasicDescription* ioFormat) = 0;
    // The system's tap list: the taps this process can see.
    virtual hw::OSStatus readTapList(std::vector<hw::AudioObjectID>* ioTaps) = 0;

protected:
    ~WatchedProperties() = default;
};

// {object_id, property: its four characters, status, status_code} for a log line about a
// listener.
LogContext listenerContext(hw::AudioObjectID object, std::uint32_t property, hw::OSStatus status);

// Why the capture cannot go on.
enum class CaptureLoss {
    serviceRestarted,  // every tap, device and listener of the process is gone
    listenerRefused,   // a change that ends the capture could go unnoticed
    deviceDied,        // the aggregate device reports it is no longer alive
    tapDied,           // the process tap no longer answers
    rebuildFailed,     // the capture was moved to a new tap and device, which would not start
};

// Whether a tap whose format read failed with `formatStatus` is gone. A tap still in the
// system's tap list is not (right after its creation a tap may not answer yet), nor is one that
// answered.
bool tapIsGone(bool listed, hw::OSStatus formatStatus) noexcept;

// Where a rate was read: the aggregate device's nominal rate or the tap's format.
enum class RateSource { device, tap };

// The rate the input now runs at, when a source reads `reported` after it last read `previous`
// and the stream runs at `current` (0: not known). Only a source that carried the stream's rate
// and moves away from it is followed: a first reading is its baseline, and a source that
// already differed from the stream (a device that converts what its tap delivers) does not
// say what the stream carries. None for a value that is no rate at all (not finite, not
// positive), or while the stream's rate is not known yet (it is read after the set-up, which
// already includes every earlier change).
std::optional<double> rateToFollow(double current, double previous, double reported) noexcept;

// The state the listeners share with the main thread: whether the capture is lost (and the one
// handler that says so), and the rates each source last read and the stream runs at. Every field
// is atomic, since listeners write them on the HAL's notification thread while the main thread and
// the IO thread read them.
class CaptureWatch {
public:
    // Runs once, on the first loss, on the thread that finds it; it must only wake the main
    // thread. Set before any listener is registered.
    void setLostHandler(std::function<void()> handler) { lostHandler_ = std::move(handler); }

    // The first loss logs one error line (the device's own death only a debug line: the run
    // sequence reports it) and runs the handler; later ones only a debug line.
    void reportLoss(CaptureLoss cause, const LogContext& context);
    bool isLost() const noexcept { return lost_.load(); }

    // What one listener call on `object` does, `taps` being the live taps made here: a restart
    // of the service ends the capture, and so does a device that reads as dead, or a tap that
    // is gone; a device or tap that reads a new rate is followed.
    void onChanges(hw::AudioObjectID object, const ChangedProperties& changed, std::span<const hw::AudioObjectID> taps,
                   WatchedProperties& properties);
    // A tap may have changed its rate, or be gone. Right after its creation a tap may not answer
    // yet, and a private tap need not be listed, so only a tap that is both unlisted and silent
    // is taken for gone, and a young tap that has never answered its format is not ('tps#'
    // may be notified before a new tap's 'tfmt' answers; yazinsai/OpenOats PR #664 saw
    // '!obj' from a new tap's format for up to 3 s).
    void checkTaps(std::span<const hw::AudioObjectID> taps, WatchedProperties& properties);
    // A tap made at `at`: young until it answers its format or kYoungTapSeconds pass. Any thread.
    static constexpr double kYoungTapSeconds = 10.0;
    void noteTapCreated(hw::AudioObjectID tap, std::chrono::steady_clock::time_point at);
    void forgetTap(hw::AudioObjectID tap);
    bool isYoung(hw::AudioObjectID tap, std::chrono::steady_clock::time_point now);
    // A listener on `property` of `object` could not be registered: the capture ends, since
    // the change it would report could go unnoticed.
    void listenerRefused(hw::AudioObjectID object, std::uint32_t property, hw::OSStatus status);

    // The rates a new device and tap read first (0: none), where their changes count from: the
    // capture moved to them. Any thread.
    void rebase(double deviceRate, double tapRate) noexcept {
        if (deviceRate > 0) deviceRate_.store(deviceRate);
        if (tapRate > 0) tapRate_.store(tapRate);
    }
    // The rate the core read from the device's input format; the stream announces it.
    void setInputRate(hw::AudioObjectID device, double rate) noexcept;
    // `source` reads `reported`, at its creation (the baseline) or from a listener. A change
    // of the stream's rate is published and logged once as info with the old and new rate;
    // true when it was one.
    bool followRate(RateSource source, double reported);
    // IO thread: the rate at which `device`'s frames were measured to arrive against the host
    // clock, as often as it is measured. macOS 14's taps do not follow a rate mismatch (Chromium,
    // media/audio/mac/catap_audio_input_stream.mm: "On macOS 14, CATap does not handle sample
    // rate mismatches"): the frames may come at the output device's rate while the tap and the
    // aggregate announce another, and that rate may change with nothing notified. A measurement
    // more than 2 % away from the rate the input runs at now replaces it in inputRate(), rounded
    // to the nearest common rate (back to the announced rate when it is that), until the stream's
    // rate changes; the core converts from it, and the stream keeps its announced rate. Each
    // replacement counts one deliveredChanges().
    void noteDeliveredRate(hw::AudioObjectID device, double measured) noexcept;
    // How many times noteDeliveredRate replaced the input's rate. Any thread.
    std::uint64_t deliveredChanges() const noexcept { return deliveredChanges_.load(); }
    // The rate the stream runs at, as the device and its tap announce it. Any thread.
    double announcedRate() const noexcept { return rate_.load(); }
    // The rate noteDeliveredRate put in place of the announced one; 0 when none. Any thread.
    double deliveredRate() const noexcept {
        return deliveredFor_.load() == rate_.load() ? delivered_.load() : 0;
    }
    // What hw::AudioHardware::currentInputSampleRate answers.
    double inputRate(hw::AudioObjectID device) const noexcept;

private:
    std::function<void()> lostHandler_;
    std::atomic<bool> lost_{false};
    std::atomic<hw::AudioObjectID> rateDevice_{hw::kAudioObjectUnknown};
    std::atomic<double> rate_{0};
    std::atomic<double> deviceRate_{0};  // the last usable reading of each source
    std::atomic<double> tapRate_{0};
    std::atomic<double> delivered_{0};     // the measured rate, while it stands for...
    std::atomic<double> deliveredFor_{0};  // ...this announced rate
    std::atomic<std::uint64_t> deliveredChanges_{0};
    struct TapAge {
        std::chrono::steady_clock::time_point created;
        bool answered = false;
    };
    std::mutex agesMutex_;
    std::map<hw::AudioObjectID, TapAge> ages_;
};

// The IO thread reads the rates above on every cycle: they must never take a lock there.
static_assert(std::atomic<double>::is_always_lock_free, "the IO thread reads std::atomic<double> rates");

}  // namespace brevlo::coreaudio
