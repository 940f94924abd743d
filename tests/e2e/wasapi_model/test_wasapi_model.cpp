// brevlo-wasapi-model.exe end to end under Wine: the real entry point over the Windows layer over
// the WASAPI model, one scripted run per row, interrupted with Ctrl-C (as Wine delivers a
// SIGINT). Each run's stdout is read back as PCM (which tones, how loud, in wall time), its
// stderr as JSON lines (tests/support/message_decoder), and the model's last line says whether
// every COM object was released.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "support/child_process_windows.h"
#include "support/message_decoder.h"
#include "tone_windows.h"

namespace brevlo {
namespace {

constexpr double kRate = 48000;
// The stream runs this far behind the clock (LoopbackCapture::kHoldBackSeconds).
constexpr double kHoldBack = 0.05;

std::string binary() { return test::windowsPathOf(BREVLO_WASAPI_MODEL_BINARY); }

struct Outcome {
    std::optional<DWORD> exitCode;
    std::vector<float> samples;
    std::uint32_t channels = 0;
    std::vector<Message> messages;
    std::vector<std::string> otherLines;  // "Error: " lines, the model's own
    // By the child's own clock (the system clock, which Wine shares), to the capture thread's end
    // from the stream's start (before the device starts), and to the interrupt's line from the
    // device's start (after it): the stream's length, less the hold-back, lies between the two.
    double secondsToCaptureEnd = 0;
    double secondsToInterrupt = 0;
    std::optional<std::chrono::system_clock::time_point> interruptedAt;  // Stop::duringSetUp

    std::vector<std::string> logged(MessageType type) const {
        std::vector<std::string> texts;
        for (const Message& message : messages)
            if (message.type() == type && message.data())
                if (const auto* data = std::get_if<LogData>(&*message.data())) texts.push_back(data->message);
        return texts;
    }
    bool has(MessageType type) const {
        return std::any_of(messages.begin(), messages.end(), [&](const Message& m) { return m.type() == type; });
    }
    std::optional<std::string> modelLine() const {
        for (const std::string& line : otherLines)
            if (line.rfind("{\"wasapi_model\":\"objects\"", 0) == 0) return line;
        return std::nullopt;
    }
    std::vector<std::string> errorLines() const {
        std::vector<std::string> errors;
        for (const std::string& line : otherLines)
            if (line.rfind("Error: ", 0) == 0) errors.push_back(line);
        return errors;
    }
    double seconds() const { return channels == 0 ? 0 : samples.size() / channels / kRate; }
    std::complex<double> tone(double hz, double from, double to) const {
        return toneIn(samples, channels, kRate, hz, from, to);
    }
};

enum class Stop { afterSeconds, duringSetUp, never };

Outcome run(std::vector<std::string> arguments, const std::string& script, Stop stop = Stop::afterSeconds,
            double seconds = 0.9) {
    Outcome outcome;
    test::WindowsChildProcess child;
    std::atomic<bool> streamStarted{false};
    std::atomic<bool> breakSent{false};
    const auto onLine = [&](const std::string& line) {
        // The first line comes once the stop handlers are in place and before the tap exists.
        if (stop == Stop::duringSetUp && !breakSent.exchange(true) && child.interrupt())
            outcome.interruptedAt = std::chrono::system_clock::now();
        if (line.find("\"stream_start\"") != std::string::npos) streamStarted = true;
    };
    if (!child.start(binary(), {std::move(arguments), {{"BREVLO_WASAPI_MODEL", script}}}, onLine)) {
        ADD_FAILURE() << child.failure();
        return outcome;
    }
    if (stop == Stop::afterSeconds) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!streamStarted && std::chrono::steady_clock::now() < limit && !child.wait(5)) {
        }
        if (streamStarted) {
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            EXPECT_TRUE(child.interrupt()) << "interrupt " << GetLastError();
        }
    }
    outcome.exitCode = child.wait(20000);
    EXPECT_TRUE(outcome.exitCode) << "the run did not end";
    std::size_t start = 0;
    const std::string& err = child.err();
    for (std::size_t end; (end = err.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = err.substr(start, end - start);
        EXPECT_EQ(line.find('\r'), std::string::npos) << "a line with a CR: " << line;
        try {
            outcome.messages.push_back(test::decodeMessage(line));
        } catch (const test::DecodingError&) {
            outcome.otherLines.push_back(line);
        }
    }
    // Against the child's own times, not against when its lines were read here.
    std::optional<std::chrono::system_clock::time_point> started;
    std::optional<std::chrono::system_clock::time_point> running;
    for (const Message& message : outcome.messages) {
        if (message.type() == MessageType::streamStart) started = message.timestamp();
        const auto* data = message.data() ? std::get_if<LogData>(&*message.data()) : nullptr;
        if (data == nullptr) continue;
        if (data->message == "Audio device started successfully") running = message.timestamp();
        if (started && data->message == "Capture thread ended")
            outcome.secondsToCaptureEnd = std::chrono::duration<double>(message.timestamp() - *started).count();
        if (running && data->message == "Received SIGINT, initiating graceful shutdown...")
            outcome.secondsToInterrupt = std::chrono::duration<double>(message.timestamp() - *running).count();
    }
    for (const Message& message : outcome.messages)
        if (message.type() == MessageType::metadata && message.data())
            if (const auto* metadata = std::get_if<AudioStreamMetadata>(&*message.data()))
                outcome.channels = metadata->channelsPerFrame();
    outcome.samples.resize(child.out().size() / sizeof(float));
    std::memcpy(outcome.samples.data(), child.out().data(), outcome.samples.size() * sizeof(float));
    return outcome;
}

void expectAllReleased(const Outcome& o) {
    const std::optional<std::string> line = o.modelLine();
    ASSERT_TRUE(line) << "the model said nothing of its objects";
    EXPECT_NE(line->find("\"alive\":0,"), std::string::npos) << *line;
}

struct ModelCase {
    const char* name;
    std::string script;
    std::vector<std::string> arguments;
    std::vector<Window> windows;
    std::uint32_t channels = 1;
    std::vector<std::string> infoLines = {};  // lines the run must log at level info, each as often as listed
};

void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }

