/*
 * Drives translatePIDsToProcessObjects through a table of PID lists and checks its result, its
 * hardware calls and its log. Each row tells the simulated hardware which PIDs it knows and what
 * status the others get, then runs one translation that either returns the objects or throws. A
 * single failed PID turns the whole call into an exception, but the remaining PIDs must still be
 * tried and logged.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/brevlo_error.h"
#include "core/pid_translation.h"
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
    // Status returned for PIDs outside `known`. With 0 the hardware reports success but hands back
    // object 0, which must count as a failure too: PID 200 is logged with status 0 and listed in
    // the error.
    hw::OSStatus failingStatus;
    std::vector<hw::AudioObjectID> objects;  // when nothing fails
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

        // Both start empty, so the branch below can tell a returned list, even an empty one, from
        // a throw.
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
        // One hardware call per list element: a repeated PID is not cached, a failure does not end
        // the loop, and an empty list makes no call.
        EXPECT_EQ(hardware.calls().size(), c.pids.size());

        const auto entries = logger->entries();
        ASSERT_EQ(entries.size(), c.lines.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const auto& [message, pid, value] = c.lines[i];
            EXPECT_EQ(entries[i].type, MessageType::debug);
            EXPECT_EQ(entries[i].message, message);
            EXPECT_EQ(entries[i].value("pid"), pid);
            EXPECT_EQ(entries[i].value(message == ok ? "process_object" : "status"), value);
            // The PID and one value, nothing more: a success carries no status and a failure no
            // process object.
            EXPECT_EQ(entries[i].context->size(), 2U);
        }
    }
}

}  // namespace
}  // namespace brevlo
