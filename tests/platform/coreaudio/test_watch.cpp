// What the macOS layer's property listeners decide: which changes end the capture, and which
// rate changes the stream follows.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/coreaudio/capture_watch.h"
#include "support/capturing_logger.h"

namespace brevlo::coreaudio {
namespace {

// The device and the tap have different numbers, so a read or a log field that uses the wrong
// object shows up.
constexpr hw::AudioObjectID kDevice = 101;
constexpr hw::AudioObjectID kTap = 100;
constexpr const char* kRestarted = "Audio service restarted; the capture cannot continue";
constexpr const char* kRefused = "Failed to watch an audio property; the capture cannot continue";
constexpr const char* kTapGone = "Process tap is no longer available";
constexpr const char* kRateChanged = "Input sample rate changed";

// Core Audio's AudioObjectPropertyAddress, as the listener receives it.
struct Address {
    // changedProperties is a template over the address type, which is why this local struct can be
    // passed to it without Core Audio's headers.
    std::uint32_t mSelector;
    std::uint32_t mScope;
    std::uint32_t mElement;
};

constexpr std::uint32_t kGlobal = hw::fourCharCode("glob");

// Plays the hardware side: each read adds a short tag to the list of reads and returns its
// scripted status. A value is written to the caller's variable only when that status is noErr.
class ScriptedProperties final : public WatchedProperties {
public:
    hw::OSStatus readDeviceIsAlive(hw::AudioObjectID device, std::uint32_t* ioIsAlive) override {
        reads.push_back("livn(" + std::to_string(device) + ")");
        // On an error the caller's variable keeps what it held before, so the code under test has
        // to go by the status.
        if (aliveStatus == hw::noErr) *ioIsAlive = alive;
        return aliveStatus;
    }
    hw::OSStatus readNominalSampleRate(hw::AudioObjectID device, double* ioRate) override {
        reads.push_back("nsrt(" + std::to_string(device) + ")");
        if (deviceRateStatus == hw::noErr) *ioRate = deviceRate;
        return deviceRateStatus;
    }
    hw::OSStatus readTapFormat(hw::AudioObjectID tap, hw::AudioStreamBasicDescription* ioFormat) override {
        reads.push_back("tfmt(" + std::to_string(tap) + ")");
        // Only the sample rate is filled in; the other fields of the format stay as the caller set
        // them.
        if (tapFormatStatus == hw::noErr) ioFormat->mSampleRate = tapRate;
        return tapFormatStatus;
    }
    hw::OSStatus readTapList(std::vector<hw::AudioObjectID>* ioTaps) override {
        reads.push_back("tps#");
        if (tapListStatus == hw::noErr) *ioTaps = tapList;
        return tapListStatus;
    }

    // The defaults describe a healthy capture: device alive, both rates 48000, tap listed, reads
    // succeeding. A test overrides just the part it is about.
    std::uint32_t alive = 1;
    hw::OSStatus aliveStatus = hw::noErr;
    double deviceRate = 48000;
    hw::OSStatus deviceRateStatus = hw::noErr;
    double tapRate = 48000;
    hw::OSStatus tapFormatStatus = hw::noErr;
    std::vector<hw::AudioObjectID> tapList{kTap};
    hw::OSStatus tapListStatus = hw::noErr;
    std::vector<std::string> reads;
};

std::vector<test::LogEntry> linesOf(const test::CapturingLogger& logger, const std::string& message) {
    std::vector<test::LogEntry> lines;
    for (const auto& entry : logger.entries())
        if (entry.message == message) lines.push_back(entry);
    return lines;
}

// Counts errors whatever their text, so an unexpected error line fails a test even if it does not
// look for that message.
std::size_t errorLines(const test::CapturingLogger& logger) {
    std::size_t errors = 0;
    for (const auto& entry : logger.entries())
        if (entry.type == MessageType::error) ++errors;
    return errors;
}

// Goes through changedProperties instead of setting flags by hand, so the notifications in these
// tests also depend on the mapping from selector to flag.
ChangedProperties only(std::uint32_t selector) {
    const Address address{selector, kGlobal, 0};
    return changedProperties(&address, 1);
}

// One capture under watch, with its log, its scripted properties and a count of wake-ups. The
// logger is declared first, so it exists before the watch is built and outlives it.
struct Rig {
    Rig() {
        // The handler keeps a pointer to this Rig, so a Rig must not be copied or moved once it is
        // built.
        watch.setLostHandler([this] { ++wakeUps; });
    }
    void notify(hw::AudioObjectID object, std::uint32_t selector) {
        const std::vector<hw::AudioObjectID> taps{kTap};
        // kTap is passed as the capture's tap in every notification, whichever object the change
        // is reported for.
        watch.onChanges(object, only(selector), taps, properties);
    }

