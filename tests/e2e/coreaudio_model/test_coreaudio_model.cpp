// The macOS layer end to end: brevlo-coreaudio-model (the real entry point and run sequence over
// src/platform/coreaudio, linked against the model of the HAL in tests/support/coreaudio_model)
// through captures, tap selections, the permission, rate faults, lost devices, teardown races and
// every set-up call failing in turn. Every run must end with no tap, aggregate device, IO proc or
// listener left in the model and no Core Foundation object alive, and without a breach of what
// the HAL's headers ask of a caller (the model aborts on one).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace {

struct Outcome {
    int exitStatus = -1;  // -1: ended by a signal
    int signal = 0;
    bool timedOut = false;
    double seconds = 0;
    std::vector<std::uint8_t> out;
    std::string err;
    std::vector<nlohmann::json> lines;
    std::map<std::string, std::string> report;
    std::vector<std::string> events;

    const nlohmann::json* find(const std::string& message) const {
        for (const auto& line : lines)
            if (line.contains("data") && line["data"].is_object() && line["data"].value("message", "") == message)
                return &line;
        return nullptr;
    }
    std::optional<nlohmann::json> metadata() const {
        for (const auto& line : lines)
            if (line.value("message_type", "") == "metadata") return line["data"];
        return std::nullopt;
    }
    bool hasEvent(const std::string& prefix) const {
        return std::any_of(events.begin(), events.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
    }
};

struct Run {
    std::vector<std::string> args;
    std::string scenario;
    double stopAfter = 2.5;  // SIGINT this long after the start; negative: never
    double limit = 30;
};

Outcome run(const Run& r) {
    static int serial = 0;
    const std::string report = testing::TempDir() + "brevlo-ca-model-" + std::to_string(::getpid()) + "-" +
                               std::to_string(serial++) + ".txt";
    std::remove(report.c_str());
    brevlo::test::ChildProcess::Options options;
    options.arguments = r.args;
    options.environment = {"BREVLO_CA_MODEL=" + r.scenario, "BREVLO_CA_MODEL_REPORT=" + report};
    options.withoutInherited = "BREVLO_CA_MODEL";
    options.defaultStopSignals = true;
    brevlo::test::ChildProcess child;
    Outcome outcome;
    if (!child.start(BREVLO_CA_MODEL_BINARY, options)) {
        ADD_FAILURE() << child.failure();
        return outcome;
    }
    const auto started = child.startedAt();
    bool signalled = false;
    child.readToEnd(
        [&] {
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            if (r.stopAfter >= 0 && !signalled && elapsed >= r.stopAfter) {
                signalled = true;
                child.signal(SIGINT);
            }
            if (elapsed > r.limit && !outcome.timedOut) {
                outcome.timedOut = true;
                child.signal(SIGKILL);
            }
        },
        20);
    const int status = child.wait();
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    outcome.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    outcome.out = std::move(child.out());
    outcome.err = child.err();
    for (const std::string& text : brevlo::test::splitLines(outcome.err)) {
        auto json = nlohmann::json::parse(text, nullptr, false);
        outcome.lines.push_back(json.is_object() ? json : nlohmann::json{{"text", text}});
    }
    std::ifstream file(report);
    for (std::string line; std::getline(file, line);) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        if (key == "event")
            outcome.events.push_back(line.substr(eq + 1));
        else if (key == "breach")
            outcome.report["breach"] += line.substr(eq + 1) + "; ";
        else
            outcome.report[key] = line.substr(eq + 1);
    }
    std::remove(report.c_str());
    return outcome;
}

// Nothing left in the model, nothing leaked, no breach, and the process ended on its own.
void expectClean(const Outcome& o) {
    EXPECT_FALSE(o.timedOut) << "killed after its time limit";
    EXPECT_EQ(o.signal, 0) << "ended by signal " << o.signal << "\n" << o.err.substr(o.err.size() > 4000 ? o.err.size() - 4000 : 0);
    for (const char* report : {"ERROR: AddressSanitizer", "runtime error:", "WARNING: ThreadSanitizer", "ERROR: LeakSanitizer"})
        EXPECT_EQ(o.err.find(report), std::string::npos)
            << o.err.substr(o.err.find(report) > 200 ? o.err.find(report) - 200 : 0, 6000);
    ASSERT_FALSE(o.report.empty()) << "no report from the model";
    EXPECT_EQ(o.report.count("breach"), 0U) << o.report.at("breach");
    for (const char* key : {"taps", "aggregates", "ioprocs", "listeners", "cf_live"})
        EXPECT_EQ(o.report.count(key) ? o.report.at(key) : "?", "0") << key << " left in the model";
}

