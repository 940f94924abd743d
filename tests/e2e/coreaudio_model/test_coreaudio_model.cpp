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

// The lines of one kind whose message contains `part`.
int countLines(const Outcome& o, const std::string& type, const std::string& part) {
    int count = 0;
    for (const auto& line : o.lines) {
        if (line.value("message_type", "") != type || !line.contains("data") || !line["data"].is_object()) continue;
        if (line["data"].value("message", "").find(part) != std::string::npos) ++count;
    }
    return count;
}

int errorLines(const Outcome& o) { return countLines(o, "error", ""); }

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
        // No sub-devices, no main sub-device: a number is no sub-device UID.
        EXPECT_TRUE(o.hasEvent("aggregate master=absent"));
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
        EXPECT_NE(o.find("Input frames arrive at another rate than the device announced; they are converted"), nullptr);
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
        {"listen.stm#", 0},      // the wait for the input stream asks by itself
        {"listen.dOut", 0},      // a new output device is then noticed by its silence
        {"listen.prs#", 0},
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

// --- What real Macs do beyond the headers, one key of BREVLO_CA_MODEL per row ------------------

// nsrt_rate, deliver_rate: the aggregate's nominal rate, the tap's format and the rate frames
// really come at disagree from the start. The pitch is right from the first second on.
TEST(CoreAudioModelMacs, RatesThatDisagreeAtTheStartKeepThePitchFromTheStart) {
    for (const char* rates : {"nsrt_rate=44100", "nsrt_rate=96000,deliver_rate=96000", "deliver_rate=44100"}) {
        SCOPED_TRACE(rates);
        const Outcome o = run({{}, std::string("proc=4242:440:0.5,") + rates, 3.0});
        expectClean(o);
        EXPECT_EQ(o.exitStatus, 0);
        const double rate = streamRate(o);
        const std::vector<double> samples = firstChannel(o);
        ASSERT_GT(samples.size(), static_cast<std::size_t>(rate * 1.5));
        EXPECT_NEAR(measure(samples, rate, 0.05, 0.8).frequency, 440, 6);
        EXPECT_NEAR(measure(samples, rate, 1.0, 1.5).frequency, 440, 6);
        EXPECT_EQ(errorLines(o), 0) << o.err;
    }
}

// deliver_change: the delivered rate alone changes mid-run, nothing notified. Measured all the
// time, the change is followed and said once.
TEST(CoreAudioModelMacs, ASilentChangeOfTheDeliveredRateIsFollowed) {
    const Outcome o = run({{}, "proc=4242:440:0.5,deliver_change=1.0:44100", 4.5});
    expectClean(o);
    EXPECT_EQ(o.exitStatus, 0);
    EXPECT_EQ(streamRate(o), 48000);
    const std::vector<double> samples = firstChannel(o);
    const double seconds = static_cast<double>(samples.size()) / 48000;
    ASSERT_GT(seconds, 3.5);
    EXPECT_NEAR(measure(samples, 48000, 0.2, 0.9).frequency, 440, 6);
    EXPECT_NEAR(measure(samples, 48000, 2.6, seconds - 0.2).frequency, 440, 6);
    EXPECT_EQ(countLines(o, "info", "Input frames arrive"), 1) << o.err;
}

// sfmt_ready_after: the aggregate's input stream appears after the tap joins it.
TEST(CoreAudioModelMacs, ALateInputStreamIsWaitedFor) {
    const Outcome o = run({{}, "proc=4242:440:0.5,sfmt_ready_after=0.4", 2.5});
    expectClean(o);
    EXPECT_EQ(o.exitStatus, 0) << o.err;
    EXPECT_NEAR(measure(firstChannel(o), 48000, 0.3, 1.0).frequency, 440, 5);
}

// tap_list_notify, tfmt_ready_after, private_listed: a young tap that does not answer yet is not
// gone, listed or not.
TEST(CoreAudioModelMacs, AYoungTapIsNotTakenForGone) {
    for (const char* extra : {"", ",private_listed=1"}) {
        SCOPED_TRACE(extra);
        const Outcome o = run({{}, std::string("proc=4242:440:0.5,tap_list_notify=1,tfmt_ready_after=0.6") + extra, 2.5});
        expectClean(o);
        EXPECT_EQ(o.exitStatus, 0) << o.err;
        EXPECT_EQ(errorLines(o), 0) << o.err;
        EXPECT_NEAR(measure(firstChannel(o), 48000, 0.3, 1.0).frequency, 440, 5);
    }
}

