/*
 * Runs AudioTapManager against simulated hardware and checks what it logs, which hardware calls it
 * makes and what is still alive afterwards. Each test passes a SimulatedAudioHardware to a
 * manager, normally calls setupAudioTap, then reads back the recorded descriptions, calls and log
 * entries. Set-up goes in a fixed order: translate PIDs, create the tap, create the aggregate
 * device, read the tap's UID, set the device's tap list. Objects made before a failing step stay
 * with the manager and go when it is destroyed. The logger and hardware must therefore outlive the
 * manager, and several tests hold it in a unique_ptr so they can end it at a chosen moment.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/audio_tap_manager.h"
#include "core/brevlo_error.h"
#include "support/capturing_logger.h"
#include "support/simulated_audio_hardware.h"

namespace brevlo {
namespace {

using test::ScopedLogger;
using test::SimulatedAudioHardware;
using test::SimulatedScenario;

TEST(AudioTapManager, SetsUpTapAndDeviceFromTheConfiguration) {
    const struct {
        const char* name;
        // The two trailing flags are exclusive, then mono. An exclusive tap with an empty process
        // list covers all processes, as in the first row, while the same flag with PID 300 leaves
        // that one out.
        TapConfiguration configuration;
        // The simulation maps a PID to an object ID by adding 50000, so PIDs 100 and 200 must
        // reach the tap as 50100 and 50200, in the order given.
        std::vector<hw::AudioObjectID> processObjects;
        const char* processesText;
        const char* muteText;
    } cases[] = {
        {"all processes", TapConfiguration({}, TapMuteBehavior::unmuted, true, true), {}, "[]", "unmuted"},
        {"include two, muted, stereo",
         TapConfiguration({100, 200}, TapMuteBehavior::muted, false, false),
         {50100, 50200},
         "[100, 200]",
         "muted"},
        {"exclude one", TapConfiguration({300}, TapMuteBehavior::unmuted, true, false), {50300}, "[300]", "unmuted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the hardware and the manager, so if a fatal assertion returns early the
        // manager is destroyed first, while both things it uses still exist.
        ScopedLogger logger;
        SimulatedAudioHardware hardware;
        auto manager = std::make_unique<AudioTapManager>(hardware);
        manager->setupAudioTap(c.configuration);

        std::vector<std::string> expectedLines = {"Setting up audio tap manager", "Creating tap description"};
        // One translation line is expected per configured PID, none for the empty list and two for
        // {100, 200}, and all of them come before the description is logged as configured.
        expectedLines.insert(expectedLines.end(), c.configuration.processes().size(),
                             "Translated PID to process object");
        expectedLines.insert(expectedLines.end(),
                             {"Tap description configured", "Creating tap", "AudioHardwareCreateProcessTap completed",
                              "Tap format retrieved", "Audio tap manager setup complete"});
        EXPECT_EQ(logger->messages(), expectedLines);
        for (const auto& entry : logger->entries()) EXPECT_EQ(entry.type, MessageType::debug) << entry.message;
        EXPECT_EQ(logger->find("Tap description configured")->context,
                  (LogContext{{"name", "brevlo-tap"},
                              {"processes", c.processesText},
                              {"mute", c.muteText},
                              {"mono", c.configuration.isMono() ? "true" : "false"},
                              {"exclusive", c.configuration.isExclusive() ? "true" : "false"}}));
        EXPECT_EQ(logger->find("AudioHardwareCreateProcessTap completed")->context, (LogContext{{"status", "0"}}));
        // The format is what the simulated hardware reports, not something derived from the
        // request: two channels are expected even in the row that asks for mono.
        EXPECT_EQ(logger->find("Tap format retrieved")->context,
                  (LogContext{{"channels", "2"}, {"sample_rate", "48000"}}));

        const auto taps = hardware.tapDescriptions();
        // Fatal, because the checks below index the first element.
        ASSERT_EQ(taps.size(), 1U);
        EXPECT_EQ(taps[0].name, "brevlo-tap");
        EXPECT_EQ(taps[0].processes, c.processObjects);
        EXPECT_TRUE(taps[0].isPrivate);
        EXPECT_EQ(taps[0].muteBehavior, coreAudioValue(c.configuration.muteBehavior()));
        EXPECT_TRUE(taps[0].isMixdown);
        EXPECT_EQ(taps[0].isMono, c.configuration.isMono());
        EXPECT_EQ(taps[0].isExclusive, c.configuration.isExclusive());
        EXPECT_EQ(taps[0].deviceUID, std::nullopt);
        EXPECT_EQ(taps[0].stream, 0);

        const auto devices = hardware.aggregateDescriptions();
        ASSERT_EQ(devices.size(), 1U);
        EXPECT_EQ(devices[0].name, "brevlo-aggregate-device");
        EXPECT_TRUE(devices[0].subdevices.empty());
        EXPECT_EQ(devices[0].master, 0);
        EXPECT_TRUE(devices[0].isPrivate);
        EXPECT_FALSE(devices[0].isStacked);

        // The tap joins the device through its tap list, by its UID.
        const auto calls = hardware.calls();
        // Guards the subtraction in the next check: with fewer than two calls the unsigned index
        // would wrap round.
        ASSERT_GE(calls.size(), 2U);
        EXPECT_EQ(calls[calls.size() - 2], "getTapUID(100)");
        EXPECT_EQ(calls.back(), "setAggregateDeviceTapList(101)");
        // One list was set, and it holds one entry. Object IDs run in creation order, so the tap
        // is 100 with UID sim-tap-100 and the device is 101.
        EXPECT_EQ(hardware.tapLists(), (std::vector<std::vector<std::string>>{{"sim-tap-100"}}));
        EXPECT_EQ(manager->getDeviceID(), 101U);

        // The call record only grows, so its length here marks where the destructor's calls begin.
        const auto callsBefore = calls.size();
        logger->clear();
        manager.reset();
        EXPECT_EQ(logger->messages(), std::vector<std::string>{"Cleaning up audio tap manager"});
        const auto after = hardware.calls();
        // The tap is destroyed before the device that lists it; comparing the whole remainder also
        // rules out extra or repeated destroy calls.
        EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<std::ptrdiff_t>(callsBefore), after.end()),
                  (std::vector<std::string>{"destroyProcessTap(100)", "destroyAggregateDevice(101)"}));
        EXPECT_EQ(hardware.liveTaps(), 0);
        EXPECT_EQ(hardware.liveDevices(), 0);
        EXPECT_EQ(hardware.invalidCalls(), 0);
    }
}

// Each failure leaves in the manager what was created before it, and destruction removes exactly that.
TEST(AudioTapManager, FailuresLeaveNothingBehindOnceDestroyed) {
    const struct {
        const char* name;
        const char* scenario;
        std::vector<std::int32_t> pids;
        BrevloError error;
        // Null marks the one failure that logs no error line of its own. That row is then checked
        // for having stopped before a tap description was configured.
        const char* errorLine;  // nullptr: none
        const char* errorStatus;
        int tapsBeforeDestruction;
        int devicesBeforeDestruction;
        std::vector<std::string> destroyCalls;
    } cases[] = {
        {"PID does not translate", "pids=none", {100}, BrevloError::pidTranslationFailed({100}), nullptr, "", 0, 0, {}},
        {"tap creation",
         "tap_status=-50",
         {},
         BrevloError::tapCreationFailed(-50),
         "Failed to create audio tap",
         "-50",
         0,
         0,
         {}},
        {"aggregate device creation",
         "aggregate_status=1852797029",
         {},
         BrevloError::aggregateDeviceCreationFailed(1852797029),
         "Failed to create aggregate device",
         "1852797029",
         1,
         0,
         {"destroyProcessTap"}},
        {"tap assignment",
         "tap_list_status=-4",
         {},
         BrevloError::tapAssignmentFailed(-4),
         "Failed to add tap to aggregate device",
         "-4",
         1,
         1,
         {"destroyProcessTap", "destroyAggregateDevice"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedLogger logger;
        SimulatedAudioHardware hardware(SimulatedScenario::parse(c.scenario));
        auto manager = std::make_unique<AudioTapManager>(hardware);
        try {
            // Exclusive is set only when no PIDs are given, so the translation row asks for PID
            // 100 alone and the other rows tap everything, with nothing to translate.
            manager->setupAudioTap(TapConfiguration(c.pids, TapMuteBehavior::unmuted, c.pids.empty(), true));
            // Non-fatal, so the state and clean-up checks below still run for this row.
            ADD_FAILURE() << "set-up succeeded";
        } catch (const BrevloError& error) {
            EXPECT_EQ(error, c.error);
        }
        EXPECT_EQ(logger->count("Audio tap manager setup complete"), 0U);
        if (c.errorLine != nullptr) {
            const auto line = logger->find(c.errorLine);
            // Fatal, since the optional is dereferenced straight after.
            ASSERT_TRUE(line.has_value());
            EXPECT_EQ(line->type, MessageType::error);
            EXPECT_EQ(line->context, (LogContext{{"status", c.errorStatus}}));
        } else {
            EXPECT_EQ(logger->count("Tap description configured"), 0U);
            EXPECT_EQ(hardware.tapDescriptions().size(), 0U);
        }
        // The counts show how far set-up got. When device creation fails, the tap already exists
        // and the device does not, so 1 and 0 are expected here, and destruction must then make a
        // single destroyProcessTap call.
        EXPECT_EQ(hardware.liveTaps(), c.tapsBeforeDestruction);
        EXPECT_EQ(hardware.liveDevices(), c.devicesBeforeDestruction);

        const auto callsBefore = hardware.callNames().size();
        manager.reset();
        // Names without arguments are enough here, as at most one object of each kind exists. For
        // the first two rows the slice is empty.
        const auto after = hardware.callNames();
        EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<std::ptrdiff_t>(callsBefore), after.end()),
                  c.destroyCalls);
        EXPECT_EQ(hardware.liveTaps(), 0);
        EXPECT_EQ(hardware.liveDevices(), 0);
        EXPECT_EQ(hardware.invalidCalls(), 0);
    }
}

// The format is read only to be logged: with that read failing, its line is missing but set-up
// still reaches its final line, and an exception here would fail the test.
TEST(AudioTapManager, FailedPropertyReadsDoNotStopTheSetUp) {
    {
        SCOPED_TRACE("tap format");
        ScopedLogger logger;
        SimulatedAudioHardware hardware(SimulatedScenario::parse("tap_format_status=-1"));
        AudioTapManager manager(hardware);
        manager.setupAudioTap(TapConfiguration({}, TapMuteBehavior::unmuted, true, true));
        EXPECT_EQ(logger->count("Tap format retrieved"), 0U);
        EXPECT_EQ(logger->count("Audio tap manager setup complete"), 1U);
    }
}

// A platform that reads a tap's UID as empty text, and says it succeeded.
class EmptyTapUIDHardware final : public SimulatedAudioHardware {
public:
    hw::OSStatus getTapUID(hw::AudioObjectID tap, std::string* ioUID) override {
        SimulatedAudioHardware::getTapUID(tap, ioUID);
        // Clears whatever the base class wrote and ignores its status, so the caller sees success
        // with no text and has to check the text itself.
        ioUID->clear();
        return hw::noErr;
    }
};

// Without the tap's UID there is nothing to join: an empty entry in the device's tap list would
// leave the device tapping nothing, or whatever tap a platform takes it for.
TEST(AudioTapManager, AnUnreadableTapUIDFailsTheAssignmentBeforeTheListIsSet) {
    const struct {
        const char* name;
        // Held by base pointer so a row can supply either class; the override is reached through
        // virtual dispatch.
        std::unique_ptr<SimulatedAudioHardware> hardware;
        const char* status;
    } cases[] = {
        {"read fails", std::make_unique<SimulatedAudioHardware>(SimulatedScenario::parse("tap_uid_status=-13")),
         "-13"},
        {"read succeeds with no text", std::make_unique<EmptyTapUIDHardware>(), "2003329396"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedLogger logger;
        auto manager = std::make_unique<AudioTapManager>(*c.hardware);
        try {
            manager->setupAudioTap(TapConfiguration({}, TapMuteBehavior::unmuted, true, true));
            ADD_FAILURE() << "no error";
        } catch (const BrevloError& error) {
            // In the second row the read returned noErr, so the status in the error, and in the
            // log line below, has to come from the manager itself.
            EXPECT_EQ(error.text(), std::string("tapAssignmentFailed(") + c.status + ")");
        }
        // Shows that the failure came before the list was set, rather than after an attempt with
        // an empty entry.
        EXPECT_TRUE(c.hardware->tapLists().empty());
        const auto line = logger->find("Failed to add tap to aggregate device");
        ASSERT_TRUE(line);
        EXPECT_EQ(line->context, (LogContext{{"status", c.status}}));
        EXPECT_EQ(logger->count("Audio tap manager setup complete"), 0U);
        // Both objects stay with the manager until it goes.
        EXPECT_EQ(c.hardware->liveTaps(), 1);
        EXPECT_EQ(c.hardware->liveDevices(), 1);
        manager.reset();
        EXPECT_EQ(c.hardware->liveTaps(), 0);
        EXPECT_EQ(c.hardware->liveDevices(), 0);
    }
}

// The fraction is cut off, not rounded: 44100.99 gives 44100, where rounding would give 44101.
TEST(AudioTapManager, TapFormatRateIsWrittenInWholeHertz) {
    const struct {
        double rate;
        const char* text;
    } cases[] = {{44100, "44100"}, {44100.99, "44100"}, {8000.5, "8000"}};
    for (const auto& c : cases) {
        ScopedLogger logger;
        SimulatedScenario scenario;
        scenario.sampleRate = c.rate;
        SimulatedAudioHardware hardware(scenario);
        AudioTapManager manager(hardware);
        manager.setupAudioTap(TapConfiguration({}, TapMuteBehavior::unmuted, true, true));
        EXPECT_EQ(logger->find("Tap format retrieved")->value("sample_rate"), c.text) << c.rate;
    }
}

TEST(AudioTapManager, UnusedManagerOnlyLogsItsCleanUp) {
    ScopedLogger logger;
    SimulatedAudioHardware hardware;
    { AudioTapManager manager(hardware); }
    EXPECT_EQ(logger->messages(), std::vector<std::string>{"Cleaning up audio tap manager"});
    // With no set-up there is nothing to release, so the destructor must not touch the hardware at
    // all.
    EXPECT_TRUE(hardware.calls().empty());
}

TEST(AudioTapManager, EveryDeviceGetsItsOwnUpperCaseUID) {
    ScopedLogger logger;
    SimulatedAudioHardware hardware;
    std::set<std::string> uids;
    for (int run = 0; run < 20; ++run) {
        // Each manager is gone before the next is made, but the hardware keeps the descriptions of
        // destroyed devices, so all twenty can be compared afterwards.
        AudioTapManager manager(hardware);
        manager.setupAudioTap(TapConfiguration({}, TapMuteBehavior::unmuted, true, true));
    }
    for (const auto& description : hardware.aggregateDescriptions()) {
        const std::string& uid = description.uid;
        // 32 hexadecimal digits in groups of 8, 4, 4, 4 and 12, plus four hyphens, make 36
        // characters; the hyphens fall at indexes 8, 13, 18 and 23.
        ASSERT_EQ(uid.size(), 36U) << uid;
        for (std::size_t i = 0; i < uid.size(); ++i) {
            if (i == 8 || i == 13 || i == 18 || i == 23) {
                EXPECT_EQ(uid[i], '-') << uid;
            } else {
                // The cast is needed because isdigit is undefined for negative char values.
                // Lower-case a to f fail the range check.
                EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(uid[i])) || (uid[i] >= 'A' && uid[i] <= 'F'))
                    << uid;
            }
        }
        uids.insert(uid);
    }
    // The set drops duplicates, so a count of 20 proves both that no UID was repeated and that the
    // loop above really saw twenty devices.
    EXPECT_EQ(uids.size(), 20U);
}

}  // namespace
}  // namespace brevlo