// The first channel of the stream, as floats in [-1, 1].
std::vector<double> firstChannel(const Outcome& o) {
    std::vector<double> samples;
    const auto meta = o.metadata();
    if (!meta) return samples;
    const int channels = (*meta)["channels_per_frame"];
    const bool isFloat = (*meta)["is_float"];
    const std::size_t sampleBytes = isFloat ? 4 : 2;
    const std::size_t frameBytes = sampleBytes * static_cast<std::size_t>(channels);
    for (std::size_t at = 0; at + frameBytes <= o.out.size(); at += frameBytes) {
        if (isFloat) {
            float value = 0;
            std::memcpy(&value, &o.out[at], 4);
            samples.push_back(value);
        } else {
            std::int16_t value = 0;
            std::memcpy(&value, &o.out[at], 2);
            samples.push_back(value / 32768.0);
        }
    }
    return samples;
}

struct Tone {
    double frequency = 0;
    double peak = 0;
};

// Frequency from upward zero crossings, and the peak, over [from, to) seconds of the stream.
Tone measure(const std::vector<double>& samples, double rate, double from, double to) {
    const auto begin = static_cast<std::size_t>(from * rate);
    const auto end = std::min(samples.size(), static_cast<std::size_t>(to * rate));
    Tone tone;
    if (end <= begin + 2) return tone;
    std::optional<double> first;
    double last = 0;
    int crossings = 0;
    for (std::size_t i = begin + 1; i < end; ++i) {
        tone.peak = std::max(tone.peak, std::abs(samples[i]));
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            const double at = static_cast<double>(i - 1) + samples[i - 1] / (samples[i - 1] - samples[i]);
            if (!first) first = at;
            last = at;
            ++crossings;
        }
    }
    if (crossings >= 2) tone.frequency = (crossings - 1) * rate / (last - *first);
    return tone;
}

double streamRate(const Outcome& o) { return o.metadata() ? (*o.metadata())["sample_rate"].get<double>() : 0; }

TEST(CoreAudioModel, CapturesTheTappedToneInEveryOutputFormat) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        double rate;
        int channels;
        const char* encoding;
    } cases[] = {
        {"mono", {}, 48000, 1, "pcm_f32le"},
        {"stereo", {"--stereo"}, 48000, 2, "pcm_f32le"},
        {"16 kHz", {"--sample-rate", "16000"}, 16000, 1, "pcm_s16le"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = run({c.args, "proc=4242:440:0.5"});
        expectClean(o);
        EXPECT_EQ(o.exitStatus, 0);
        const auto meta = o.metadata();
        ASSERT_TRUE(meta);
        EXPECT_EQ((*meta)["sample_rate"].get<double>(), c.rate);
        EXPECT_EQ((*meta)["channels_per_frame"].get<int>(), c.channels);
        EXPECT_EQ((*meta)["encoding"].get<std::string>(), c.encoding);
        const std::vector<double> samples = firstChannel(o);
        ASSERT_GT(samples.size(), static_cast<std::size_t>(c.rate)) << "less than a second of audio";
        const Tone tone = measure(samples, c.rate, 0.3, 1.0);
        EXPECT_NEAR(tone.frequency, 440, 5);
        EXPECT_NEAR(tone.peak, 0.5, 0.03);
        if (c.channels == 2) {
            // Both channels carry the mixdown.
            for (std::size_t at = 0; at + 8 <= o.out.size(); at += 8)
                ASSERT_EQ(std::memcmp(&o.out[at], &o.out[at + 4], 4), 0) << "channels differ at byte " << at;
        }
    }
}