class WasapiModelRun : public ::testing::TestWithParam<ModelCase> {};

TEST_P(WasapiModelRun, StreamsTheTargetsInWallTimeAndEndsClean) {
    const ModelCase& c = GetParam();
    const Outcome o = run(c.arguments, c.script);
    ASSERT_EQ(o.exitCode, 0U) << o.errorLines().size();
    EXPECT_TRUE(o.has(MessageType::streamStart));
    EXPECT_TRUE(o.has(MessageType::streamStop));
    EXPECT_TRUE(o.errorLines().empty());
    EXPECT_TRUE(o.logged(MessageType::error).empty());
    EXPECT_EQ(o.channels, c.channels);
    // The stream is as long as the capture ran, a hold-back behind the clock: the device starts
    // after the stream's line and before the line that says it started, and the capture stops
    // after the interrupt's line and before the capture thread's last one. Those bounds hold
    // however late the child's threads ran (the log's times are whole milliseconds).
    EXPECT_LE(o.seconds(), o.secondsToCaptureEnd - kHoldBack + 0.002) << "capture ended " << o.secondsToCaptureEnd;
    EXPECT_GE(o.seconds(), o.secondsToInterrupt - kHoldBack - 0.002) << "interrupted " << o.secondsToInterrupt;
    EXPECT_GT(o.secondsToInterrupt, 0.5) << "the interrupt came before the run was under way";
    expectToneWindows(c.windows, [&](double hz, double from, double to) { return o.tone(hz, from, to); });
    const std::vector<std::string> info = o.logged(MessageType::info);
    for (const std::string& line : c.infoLines)
        EXPECT_EQ(std::count(info.begin(), info.end(), line), std::count(c.infoLines.begin(), c.infoLines.end(), line))
            << line;
    expectAllReleased(o);
}

const std::string kThree = "proc=100:440:0.5,proc=101:660:0.25,proc=200:880:0.3,parent=101:300";