    test::ScopedLogger logger;
    ScriptedProperties properties;
    CaptureWatch watch;
    int wakeUps = 0;
};

TEST(CoreAudioWatch, ListenerCallsCountOnlyTheWatchedPropertiesTheyName) {
    const Address addresses[] = {{hw::fourCharCode("dOut"), kGlobal, 0},
                                 {watched::kNominalSampleRate, kGlobal, 0},
                                 {watched::kServiceRestarted, kGlobal, 0}};
    const ChangedProperties changed = changedProperties(addresses, 3);
    EXPECT_TRUE(changed.serviceRestarted);
    EXPECT_TRUE(changed.nominalSampleRate);
    EXPECT_FALSE(changed.deviceIsAlive || changed.tapList || changed.tapFormat);

    // The same array with a count of 1 exposes only the unrelated first address, so the two
    // watched ones behind it must not be seen.
    const ChangedProperties none = changedProperties(addresses, 1);
    EXPECT_FALSE(none.serviceRestarted || none.nominalSampleRate || none.deviceIsAlive || none.tapList ||
                 none.tapFormat);
    // A null pointer yields no changes even with a count of 3. The template argument is spelled
    // out because it cannot be deduced from nullptr.
    const ChangedProperties nothing = changedProperties<Address>(nullptr, 3);
    EXPECT_FALSE(nothing.serviceRestarted);
}

TEST(CoreAudioWatch, AServiceRestartEndsTheCaptureAndWakesTheWaitOnce) {
    Rig rig;
    rig.notify(hw::kAudioObjectSystemObject, watched::kServiceRestarted);
    EXPECT_TRUE(rig.watch.isLost());
    EXPECT_EQ(rig.wakeUps, 1);
    const auto line = rig.logger->find(kRestarted);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->type, MessageType::error);
    EXPECT_TRUE(rig.properties.reads.empty()) << "a restart needs no property read";

    // Whatever follows is known already: no second wake-up, no second error.
    rig.notify(hw::kAudioObjectSystemObject, watched::kServiceRestarted);
    // Without the earlier restart a dead device would itself end the capture, as a later test
    // shows, so this proves that a second cause does not wake the waiting side again.
    rig.properties.alive = 0;
    rig.notify(kDevice, watched::kDeviceIsAlive);
    EXPECT_EQ(rig.wakeUps, 1);
    const auto lines = linesOf(*rig.logger, kRestarted);
    // Both restarts are logged, but the second only at debug level, which leaves a single error
    // for the run.
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[1].type, MessageType::debug);
    EXPECT_EQ(errorLines(*rig.logger), 1U);
}

TEST(CoreAudioWatch, AListenerThatCannotBeRegisteredEndsTheCapture) {
    Rig rig;
    rig.watch.listenerRefused(hw::kAudioObjectSystemObject, watched::kServiceRestarted,
                              hw::kAudioHardwareIllegalOperationError);
    EXPECT_TRUE(rig.watch.isLost());
    EXPECT_EQ(rig.wakeUps, 1);
    const auto line = rig.logger->find(kRefused);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->type, MessageType::error);
    // The property and the status appear as four-character text; the status also keeps its number,
    // since 'nope' is 0x6E6F7065, which is 1852797029.
    EXPECT_EQ(line->context, (LogContext{{"object_id", "1"},
                                         {"property", "srst"},
                                         {"status", "1852797029"},
                                         {"status_code", "nope"}}));
}