TEST(CoreAudioModel, TheTapGetsWhatTheCommandLineAsks) {
    const std::string twoPlayers = "proc=4242:440:0.4,proc=5151:1000:0.4";
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* tap;  // the tap's description as the model recorded it
        double heard;     // the one tone in the stream
    } cases[] = {
        {"include", {"--include-processes", "4242"}, "tap processes=4242 exclusive=0 mono=1 mixdown=1 private=1 mute=0", 440},
        {"exclude", {"--exclude-processes", "4242"}, "tap processes=4242 exclusive=1 mono=1 mixdown=1 private=1 mute=0", 1000},
        {"mute", {"--include-processes", "5151", "--mute"}, "tap processes=5151 exclusive=0 mono=1 mixdown=1 private=1 mute=1",
         1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = run({c.args, twoPlayers});
        expectClean(o);
        EXPECT_EQ(o.exitStatus, 0);
        EXPECT_TRUE(o.hasEvent(c.tap)) << "events:\n" << testing::PrintToString(o.events);
        EXPECT_TRUE(o.hasEvent("aggregate master=number"));
        const Tone tone = measure(firstChannel(o), 48000, 0.3, 1.0);
        EXPECT_NEAR(tone.frequency, c.heard, c.heard * 0.01);
        EXPECT_NEAR(tone.peak, 0.4, 0.03);
    }
}

TEST(CoreAudioModel, ATappedProcessThatExitsLeavesSilenceAndTheRunGoesOn) {
    const Outcome o = run({{"--include-processes", "4242"}, "proc=4242:440:0.5:0.8", 3.0});
    expectClean(o);
    EXPECT_EQ(o.exitStatus, 0);
    const std::vector<double> samples = firstChannel(o);
    ASSERT_GT(samples.size(), 48000U * 2);
    EXPECT_NEAR(measure(samples, 48000, 0.2, 0.6).frequency, 440, 5);
    EXPECT_EQ(measure(samples, 48000, 1.2, 2.0).peak, 0.0);
}

TEST(CoreAudioModel, ARefusedPermissionEndsTheRunWithOneErrorThatSaysWhereToGrantIt) {
    const Outcome o = run({{}, "proc=4242:440:0.5,permission=refused", 5.0});
    expectClean(o);
    EXPECT_EQ(o.exitStatus, 1);
    int errors = 0;
    const nlohmann::json* named = nullptr;
    for (const auto& line : o.lines) {
        if (line.value("message_type", "") != "error") continue;
        ++errors;
        if (line["data"].value("message", "").find("System Audio Recording") != std::string::npos) named = &line;
    }
    EXPECT_EQ(errors, 1) << o.err;
    ASSERT_NE(named, nullptr) << o.err;
    EXPECT_NE((*named)["data"]["context"].value("suggestion", "").find(
                  "System Settings > Privacy & Security > Screen & System Audio Recording"),
              std::string::npos);
    EXPECT_TRUE(o.out.empty()) << "zeros are no capture: " << o.out.size() << " bytes out";
}

TEST(CoreAudioModel, AStopSignalDuringAHeldPermissionPromptEndsTheRunWhenTheCallReturns) {
    const Outcome o = run({{}, "proc=4242:440:0.5,prompt=4", 1.5});
    expectClean(o);
    EXPECT_EQ(o.exitStatus, 0);
    // The prompt holds the call for 4 s; the run may not wait for more than the clean-up after it.
    EXPECT_LT(o.seconds, 4 + 3.0);
    // Said before the call that may open the dialog.
    std::size_t said = o.lines.size();
    std::size_t created = o.lines.size();
    for (std::size_t i = 0; i < o.lines.size(); ++i) {
        const auto& data = o.lines[i].value("data", nlohmann::json::object());
        const std::string message = data.is_object() ? data.value("message", "") : "";
        if (o.lines[i].value("message_type", "") == "info" && message.find("System Audio Recording") != std::string::npos &&
            said == o.lines.size())
            said = i;
        if (message == "Creating IO proc") created = i;
    }
    EXPECT_LT(said, o.lines.size()) << "no info line about the permission dialog";
    EXPECT_GT(said, created);
    EXPECT_TRUE(o.out.empty() || o.out.size() < 48000 * 4 / 2) << o.out.size() << " bytes after a stop";
}

