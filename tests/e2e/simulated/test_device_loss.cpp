// A capture device that dies while brevlo waits: brevlo-sim (the real entry point over the
// simulated platform) must end on its own with an error, hand out all the audio it holds,
// release everything in the usual order and exit 1, never 0 and never hang.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace {

struct Outcome {
    int exitStatus = -1;  // -1: ended by a signal
    bool timedOut = false;
    double seconds = 0;
    std::vector<std::uint8_t> out;
    std::vector<nlohmann::json> lines;  // plain-text lines as {"text": ...}
    std::map<std::string, int> counts;  // live objects when the platform went away
    std::vector<std::string> calls;     // names only

    // Messages and message types in order: "<stream_stop>" for a line without a message.
    std::vector<std::string> labels() const {
        std::vector<std::string> result;
        for (const auto& line : lines) {
            if (line.contains("text"))
                result.push_back(line["text"]);
            else if (line.contains("data") && line["data"].contains("message"))
                result.push_back(line["data"]["message"]);
            else
                result.push_back("<" + line.value("message_type", std::string()) + ">");
        }
        return result;
    }
};

// Runs brevlo-sim to its end (at most `limitSeconds`, then SIGKILL).
Outcome runSim(const std::vector<std::string>& args, const std::string& scenario, double limitSeconds) {
    const std::string report = testing::TempDir() + "brevlo-device-loss-" + std::to_string(::getpid()) + ".txt";
    std::remove(report.c_str());
    brevlo::test::ChildProcess::Options options;
    options.arguments = args;
    options.environment = {"BREVLO_SIM=" + scenario, "BREVLO_SIM_REPORT=" + report};
    options.withoutInherited = "BREVLO_SIM";
    brevlo::test::ChildProcess child;
    Outcome outcome;
    if (!child.start(BREVLO_SIM_BINARY, options)) {
        ADD_FAILURE() << child.failure();
        return outcome;
    }

    const auto started = child.startedAt();
    const auto deadline = started + std::chrono::duration<double>(limitSeconds);
    child.readToEnd(
        [&] {
            if (std::chrono::steady_clock::now() > deadline && !outcome.timedOut) {
                outcome.timedOut = true;
                child.signal(SIGKILL);
            }
        },
        50);
    const int status = child.wait();
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    outcome.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.out = std::move(child.out());
    const std::string& err = child.err();

    for (const std::string& text : brevlo::test::splitLines(err)) {
        auto json = nlohmann::json::parse(text, nullptr, false);
        outcome.lines.push_back(json.is_object() ? json : nlohmann::json{{"text", text}});
    }
    std::ifstream file(report);
    for (std::string line; std::getline(file, line);) {
        const auto eq = line.find('=');
        if (line.rfind("call=", 0) == 0)
            outcome.calls.push_back(line.substr(5, line.find('(') - 5));
        else if (eq != std::string::npos)
            outcome.counts[line.substr(0, eq)] = std::stoi(line.substr(eq + 1));
    }
    std::remove(report.c_str());
    return outcome;
}

std::size_t indexOf(const std::vector<std::string>& list, const std::string& item) {
    return static_cast<std::size_t>(std::find(list.begin(), list.end(), item) - list.begin());
}

TEST(DeviceLoss, ADeadDeviceEndsTheRunWithAnErrorAndACleanShutdown) {
    // 8000 Hz stereo f32 and 0.1 s chunks: 800 frames, 6400 bytes a chunk.
    constexpr std::size_t kChunkFrames = 800;
    const struct {
        const char* name;
        std::int64_t dieAfterFrames;
        std::size_t framesOut;  // every frame delivered before the device died
    } cases[] = {
        {"dies on a chunk boundary", 5 * kChunkFrames, 5 * kChunkFrames},
        {"dies with part of a chunk in the ring", 5 * kChunkFrames + 400, 5 * kChunkFrames + 400},
        // The wake-up comes before the wait begins and must not be lost.
        {"dies as soon as it starts", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome run =
            runSim({"--stereo", "--chunk-duration", "0.1"},
                   "rate=8000,block=80,pace=realtime,die_after=" + std::to_string(c.dieAfterFrames), 10.0);
        ASSERT_FALSE(run.timedOut) << "brevlo-sim did not end after its device died";
        // The audio itself lasts at most 0.55 s; the rest is set-up and shutdown.
        EXPECT_LT(run.seconds, 2.5);
        EXPECT_EQ(run.exitStatus, 1);

        const auto labels = run.labels();
        ASSERT_FALSE(labels.empty());
        EXPECT_EQ(labels.back(), "Error: failure");
        const std::size_t lost = indexOf(labels, "Audio device is no longer available");
        ASSERT_LT(lost, labels.size());
        EXPECT_EQ(run.lines[lost]["message_type"], "error");
        EXPECT_EQ(run.lines[lost]["data"]["context"], (nlohmann::json{{"device_id", "101"}}));
        EXPECT_LT(indexOf(labels, "<stream_start>"), lost);
        EXPECT_EQ(std::count(labels.begin(), labels.end(), "<stream_stop>"), 1);
        EXPECT_GT(indexOf(labels, "<stream_stop>"), lost);
        for (const char* line : {"Shutting down...", "Received SIGINT, initiating graceful shutdown...",
                                 "Received SIGTERM, initiating graceful shutdown..."})
            EXPECT_EQ(indexOf(labels, line), labels.size()) << line;

        // Every frame, in order and whole: the counting signal carries its own index.
        ASSERT_EQ(run.out.size(), c.framesOut * 2 * sizeof(float));
        for (std::size_t i = 0; i < run.out.size() / sizeof(float); ++i) {
            float value;
            std::memcpy(&value, &run.out[i * sizeof(float)], sizeof value);
            ASSERT_EQ(value, static_cast<float>(i)) << "sample " << i;
        }

        // Stopped and destroyed before the tap and the device go, as on a stop signal.
        const auto& calls = run.calls;
        const std::size_t died = indexOf(calls, "deviceDied");
        ASSERT_LT(died, calls.size());
        EXPECT_LT(died, indexOf(calls, "deviceStop"));
        EXPECT_LT(indexOf(calls, "deviceStop"), indexOf(calls, "deviceDestroyIOProcID"));
        EXPECT_LT(indexOf(calls, "deviceDestroyIOProcID"), indexOf(calls, "destroyProcessTap"));
        EXPECT_LT(indexOf(calls, "destroyProcessTap"), indexOf(calls, "destroyAggregateDevice"));
        EXPECT_LT(indexOf(calls, "destroyAggregateDevice"), calls.size());
        for (const char* key : {"live_taps", "live_devices", "live_io_procs", "running_io_procs", "invalid_calls"}) {
            ASSERT_TRUE(run.counts.count(key)) << "no report: " << key;
            EXPECT_EQ(run.counts.at(key), 0) << key;
        }
    }
}

}  // namespace
