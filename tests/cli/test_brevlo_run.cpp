// The run sequence's own decisions, in process: the chunk-duration range and how the wait ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/brevlo.h"
#include "core/brevlo_error.h"
#include "support/capturing_logger.h"
#include "support/scripted_process_directory.h"
#include "support/simulated_audio_hardware.h"

namespace brevlo {
namespace {

// Answers runInMode from a script; may raise a signal inside a chosen slice, as if it had
// arrived while the main thread waited.
class ScriptedRunLoop : public hw::RunLoop {
public:
    ScriptedRunLoop(std::vector<hw::RunLoopResult> results, int signalInSlice, int signal)
        : results_(std::move(results)), signalInSlice_(signalInSlice), signal_(signal) {}

    hw::RunLoopResult runInMode(double seconds) override {
        slices.push_back(seconds);
        const int slice = static_cast<int>(slices.size());
        if (slice == signalInSlice_) std::raise(signal_);
        // Scripted slices report their result even when a stop was requested during them.
        if (slice <= static_cast<int>(results_.size())) return results_[static_cast<std::size_t>(slice - 1)];
        // A wait that never ends would hang the test: end it well after any script.
        if (stopRequested.exchange(false) || slice > 50) return hw::RunLoopResult::stopped;
        return hw::RunLoopResult::timedOut;
    }
    void stop() noexcept override { stopRequested.store(true); }