TEST(CoreAudioModel, FramesThatArriveAtAnotherRateThanTheTapAnnouncesAreConverted) {
    for (const double delivered : {44100.0, 96000.0}) {
        SCOPED_TRACE(delivered);
        const Outcome o = run({{}, "proc=4242:440:0.5,tap_rate=48000,deliver_rate=" + std::to_string(delivered), 4.5});
        expectClean(o);
        EXPECT_EQ(o.exitStatus, 0);
        EXPECT_EQ(streamRate(o), 48000) << "the stream keeps the rate it announced";
        // Once the rate has been measured (the first second), the tone has its own pitch at the
        // announced rate: the stream's last second.
        const std::vector<double> samples = firstChannel(o);
        const double seconds = static_cast<double>(samples.size()) / 48000;
        ASSERT_GT(seconds, 2.5);
        const Tone tone = measure(samples, 48000, seconds - 1.2, seconds - 0.2);
        EXPECT_NEAR(tone.frequency, 440, 6);
        EXPECT_NE(o.find("Input frames arrived at another rate than the device announced; they were converted"), nullptr);
    }
}

TEST(CoreAudioModel, ANominalRateChangeMidRunIsFollowed) {
    const Outcome o = run({{}, "proc=4242:440:0.5,rate_change=1.0:44100", 3.5});
    expectClean(o);
    EXPECT_EQ(o.exitStatus, 0);
    EXPECT_EQ(streamRate(o), 48000);
    EXPECT_NE(o.find("Input sample rate changed"), nullptr) << o.err;
    const std::vector<double> samples = firstChannel(o);
    EXPECT_NEAR(measure(samples, 48000, 0.3, 0.9).frequency, 440, 5);
    EXPECT_NEAR(measure(samples, 48000, 1.6, 2.4).frequency, 440, 5);
}

TEST(CoreAudioModel, ALostServiceOrDeviceEndsTheRunWithAnError) {
    const struct {
        const char* name;
        const char* scenario;
        const char* message;
    } cases[] = {
        {"service restart", "proc=4242:440:0.5,restart_after=1.0", "Audio service restarted; the capture cannot continue"},
        {"aggregate dies", "proc=4242:440:0.5,die_after=1.0", "Audio device is no longer available"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = run({{}, c.scenario, -1, 15});
        expectClean(o);
        EXPECT_EQ(o.exitStatus, 1);
        EXPECT_NE(o.find(c.message), nullptr) << o.err;
        EXPECT_LT(o.seconds, 10);
    }
}

TEST(CoreAudioModel, AListenerCallUnderWayAtTeardownTouchesNothingFreed) {
    for (const char* when : {"during", "after"}) {
        SCOPED_TRACE(when);
        const Outcome o = run({{}, std::string("proc=4242:440:0.5,in_flight_listener=") + when, 1.5});
        expectClean(o);
        EXPECT_EQ(o.exitStatus, 0);
    }
}

TEST(CoreAudioModel, EachSetUpCallFailingInTurnLeavesNothingBehind) {
    const struct {
        const char* call;
        int exitStatus;
    } cases[] = {
        {"set.rnlp", 0},         // notifications then come on the main run loop
        {"listen.srst", 1},      // an unwatched restart would go unnoticed
        {"create_tap", 1},
        {"listen.tfmt", 1},
        {"get.tfmt", 0},         // only logged
        {"create_aggregate", 1},
        {"listen.livn", 1},
        {"listen.nsrt", 1},
        {"get.nsrt", 0},
        {"get.tuid", 1},
        {"set.tap#", 1},
        {"get.livn", 0},         // the readiness wait tries again
        {"get.sfmt", 0},         // read again
        {"create_ioproc", 1},
        {"get.tdsc", 0},         // the permission could not be checked: said, and the capture goes on
        {"set.tdsc", 0},
        {"start", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        // A run that must fail ends on its own; one that goes on is stopped.
        const Outcome o = run({{}, std::string("proc=4242:440:0.5,fail=") + c.call, c.exitStatus == 0 ? 2.0 : -1, 20});
        expectClean(o);
        EXPECT_EQ(o.exitStatus, c.exitStatus) << o.err.substr(o.err.size() > 3000 ? o.err.size() - 3000 : 0);
        EXPECT_TRUE(o.hasEvent(std::string("failed ") + c.call)) << "the failure was never injected";
    }
}

}  // namespace