// permission=undetermined with prompt: the dialog holds the start; answered, the capture runs.
TEST(CoreAudioModelMacs, AnUndeterminedPermissionIsWaitedFor) {
    const Outcome o = run({{}, "proc=4242:440:0.5,permission=undetermined,prompt=1", 3.5});
    expectClean(o);
    EXPECT_EQ(o.exitStatus, 0) << o.err;
    EXPECT_EQ(errorLines(o), 0) << o.err;
    EXPECT_GE(countLines(o, "info", "System Audio Recording"), 1);
    EXPECT_NEAR(measure(firstChannel(o), 48000, 0.3, 1.0).frequency, 440, 5);
}

// permission=refused_at_set: the write of the description is refused, the read is not.
TEST(CoreAudioModelMacs, ARefusalAtTheWriteIsThePermissionError) {
    const Outcome o = run({{}, "proc=4242:440:0.5,permission=refused_at_set", -1, 15});
    expectClean(o);
    EXPECT_EQ(o.exitStatus, 1);
    EXPECT_EQ(errorLines(o), 1) << o.err;
    EXPECT_EQ(countLines(o, "error", "System Audio Recording"), 1) << o.err;
}

// permission=zeros: never asked, every call succeeds, only zeros while the tapped process plays.
TEST(CoreAudioModelMacs, ZerosWhileTappedProcessesPlayGiveOneWarningThatNamesThePermission) {
    const Outcome o = run({{}, "proc=4242:440:0.5,permission=zeros", 4.5});
    expectClean(o);
    EXPECT_EQ(o.exitStatus, 0) << o.err;
    int warnings = 0;
    for (const auto& line : o.lines)
        if (line.value("message_type", "") == "info" && line["data"].is_object() &&
            line["data"].value("context", nlohmann::json::object()).value("suggestion", "").find(
                "System Settings > Privacy & Security > Screen & System Audio Recording") != std::string::npos)
            ++warnings;
    EXPECT_EQ(warnings, 1) << o.err;
}

// prompt_timeout: the dialog gives up; every later call fails. One error line, exit 1, no hang.
TEST(CoreAudioModelMacs, APermissionDialogThatTimesOutEndsTheRun) {
    const Outcome o = run({{}, "proc=4242:440:0.5,permission=undetermined,prompt_timeout=1.5", -1, 15});
    expectClean(o);
    EXPECT_EQ(o.exitStatus, 1);
    EXPECT_EQ(errorLines(o), 1) << o.err;
    EXPECT_LT(o.seconds, 8);
    EXPECT_TRUE(o.hasEvent("permission dialog timed out"));
}

