/*
 * Runs isAudioDeviceValid against a simulated device and checks that its verdict and its log entry
 * agree. Each table row sets how the simulated hardware answers the liveness read, creates an
 * aggregate device on it, makes one check and compares the logged status, value and verdict as
 * text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/device_liveness.h"
#include "support/capturing_logger.h"
#include "support/simulated_audio_hardware.h"

namespace brevlo {
namespace {

using test::ScopedLogger;
using test::SimulatedAudioHardware;
using test::SimulatedScenario;

TEST(IsAudioDeviceValid, OnlyStatusZeroWithValueOneIsAlive) {
    const struct {
        const char* name;
        // With -1 the check sees deadStatus and a liveness value of 0, even though aliveValue is 1
        // in those rows; with 0 the first check already sees aliveValue.
        int deadChecks;
        hw::OSStatus deadStatus;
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
        ASSERT_EQ(hardware.createAggregateDevice({}, &device), hw::noErr);

        EXPECT_EQ(isAudioDeviceValid(hardware, device), c.valid);
        const auto entries = logger->entries();
        // Stops the row here if the count is wrong, since the lines below index the first entry.
        ASSERT_EQ(entries.size(), 1U);
        EXPECT_EQ(entries[0].message, "Checked device validity");
        EXPECT_EQ(entries[0].context, (LogContext{{"device_id", std::to_string(device)},
                                                  {"status", c.status},
                                                  {"is_alive", c.isAlive},
                                                  {"valid", c.valid ? "true" : "false"}}));
    }
}

}  // namespace
}  // namespace brevlo