    std::vector<double> slices;
    std::atomic<bool> stopRequested{false};

private:
    std::vector<hw::RunLoopResult> results_;
    int signalInSlice_;
    int signal_;
};

struct SimulatedRun {
    test::SimulatedAudioHardware* hardware;
    ScriptedRunLoop* runLoop;
    hw::Platform platform;
};

SimulatedRun makeRun(test::SimulatedScenario scenario, std::vector<hw::RunLoopResult> results = {},
                     int signalInSlice = 0, int signal = 0) {
    // No IO thread: nothing may reach the test's own standard output.
    scenario.ioThread = false;
    auto hardware = std::make_unique<test::SimulatedAudioHardware>(scenario);
    auto runLoop = std::make_unique<ScriptedRunLoop>(std::move(results), signalInSlice, signal);
    SimulatedRun run{hardware.get(), runLoop.get(), {}};
    run.platform.hardware = std::move(hardware);
    run.platform.runLoop = std::move(runLoop);
    return run;
}

TEST(BrevloRun, ChunkDurationMustBeAboveZeroAndAtMostFiveSeconds) {
    const struct {
        double duration;
        std::optional<std::string> refusedAs;  // absent: accepted
    } cases[] = {
        {5.0, std::nullopt}, {0.2, std::nullopt},    {0.0, "0.0"},          {-0.0, "-0.0"},
        {-1.0, "-1.0"},      {5.000001, "5.000001"}, {std::nan(""), "nan"}, {INFINITY, "inf"},
        {-INFINITY, "-inf"}, {100000.0, "100000.0"}, {1e16, "1e+16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.duration);
        test::ScopedLogger logger;
        test::SimulatedScenario scenario;
        scenario.tapStatus = -50;  // an accepted duration goes on to the tap, which fails at once
        SimulatedRun run = makeRun(scenario);
        Brevlo brevlo;
        brevlo.chunkDuration = c.duration;
        EXPECT_THROW(brevlo.run(run.platform), ExitCode);

        if (c.refusedAs) {
            EXPECT_EQ(logger->messages(), (std::vector<std::string>{"Starting Brevlo...", "Invalid chunk duration"}));
            const auto refusal = logger->find("Invalid chunk duration");
            ASSERT_TRUE(refusal);
            EXPECT_EQ(refusal->context,
                      (LogContext{{"chunk_duration", *c.refusedAs}, {"valid_range", "0.0 < duration <= 5.0"}}));
            EXPECT_TRUE(run.hardware->calls().empty());
        } else {
            EXPECT_EQ(logger->count("Invalid chunk duration"), 0U);
            EXPECT_EQ(logger->count("Failed to setup audio tap"), 1U);
        }
    }
}

TEST(BrevloRun, WaitEndsOnAStopSignalOrWhenTheRunLoopEnds) {
    using R = hw::RunLoopResult;
    const struct {
        const char* name;
        std::vector<R> results;
        int signalInSlice;  // 0: during set-up (when the aggregate device is created)
        int signal;         // 0: none
        std::size_t slices;
        const char* received;  // the line about the signal, or nullptr
    } cases[] = {
        {"SIGINT during set-up", {}, 0, SIGINT, 0, "Received SIGINT, initiating graceful shutdown..."},
        {"SIGTERM during set-up", {}, 0, SIGTERM, 0, "Received SIGTERM, initiating graceful shutdown..."},
        {"SIGINT while waiting", {}, 3, SIGINT, 3, "Received SIGINT, initiating graceful shutdown..."},
        // The signal is seen even when the slice it interrupted did not report a stop.
        {"SIGTERM in a slice that timed out",
         {R::timedOut, R::timedOut},
         2,
         SIGTERM,
         2,
         "Received SIGTERM, initiating graceful shutdown..."},
        {"run loop finished", {R::timedOut, R::handledSource, R::finished}, -1, 0, 3, nullptr},
        {"run loop stopped", {R::timedOut, R::stopped}, -1, 0, 2, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedLogger logger;
        SimulatedRun run = makeRun({}, c.results, c.signalInSlice, c.signal);
        if (c.signalInSlice == 0) {
            run.hardware->observeCalls([signal = c.signal](const std::string& call) {
                if (call.rfind("createAggregateDevice", 0) == 0) std::raise(signal);
            });
        }

        Brevlo{}.run(run.platform);

        // No time slices: the wait sleeps until something ends it.
        EXPECT_EQ(run.runLoop->slices, std::vector<double>(c.slices, hw::kRunLoopForever));
        const auto messages = logger->messages();
        const auto started = std::find(messages.begin(), messages.end(), "Audio device started successfully");
        ASSERT_NE(started, messages.end());
        std::vector<std::string> expected = {"Audio device started successfully"};
        if (c.received != nullptr) expected.push_back(c.received);
        // A wait that ends without a signal asks whether the device still lives.
        if (c.received == nullptr) expected.push_back("Checked device validity");
        expected.push_back("Shutting down...");
        const std::vector<std::string> afterStart(
            started,
            started + std::min<std::ptrdiff_t>(messages.end() - started, static_cast<std::ptrdiff_t>(expected.size())));
        EXPECT_EQ(afterStart, expected);
        EXPECT_EQ(run.hardware->liveTaps(), 0);
        EXPECT_EQ(run.hardware->liveDevices(), 0);
        EXPECT_EQ(run.hardware->liveIOProcs(), 0);
    }
}

TEST(BrevloRun, AFailingPIDPointsToItsDescendantsThatPlay) {
    // 100 -> 101 -> 102 plays; 100 -> 103 plays; 200 -> 201 plays; 300 has no children; 400
    // does not exist.
    const std::vector<hw::ProcessInfo> table = {
        {100, 1, "app", ""},    {101, 100, "helper", ""}, {102, 101, "audio", ""}, {103, 100, "other", ""},
        {200, 1, "second", ""}, {201, 200, "player", ""}, {300, 1, "lonely", ""}};
    const std::vector<hw::AudioProcess> playing = {{102, "", true, 1}, {103, "", false, 1}, {201, "", true, 2}};
    const struct {
        const char* name;
        std::vector<std::int32_t> include;
        bool listingWorks;
        std::optional<std::string> descendants;  // absent: no such key
    } cases[] = {
        {"grandchild and child", {100}, true, "102, 103"},
        {"two failing PIDs", {300, 200, 100}, true, "201, 102, 103"},
        {"no descendant plays", {300}, true, std::nullopt},
        {"the PID does not exist", {400}, true, std::nullopt},
        {"the audio system cannot be asked", {100}, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedLogger logger;
        test::SimulatedScenario scenario;
        scenario.knownPIDs = std::set<std::int32_t>{};
        SimulatedRun run = makeRun(scenario);
        auto directory = std::make_unique<test::ScriptedProcessDirectory>(table, playing, c.listingWorks);
        const test::ScriptedProcessDirectory* asked = directory.get();
        run.platform.processes = std::move(directory);
        Brevlo brevlo;
        brevlo.includeProcesses = c.include;
        EXPECT_THROW(brevlo.run(run.platform), ExitCode);

        const auto failure = logger->find("Failed to translate process IDs to audio objects");
        ASSERT_TRUE(failure);
        ASSERT_TRUE(failure->context);
        ASSERT_GE(failure->context->size(), 2U);
        EXPECT_EQ((*failure->context)[1], (std::pair<std::string, std::string>{
                                              "suggestion", "Check that the process IDs exist and are running"}));
        EXPECT_EQ(failure->value("descendants_with_audio"), c.descendants);
        EXPECT_EQ(failure->context->size(), c.descendants ? 3U : 2U);
        // Nobody asks the audio system about PIDs that do not exist.
        if (c.include == std::vector<std::int32_t>{400}) {
            EXPECT_EQ(asked->listings, 0);
        }
    }
}

}  // namespace
}  // namespace brevlo