// The tap counts as gone only when its format cannot be read and a readable tap list does not name
// it. Thus an empty list alone ends nothing while the format answers, and a failed format read
// ends nothing while the tap is listed or the list itself fails. For the device, a failed read
// counts the same as a reported death. No creation time is noted here, so the allowance for young
// taps plays no part.
TEST(CoreAudioWatch, OnlyADeadDeviceOrAGoneTapEndsTheCapture) {
    const struct {
        const char* label;
        std::uint32_t selector;
        std::uint32_t alive;
        hw::OSStatus aliveStatus;
        hw::OSStatus tapFormatStatus;
        std::vector<hw::AudioObjectID> tapList;
        hw::OSStatus tapListStatus;
        bool lost;
        // May be null although the capture is lost: both device rows expect the loss without an
        // error line from the watch.
        const char* errorLine;  // null: none
    } cases[] = {
        {"device alive", watched::kDeviceIsAlive, 1, hw::noErr, hw::noErr, {kTap}, hw::noErr, false, nullptr},
        // The run sequence reports the device itself.
        {"device dead", watched::kDeviceIsAlive, 0, hw::noErr, hw::noErr, {kTap}, hw::noErr, true, nullptr},
        {"device unreadable", watched::kDeviceIsAlive, 1, hw::kAudioHardwareBadDeviceError, hw::noErr, {kTap},
         hw::noErr, true, nullptr},
        {"tap answers", watched::kTapList, 1, hw::noErr, hw::noErr, {}, hw::noErr, false, nullptr},
        {"tap gone", watched::kTapList, 1, hw::noErr, hw::kAudioHardwareBadObjectError, {}, hw::noErr, true,
         kTapGone},
        {"tap gone, seen through its format", watched::kTapFormat, 1, hw::noErr, hw::kAudioHardwareBadObjectError,
         {7}, hw::noErr, true, kTapGone},
        // Right after its creation a tap may not answer yet.
        {"tap listed but silent", watched::kTapList, 1, hw::noErr, hw::kAudioHardwareBadObjectError, {kTap},
         hw::noErr, false, nullptr},
        {"tap list unreadable", watched::kTapList, 1, hw::noErr, hw::kAudioHardwareBadObjectError, {},
         hw::kAudioHardwareUnspecifiedError, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new Rig for each row, because a loss is remembered and would swallow the wake-up
        // expected in the next row.
        Rig rig;
        rig.properties.alive = c.alive;
        rig.properties.aliveStatus = c.aliveStatus;
        rig.properties.tapFormatStatus = c.tapFormatStatus;
        rig.properties.tapList = c.tapList;
        rig.properties.tapListStatus = c.tapListStatus;
        // Device changes are announced on the device, and the tap rows on the system object, even
        // the one that names the tap's format.
        rig.notify(c.selector == watched::kDeviceIsAlive ? kDevice : hw::kAudioObjectSystemObject, c.selector);
        EXPECT_EQ(rig.watch.isLost(), c.lost);
        EXPECT_EQ(rig.wakeUps, c.lost ? 1 : 0);
        EXPECT_EQ(errorLines(*rig.logger), c.errorLine == nullptr ? 0U : 1U);
        if (c.errorLine != nullptr) {
            const auto line = rig.logger->find(c.errorLine);
            ASSERT_TRUE(line);
            EXPECT_EQ(line->value("tap_id"), std::to_string(kTap));
            EXPECT_EQ(line->value("status_code"), "!obj");
        }
    }
}

// A tap that is neither listed (private) nor answers its format yet is young, not gone, until
// it has answered once or kYoungTapSeconds have passed: 'tps#' may come before a new tap's 'tfmt'
// answers.
TEST(CoreAudioWatch, AYoungTapThatDoesNotAnswerYetIsNotGone) {
    // Taken once, with the ages subtracted from it. The tap is slightly older by the time the
    // watch looks, so the old row adds a full second to the limit to stay clear of the boundary.
    const auto now = std::chrono::steady_clock::now();
    const struct {
        const char* label;
        double age;     // seconds since its creation; negative: not made here
        bool answered;  // it answered its format once since
        bool lost;
    } cases[] = {
        {"young, never answered", 0.2, false, false},
        {"young, answered before", 0.2, true, true},
        {"old, never answered", CaptureWatch::kYoungTapSeconds + 1, false, true},
        {"not known as made here", -1, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Rig rig;
        // Unlisted in every row, so that only the age and an earlier answer decide.
        rig.properties.tapList = {};
        // A negative age skips the call. The watch then has no creation time for the tap, and a
        // failed read counts as gone at once.
        if (c.age >= 0)
            rig.watch.noteTapCreated(kTap, now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                     std::chrono::duration<double>(c.age)));
        // Has to run while the format read still succeeds: this answer ends the tap's allowance
        // for being young. After the next line the same notification would be a failure instead.
        if (c.answered) rig.notify(hw::kAudioObjectSystemObject, watched::kTapList);
        rig.properties.tapFormatStatus = hw::kAudioHardwareBadObjectError;
        rig.notify(hw::kAudioObjectSystemObject, watched::kTapList);
        EXPECT_EQ(rig.watch.isLost(), c.lost);
    }
}

// A reported rate is followed only if it is finite and above zero, differs from the stream's rate,
// and comes from a source whose previous reading equalled the stream's rate. With stream and
// source both at 48000, a report of 44100 is followed; with the source previously at 44100, a
// report of 24000 is not. Equality alone is not enough: when both are 0, neither rate is known and
// nothing is followed.
TEST(CoreAudioWatch, RateDecisionFollowsOnlyASourceThatCarriedTheStreamsRate) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* label;
        double current;
        // The last reading from this same source; 0 means there has been none yet.
        double previous;
        double reported;
        std::optional<double> follow;
    } cases[] = {
        {"source moves to a new rate", 48000, 48000, 44100, 44100},
        {"source moves back to the stream's rate from elsewhere", 48000, 44100, 48000, std::nullopt},
        {"source moves, stream already there", 44100, 48000, 44100, std::nullopt},
        {"source that differed from the stream moves on", 48000, 44100, 24000, std::nullopt},
        {"first reading is only a baseline", 48000, 0, 44100, std::nullopt},
        {"source unchanged although it differs from the stream", 48000, 44100, 44100, std::nullopt},
        {"stream rate not known yet", 0, 48000, 44100, std::nullopt},
        {"neither rate known yet", 0, 0, 44100, std::nullopt},
        {"zero", 48000, 48000, 0, std::nullopt},
        {"negative", 48000, 48000, -44100, std::nullopt},
        {"nan", 48000, 48000, nan, std::nullopt},
        {"infinite", 48000, 48000, inf, std::nullopt},
    };
    // The label is streamed into the message because the loop has no trace that would name the
    // failing row.
    for (const auto& c : cases) EXPECT_EQ(rateToFollow(c.current, c.previous, c.reported), c.follow) << c.label;
}

