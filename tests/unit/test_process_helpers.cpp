/*
 * Runs the PID translation and the device liveness check against simulated audio hardware, one
 * table row at a time. Each row sets up a scenario, calls the helper, then compares its result or
 * thrown error and the exact debug entries captured meanwhile. Logger and hardware are rebuilt for
 * each row, so entries and call counts never carry over.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/brevlo_error.h"
#include "core/process_helpers.h"
#include "support/capturing_logger.h"
#include "support/simulated_audio_hardware.h"

namespace brevlo {
namespace {

using test::ScopedLogger;
using test::SimulatedAudioHardware;
using test::SimulatedScenario;

struct TranslationCase {
    const char* name;
    std::vector<std::int32_t> pids;
    std::set<std::int32_t> known;
    // What the hardware answers for a PID outside `known`. With 0 the call itself succeeds but
    // yields object 0, which must still count as a failure.
    hw::OSStatus failingStatus;
    std::vector<hw::AudioObjectID> objects;  // when nothing fails
    // Also picks the expected outcome: empty means a returned list, anything else a thrown error
    // naming these PIDs in input order.
    std::vector<std::int32_t> failed;
    // (message, pid, status or process object) per line, in order
    std::vector<std::tuple<std::string, std::string, std::string>> lines;
};

TEST(TranslatePIDsToProcessObjects, TriesEveryPIDAndReportsEachFailure) {
    const std::string ok = "Translated PID to process object";
    const std::string bad = "Failed to translate PID to process object";
    const TranslationCase cases[] = {
        {"empty list", {}, {}, 0, {}, {}, {}},
        {"one known", {100}, {100}, 0, {50100}, {}, {{ok, "100", "50100"}}},
        {"a repeated PID is translated twice",
         {100, 100},
         {100},
         0,
         {50100, 50100},
         {},
         {{ok, "100", "50100"}, {ok, "100", "50100"}}},
        {"success with object 0 fails with status 0",
         {100, 200},
         {100},
         0,
         {},
         {200},
         {{ok, "100", "50100"}, {bad, "200", "0"}}},
        {"every PID is tried after a failure",
         {300, 100, 400},
         {100},
         hw::kAudio_ParamError,
         {},
         {300, 400},
         {{bad, "300", "-50"}, {ok, "100", "50100"}, {bad, "400", "-50"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedLogger logger;
        SimulatedScenario scenario;
        scenario.knownPIDs = c.known;
        scenario.pidStatus = c.failingStatus;
        SimulatedAudioHardware hardware(scenario);

        // Two optionals keep a returned empty list, as for the empty input, distinct from a throw
        // that returned nothing.
        std::optional<std::vector<hw::AudioObjectID>> result;
        std::optional<BrevloError> error;
        try {
            result = translatePIDsToProcessObjects(hardware, c.pids);
        } catch (const BrevloError& e) {
            error = e;
        }
        if (c.failed.empty()) {
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(*result, c.objects);
        } else {
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(*error, BrevloError::pidTranslationFailed(c.failed));
        }
        // One hardware call per PID shows that neither a failure nor a repeat shortens the work:
        // 300, 100, 400 makes three calls although 300 fails first.
        EXPECT_EQ(hardware.calls().size(), c.pids.size());

        const auto entries = logger->entries();
        // Must stop the test on a mismatch, since the loop indexes `c.lines` by the entry's
        // position.
        ASSERT_EQ(entries.size(), c.lines.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const auto& [message, pid, value] = c.lines[i];
            EXPECT_EQ(entries[i].type, MessageType::debug);
            EXPECT_EQ(entries[i].message, message);
            EXPECT_EQ(entries[i].value("pid"), pid);
            // The third field's key depends on the outcome: PID 100 logs process_object 50100,
            // while a failing 300 logs status -50.
            EXPECT_EQ(entries[i].value(message == ok ? "process_object" : "status"), value);
            EXPECT_EQ(entries[i].context->size(), 2U);
        }
    }
}

TEST(IsAudioDeviceValid, OnlyStatusZeroWithValueOneIsAlive) {
    const struct {
        const char* name;
        int deadChecks;
        hw::OSStatus deadStatus;
        // Shows up only in rows with `deadChecks` 0; the rows with -1 expect is_alive 0 although
        // this is 1.
        std::uint32_t aliveValue;
        bool valid;
        const char* status;
        const char* isAlive;
    } cases[] = {
        {"alive", 0, 0, 1, true, "0", "1"},
        {"liveness value 2", 0, 0, 2, false, "0", "2"},
        {"not alive yet", -1, 0, 1, false, "0", "0"},
        {"failed read leaves the value alone", -1, hw::kAudioHardwareBadObjectError, 1, false, "560947818", "0"},
        {"negative status", -1, hw::kAudio_ParamError, 1, false, "-50", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedLogger logger;
        SimulatedScenario scenario;
        scenario.deadChecks = c.deadChecks;
        scenario.deadStatus = c.deadStatus;
        scenario.aliveValue = c.aliveValue;
        SimulatedAudioHardware hardware(scenario);
        hw::AudioObjectID device = 0;
        // The device has to exist first, because its id is both the argument and the logged
        // device_id.
        ASSERT_EQ(hardware.createAggregateDevice({}, &device), hw::noErr);

        EXPECT_EQ(isAudioDeviceValid(hardware, device), c.valid);
        const auto entries = logger->entries();
        ASSERT_EQ(entries.size(), 1U);
        EXPECT_EQ(entries[0].message, "Checked device validity");
        // Comparing the whole context separates rows with the same verdict: not alive yet and a
        // failed read both give is_alive 0, but status 0 against 560947818, the bad-object error
        // in decimal.
        EXPECT_EQ(entries[0].context, (LogContext{{"device_id", std::to_string(device)},
                                                  {"status", c.status},
                                                  {"is_alive", c.isAlive},
                                                  {"valid", c.valid ? "true" : "false"}}));
    }
}

}  // namespace
}  // namespace brevlo