// output_switch: the default output device changes mid-run; the live aggregate gets zeros, no
// cycles or one channel. One warning, and the tone back within 2 s.
TEST(CoreAudioModelMacs, AnOutputSwitchGivesOneWarningAndTheToneBack) {
    const struct {
        const char* mode;
        std::vector<std::string> args;
    } cases[] = {{"zeros", {}}, {"stall", {}}, {"mono", {"--stereo"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const Outcome o = run({c.args, std::string("proc=4242:440:0.5,output_switch=1.0:44100:") + c.mode, 5.0});
        expectClean(o);
        EXPECT_EQ(o.exitStatus, 0) << o.err;
        EXPECT_EQ(streamRate(o), 48000);
        EXPECT_EQ(countLines(o, "info", "default output device changed"), 1) << o.err;
        EXPECT_EQ(errorLines(o), 0) << o.err;
        const std::vector<double> samples = firstChannel(o);
        const double seconds = static_cast<double>(samples.size()) / 48000;
        ASSERT_GT(seconds, 3.8);
        EXPECT_NEAR(measure(samples, 48000, 0.2, 0.9).frequency, 440, 6);
        // The switch comes about 1.3 s into the stream (the start's measurement holds 0.3 s).
        const Tone after = measure(samples, 48000, 3.4, seconds - 0.2);
        EXPECT_NEAR(after.frequency, 440, 6);
        EXPECT_NEAR(after.peak, 0.5, 0.05);
    }
}

// A rebuild whose calls fail: before the old device stopped, the old capture goes on (and the
// silence that follows tries again); after it, the capture is lost and said so. Either way
// nothing is left behind.
TEST(CoreAudioModelMacs, ARebuildThatFailsLeavesNothingBehind) {
    const struct {
        const char* call;
        int exitStatus;
    } cases[] = {{"create_tap@2", 0}, {"stop@1", 0}, {"create_ioproc@2", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        const Outcome o = run({{},
                               std::string("proc=4242:440:0.5,output_switch=1.0:44100:zeros,fail=") + c.call,
                               c.exitStatus == 0 ? 4.0 : -1,
                               15});
        expectClean(o);
        EXPECT_EQ(o.exitStatus, c.exitStatus) << o.err;
        const std::string call(c.call);
        EXPECT_TRUE(o.hasEvent("failed " + call.substr(0, call.find('@')))) << "the failure was never injected";
        if (c.exitStatus == 0) {
            const std::vector<double> samples = firstChannel(o);
            const double seconds = static_cast<double>(samples.size()) / 48000;
            ASSERT_GT(seconds, 3.0);
            EXPECT_NEAR(measure(samples, 48000, seconds - 0.8, seconds - 0.2).frequency, 440, 6);
        } else {
            EXPECT_NE(o.find("The capture could not be set up again; it cannot continue"), nullptr) << o.err;
        }
    }
}

// no_io: the device starts and its IO proc is never called: a warning within 3 s, and a clean stop.
TEST(CoreAudioModelMacs, IOThatNeverStartsIsWarnedAbout) {
    const Outcome o = run({{}, "proc=4242:440:0.5,no_io=1", 3.6});
    expectClean(o);
    EXPECT_EQ(o.exitStatus, 0) << o.err;
    EXPECT_EQ(countLines(o, "info", "No audio arrives"), 1) << o.err;
    EXPECT_EQ(errorLines(o), 0) << o.err;
}

// null_buffers: a cycle whose buffer has NULL data still takes its time.
TEST(CoreAudioModelMacs, NullBuffersKeepTheStreamAndItsTimeGoing) {
    const Outcome o = run({{}, "proc=4242:440:0.5,null_buffers=every:2", 3.5});
    expectClean(o);
    EXPECT_EQ(o.exitStatus, 0) << o.err;
    const double seconds = static_cast<double>(firstChannel(o).size()) / 48000;
    EXPECT_GT(seconds, 0.85 * (o.seconds - 0.6)) << "the stream lost the NULL cycles' time";
    EXPECT_EQ(errorLines(o), 0) << o.err;
}

// create_tap_result=unknown: noErr and no tap is a failed creation.
TEST(CoreAudioModelMacs, ATapCreationWithoutATapFails) {
    const Outcome o = run({{}, "proc=4242:440:0.5,create_tap_result=unknown", -1, 15});
    expectClean(o);
    EXPECT_EQ(o.exitStatus, 1);
    EXPECT_NE(o.find("Failed to create audio tap"), nullptr) << o.err;
}

// strict_aggregate: a HAL that checks the description's types; "master" is a UID or absent.
TEST(CoreAudioModelMacs, AnAggregateDescriptionWithTheHeadersTypesIsAccepted) {
    const Outcome o = run({{}, "proc=4242:440:0.5,strict_aggregate=1", 2.0});
    expectClean(o);
    EXPECT_EQ(o.exitStatus, 0) << o.err;
    EXPECT_TRUE(o.hasEvent("aggregate master=absent"));
    EXPECT_NEAR(measure(firstChannel(o), 48000, 0.3, 1.0).frequency, 440, 5);
}

// proc START_AFTER_S: a process that starts after a capture of all processes is heard.
TEST(CoreAudioModelMacs, AProcessStartedAfterAGlobalTapIsHeard) {
    const Outcome o = run({{}, "proc=5151:1000:0.4:-1:1.0", 3.5});
    expectClean(o);
    EXPECT_EQ(o.exitStatus, 0) << o.err;
    const std::vector<double> samples = firstChannel(o);
    const double seconds = static_cast<double>(samples.size()) / 48000;
    ASSERT_GT(seconds, 2.5);
    const Tone tone = measure(samples, 48000, 2.0, seconds - 0.2);
    EXPECT_NEAR(tone.frequency, 1000, 10);
    EXPECT_NEAR(tone.peak, 0.4, 0.03);
}

// tap_in_use_destroy: the aggregate goes before its tap, so neither HAL answer matters.
TEST(CoreAudioModelMacs, TheAggregateIsDestroyedBeforeItsTap) {
    for (const char* how : {"notify", "nope"}) {
        SCOPED_TRACE(how);
        const Outcome o = run({{}, std::string("proc=4242:440:0.5,tap_in_use_destroy=") + how, 1.5});
        expectClean(o);
        EXPECT_EQ(o.exitStatus, 0) << o.err;
        EXPECT_EQ(errorLines(o), 0) << o.err;
        EXPECT_FALSE(o.hasEvent("tap destroyed while an aggregate holds it"));
        EXPECT_FALSE(o.hasEvent("tap destruction refused"));
    }
}

}  // namespace