TEST(CoreAudioWatch, ARateChangeMidRunIsPublishedAndLoggedOnce) {
    Rig rig;
    // The baselines come before the stream's rate is set. Without them the first notification from
    // each source would merely become its baseline, and the change below would go unnoticed.
    rig.watch.followRate(RateSource::device, 48000);  // baselines, as at creation
    rig.watch.followRate(RateSource::tap, 48000);
    rig.watch.setInputRate(kDevice, 48000);  // what the stream announces
    EXPECT_EQ(rig.watch.inputRate(kDevice), 48000);
    EXPECT_EQ(rig.watch.inputRate(kDevice + 1), 0) << "only the device whose format was read is followed";

    rig.properties.deviceRate = 44100;
    rig.notify(kDevice, watched::kNominalSampleRate);
    EXPECT_EQ(rig.watch.inputRate(kDevice), 44100);
    // The tap follows a moment later with the same rate: still one change.
    rig.properties.tapRate = 44100;
    // Logs nothing, since the stream is already at 44100, but it moves the tap's last reading from
    // 48000 to 44100. That makes the tap a source that carries the stream's rate, which the later
    // step to 96000 depends on.
    rig.notify(kTap, watched::kTapFormat);
    // A repeated notification with an unchanged rate must not add a second line.
    rig.notify(kDevice, watched::kNominalSampleRate);
    ASSERT_EQ(rig.logger->count(kRateChanged), 1U);
    const auto line = rig.logger->find(kRateChanged);
    EXPECT_EQ(line->type, MessageType::info);
    EXPECT_EQ(line->context, (LogContext{{"old_sample_rate", "48000.0"},
                                         {"new_sample_rate", "44100.0"},
                                         {"source", "device"}}));

    // Led by the tap this time.
    rig.properties.tapRate = 96000;
    rig.notify(kTap, watched::kTapFormat);
    // The rate is stored for the device even when the tap reported the change; only the logged
    // source differs.
    EXPECT_EQ(rig.watch.inputRate(kDevice), 96000);
    const auto changes = linesOf(*rig.logger, kRateChanged);
    ASSERT_EQ(changes.size(), 2U);
    EXPECT_EQ(changes[1].context, (LogContext{{"old_sample_rate", "44100.0"},
                                              {"new_sample_rate", "96000.0"},
                                              {"source", "tap"}}));
    // A rate change is followed, not treated as a loss, so nothing is woken.
    EXPECT_FALSE(rig.watch.isLost());
    EXPECT_EQ(rig.wakeUps, 0);
}