INSTANTIATE_TEST_SUITE_P(
    Runs, WasapiModelRun,
    ::testing::Values(
        ModelCase{"all_processes", kThree, {}, {{0.1, 0.7, 440, 0.5}, {0.1, 0.7, 660, 0.25}, {0.1, 0.7, 880, 0.3}}},
        ModelCase{"include_tree",
                  kThree,
                  {"--include-processes", "300"},
                  {{0.1, 0.7, 660, 0.25}, {0.1, 0.7, 440, 0}, {0.1, 0.7, 880, 0}}},
        ModelCase{"include_several_nested_once",
                  kThree,
                  {"--include-processes", "300", "101", "200"},
                  {{0.1, 0.7, 660, 0.25}, {0.1, 0.7, 880, 0.3}, {0.1, 0.7, 440, 0}}},
        ModelCase{"exclude_tree",
                  kThree,
                  {"--exclude-processes", "300"},
                  {{0.1, 0.7, 440, 0.5}, {0.1, 0.7, 880, 0.3}, {0.1, 0.7, 660, 0}}},
        ModelCase{"exclude_several",
                  kThree,
                  {"--exclude-processes", "300", "200"},
                  {{0.1, 0.7, 440, 0.5}, {0.1, 0.7, 660, 0}, {0.1, 0.7, 880, 0}}},
        ModelCase{"exclude_several_session_opens",
                  "proc=100:440:0.5,proc=200:880:0.3,proc=400:660:0.25,session_start=400:0.4,parent=301:300",
                  {"--exclude-processes", "200", "300"},
                  {{0.1, 0.3, 440, 0.5},
                   {0.55, 0.8, 440, 0.5},
                   {0.1, 0.3, 660, 0},
                   {0.55, 0.8, 660, 0.25},
                   {0.1, 0.8, 880, 0}}},
        // 400's session opens above 101, which has a client: 400's client takes 101's over, and
        // 101 is heard once all along.
        ModelCase{"exclude_several_ancestor_session_opens",
                  "proc=101:660:0.5,parent=101:400,session_start=400:0.4,proc=200:880:0.3,parent=301:300",
                  {"--exclude-processes", "200", "300"},
                  {{0.1, 0.8, 660, 0.5}, {0.1, 0.35, 660, 0.5}, {0.5, 0.8, 660, 0.5}, {0.1, 0.8, 880, 0}},
                  1,
                  {"A new session's process holds captured processes in its tree; its client takes theirs over"}},
        ModelCase{"target_exits",
                  "proc=100:440:0.5:0.4",
                  {"--include-processes", "100"},
                  {{0.1, 0.35, 440, 0.5}, {0.45, 0.75, 440, 0}}},
        ModelCase{"include_one_target_exits",
                  "proc=100:440:0.5:0.4,proc=200:880:0.3",
                  {"--include-processes", "100", "200"},
                  {{0.1, 0.45, 880, 0.3}, {0.5, 0.8, 880, 0.3}, {0.1, 0.35, 440, 0.5}, {0.45, 0.8, 440, 0}},
                  1,
                  {"A captured process ended; its capture is released"}},
        ModelCase{"target_exits_no_packets",
                  "proc=100:440:0.5:0.4,silence=none",
                  {"--include-processes", "100"},
                  {{0.1, 0.35, 440, 0.5}, {0.45, 0.75, 440, 0}}},
        ModelCase{"gap", "proc=100:440:0.5,gap=0.3:0.2", {}, {{0.05, 0.28, 440, 0.5}, {0.53, 0.8, 440, 0.5}}},
        ModelCase{
            "discontinuity", "proc=100:440:0.5,discontinuity=0.4", {}, {{0.05, 0.35, 440, 0.5}, {0.5, 0.8, 440, 0.5}}},
        ModelCase{"device_change",
                  "proc=100:440:0.5,device_change=0.4",
                  {},
                  {{0.05, 0.35, 440, 0.5}, {0.55, 0.8, 440, 0.5}},
                  1,
                  {"The default playback device changed; the capture goes on"}},
        ModelCase{"stereo", "proc=100:440:0.5", {"--stereo"}, {{0.1, 0.7, 440, 0.5}}, 2},
        ModelCase{"oldest_supported_build", "proc=100:440:0.5,build=19041", {}, {{0.1, 0.7, 440, 0.5}}}),
    [](const auto& param) { return std::string(param.param.name); });