TEST(CoreAudioWatch, ChangesBeforeTheFormatIsReadAreNotChangesOfTheStream) {
    Rig rig;
    rig.watch.followRate(RateSource::device, 48000);
    rig.properties.deviceRate = 44100;  // the tap joins the device during the set-up
    // No stream rate is set at this point, so there is nothing to follow and nothing to log.
    rig.notify(kDevice, watched::kNominalSampleRate);
    rig.watch.setInputRate(kDevice, 44100);
    // A tap that delivers at a rate the device converts from has changed nothing.
    rig.properties.tapRate = 48000;
    rig.notify(kTap, watched::kTapFormat);
    // The first tap reading is a baseline; this one repeats 48000. The tap still differs from the
    // stream's 44100, and that lasting difference must not be taken for a change.
    rig.notify(kTap, watched::kTapFormat);
    EXPECT_EQ(rig.logger->count(kRateChanged), 0U);
    EXPECT_EQ(rig.watch.inputRate(kDevice), 44100);
}

// Covers two kinds of useless reading: first a read that fails, then one that succeeds but
// delivers NaN. Neither may alter the stream's rate or end the capture.
TEST(CoreAudioWatch, UnreadableRatesChangeNothing) {
    Rig rig;
    rig.watch.followRate(RateSource::device, 48000);
    rig.watch.setInputRate(kDevice, 48000);
    rig.properties.deviceRateStatus = hw::kAudioHardwareBadObjectError;
    // A rate that would be followed if the read succeeded; the scripted reader withholds it while
    // the status is an error.
    rig.properties.deviceRate = 44100;
    rig.notify(kDevice, watched::kNominalSampleRate);
    rig.properties.deviceRateStatus = hw::noErr;
    rig.properties.deviceRate = std::nan("");
    rig.notify(kDevice, watched::kNominalSampleRate);
    EXPECT_EQ(rig.logger->count(kRateChanged), 0U);
    // One line, from the failed read; the NaN reading is dropped without being reported as a read
    // failure.
    EXPECT_EQ(rig.logger->count("Failed to read the device's sample rate"), 1U);
    EXPECT_EQ(rig.watch.inputRate(kDevice), 48000);
    EXPECT_FALSE(rig.watch.isLost());
}

}  // namespace
}  // namespace brevlo::coreaudio