// Runs that Windows, or the model, refuse: one "Error: " line and exit status 1.
struct RefusalCase {
    const char* name;
    std::string script;
    std::vector<std::string> arguments;
    const char* error;  // in the "Error: " line
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class WasapiModelRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(WasapiModelRefusal, EndsWithOneErrorLineAndExitStatusOne) {
    const RefusalCase& c = GetParam();
    const Outcome o = run(c.arguments, c.script, Stop::never);
    EXPECT_EQ(o.exitCode, 1U);
    const std::vector<std::string> errors = o.errorLines();
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_NE(errors.front().find(c.error), std::string::npos) << errors.front();
    EXPECT_FALSE(o.has(MessageType::streamStart));
    EXPECT_TRUE(o.samples.empty());
    expectAllReleased(o);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, WasapiModelRefusal,
    ::testing::Values(RefusalCase{"mute", "proc=100:440:0.5", {"--mute"}, "--mute is not available on Windows"},
                      RefusalCase{"mute_with_processes",
                                  "proc=100:440:0.5",
                                  {"--include-processes", "100", "--mute"},
                                  "--mute is not available on Windows"},
                      RefusalCase{"build_before_2004",
                                  "proc=100:440:0.5,build=18363",
                                  {},
                                  "needs Windows 10 version 2004 (build 19041) or later; this is build 18363"},
                      // What Wine answers: process loopback does not exist there.
                      RefusalCase{"activation_fails",
                                  "proc=100:440:0.5,activate_fail=0x80070002",
                                  {"--include-processes", "100"},
                                  "failure"},
                      RefusalCase{"no_such_process", "proc=100:440:0.5", {"--include-processes", "555"}, "failure"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(WasapiModel, AFailedActivationIsLoggedWithItsHresult) {
    const Outcome o = run({"--include-processes", "100"}, "proc=100:440:0.5,activate_fail=0x80070002", Stop::never);
    const std::vector<std::string> errors = o.logged(MessageType::error);
    EXPECT_NE(std::find(errors.begin(), errors.end(), "Failed to open a process-loopback client"), errors.end());
    EXPECT_NE(std::find(errors.begin(), errors.end(), "Failed to create audio tap"), errors.end());
}

TEST(WasapiModel, MoreListedTreesThanACaptureThreadWaitsOnAreRefusedWhole) {
    std::string script = "proc=100:440:0.5";
    std::vector<std::string> arguments{"--include-processes"};
    for (int pid = 200; pid < 264; ++pid) {
        script += ",proc=" + std::to_string(pid) + ":880:0.01";
        arguments.push_back(std::to_string(pid));
    }
    const Outcome o = run(arguments, script, Stop::never);
    EXPECT_EQ(o.exitCode, 1U);
    EXPECT_EQ(o.errorLines().size(), 1U);
    const std::vector<std::string> errors = o.logged(MessageType::error);
    EXPECT_NE(std::find(errors.begin(), errors.end(), "More processes listed than can be captured at once"),
              errors.end());
    EXPECT_TRUE(o.samples.empty());
    expectAllReleased(o);
}

TEST(WasapiModel, CtrlCDuringSetUpEndsTheRunOnceItIsSetUp) {
    // Leaving out two processes of sixty gives the other fifty-eight a client each, activated one
    // after the other: a set-up long enough for the interrupt to land inside it.
    std::string script = "proc=100:440:0.5,proc=101:660:0.5";
    for (int pid = 200; pid < 258; ++pid) script += ",proc=" + std::to_string(pid) + ":880:0.01";
    const Outcome o = run({"--exclude-processes", "100", "101"}, script, Stop::duringSetUp);
    EXPECT_EQ(o.exitCode, 0U);
    ASSERT_TRUE(o.interruptedAt);
    const auto streamStart = std::find_if(o.messages.begin(), o.messages.end(),
                                          [](const Message& m) { return m.type() == MessageType::streamStart; });
    ASSERT_NE(streamStart, o.messages.end());
    EXPECT_LT(*o.interruptedAt, streamStart->timestamp()) << "the interrupt came after the set-up";
    const std::vector<std::string> info = o.logged(MessageType::info);
    EXPECT_NE(std::find(info.begin(), info.end(), "Received SIGINT, initiating graceful shutdown..."), info.end());
    EXPECT_TRUE(o.has(MessageType::streamStop));
    EXPECT_TRUE(o.errorLines().empty());
    EXPECT_LT(o.seconds(), 0.2) << "the run went on after its set-up";
    expectAllReleased(o);
}

std::size_t countOf(const std::vector<std::string>& texts, const std::string& text) {
    return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), text));
}

// Far more short-lived sessions over the run than a capture thread can wait on at once: each one
// is heard while it plays and gone after it ends, the client of each ended process is released
// and its slot taken by a later one, and the steady tone beside them goes on without a hole or a
// jump of its phase.
TEST(WasapiModel, ShortLivedSessionsComeAndGoBeyondTheWaitLimit) {
    constexpr int kSessions = 72;
    constexpr double kFirst = 0.2;
    constexpr double kEvery = 0.05;
    constexpr double kPlays = 0.25;
    std::string script = "proc=100:440:0.4,proc=200:660:0.4,parent=301:300";
    for (int i = 0; i < kSessions; ++i) {
        const double start = kFirst + i * kEvery;
        script += ",proc=" + std::to_string(1000 + i) + ":" + std::to_string(1000 + 150 * i) +
                  ":0.2:" + std::to_string(start + kPlays) + ":" + std::to_string(start);
    }
    const double last = kFirst + (kSessions - 1) * kEvery + kPlays;
    const Outcome o = run({"--exclude-processes", "200", "300"}, script, Stop::afterSeconds, last + 0.5);
    ASSERT_EQ(o.exitCode, 0U);
    EXPECT_TRUE(o.errorLines().empty());
    EXPECT_TRUE(o.logged(MessageType::error).empty());
    ASSERT_GT(o.seconds(), last + 0.2);
    for (int i = 0; i < kSessions; ++i) {
        const double start = kFirst + i * kEvery;
        const double hz = 1000 + 150 * i;
        EXPECT_NEAR(std::abs(o.tone(hz, start + 0.06, start + kPlays - 0.01)), 0.2, 0.02) << "session " << i;
        EXPECT_LT(std::abs(o.tone(hz, start + kPlays + 0.02, start + kPlays + 0.2)), 0.01) << "session " << i;
    }
    std::optional<std::complex<double>> firstPhase;
    for (double from = 0.1; from + 0.1 <= last + 0.2; from += 0.1) {
        const std::complex<double> steady = o.tone(440, from, from + 0.1);
        EXPECT_NEAR(std::abs(steady), 0.4, 0.02) << "440 Hz in " << from;
        if (!firstPhase) firstPhase = steady;
        EXPECT_LT(std::abs(std::arg(steady / *firstPhase)), 0.05) << "phase in " << from;
    }
    EXPECT_LT(std::abs(o.tone(660, 0.1, last)), 0.01) << "an excluded process was heard";
    const std::vector<std::string> info = o.logged(MessageType::info);
    EXPECT_EQ(countOf(info, "Capturing a process that opened an audio session"), std::size_t{kSessions});
    EXPECT_GE(countOf(info, "A captured process ended; its capture is released"), std::size_t{kSessions - 1});
    EXPECT_EQ(countOf(info,
                      "More processes have audio sessions than can be captured one by one; this one is not "
                      "heard until a captured one ends"),
              0U);
    expectAllReleased(o);
}

// More processes with a session at once than there are slots: those that find none are named in
// one info line each, and the first of them is heard once a captured process ends.
TEST(WasapiModel, ProcessesBeyondTheWaitLimitAreNamedAndHeardOnceASlotFrees) {
    std::string script = "proc=100:440:0.3:0.5,proc=200:660:0.4,parent=301:300";
    // 100 and 101..165: 66 processes to capture, 63 slots.
    for (int pid = 101; pid <= 162; ++pid) script += ",proc=" + std::to_string(pid) + ":880:0.005";
    script += ",proc=163:1500:0.3,proc=164:1700:0.3,proc=165:1900:0.3";
    const Outcome o = run({"--exclude-processes", "200", "300"}, script, Stop::afterSeconds, 1.8);
    ASSERT_EQ(o.exitCode, 0U);
    EXPECT_TRUE(o.errorLines().empty());
    const std::string leftOut =
        "More processes have audio sessions than can be captured one by one; this one is not heard until a captured "
        "one ends";
    std::vector<std::string> named;
    for (const Message& message : o.messages)
        if (message.type() == MessageType::info && message.data())
            if (const auto* data = std::get_if<LogData>(&*message.data()); data != nullptr && data->message == leftOut)
                for (const auto& [key, value] : data->context.value_or(LogContext{}))
                    if (key == "pid") named.push_back(value);
    EXPECT_EQ(named, (std::vector<std::string>{"163", "164", "165"}));
    EXPECT_NEAR(std::abs(o.tone(440, 0.1, 0.45)), 0.3, 0.02);
    EXPECT_LT(std::abs(o.tone(1500, 0.1, 0.45)), 0.01) << "163 was heard before a slot freed";
    EXPECT_NEAR(std::abs(o.tone(1500, 1.1, 1.6)), 0.3, 0.02) << "163 was not heard once 100 ended";
    EXPECT_LT(std::abs(o.tone(1700, 0.1, 1.6)), 0.01);
    EXPECT_LT(std::abs(o.tone(1900, 0.1, 1.6)), 0.01);
    expectAllReleased(o);
}

TEST(WasapiModel, AScriptItCannotReadIsRefusedLoudly) {
    const Outcome o = run({}, "proc=100:440", Stop::never);
    EXPECT_EQ(o.exitCode, 2U);
    ASSERT_FALSE(o.otherLines.empty());
    EXPECT_NE(o.otherLines.front().find("BREVLO_WASAPI_MODEL: cannot read 'proc=100:440'"), std::string::npos)
        << o.otherLines.front();
}

}  // namespace
}  // namespace brevlo
