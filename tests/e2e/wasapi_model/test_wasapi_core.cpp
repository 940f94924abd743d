// The Windows layer end to end under the capture core: AudioTapManager and AudioRecorder over
// WasapiHardware over the WASAPI model, one scripted run per row. Every run's stream is read
// back: which tones it holds and how loud, that it stays in wall time (its length, and a tone's
// phase on both sides of a gap), which process-loopback clients the layer activated, and that the
// model's COM objects were all released in the end.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/audio_recorder.h"
#include "core/audio_tap_manager.h"
#include "core/brevlo_error.h"
#include "platform/windows/wasapi_hardware.h"
#include "platform/windows/wasapi_processes.h"
#include "support/capturing_logger.h"
#include "support/recording_output_handler.h"
#include "support/wasapi_model/wasapi_model.h"
#include "tone_windows.h"

namespace brevlo {
namespace {

using wasapi_model::ModelSystem;
using wasapi_model::objectCounts;
using wasapi_model::Scenario;

constexpr double kRate = 48000;
constexpr double kHoldBack = windows::LoopbackCapture::kHoldBackSeconds;
// Brevlo's own PID in an expected activation.
constexpr int kOwnPID = -1;

struct CaptureRun {
    std::vector<float> samples;
    std::uint32_t channels = 0;
    // By the test's clock: from before the start to after the stop, and from the start's return
    // to the stop's call.
    double wallSeconds = 0;
    double runningSeconds = 0;
    std::vector<ModelSystem::Activation> activations;
    std::vector<ModelSystem::Activation> liveBeforeStop;  // the clients the layer held at the end
    std::vector<std::string> messages;                    // what the layer and the core logged
    std::optional<BrevloError> error;
    int notificationsLeft = 0;
    long objectsAlive = 0;
    std::string aliveKinds;

    double seconds() const { return channels == 0 ? 0 : samples.size() / channels / kRate; }

    // The tone at `hz` in channel 0 between two stream times: its amplitude, and its phase
    // against the stream's own frame count (equal in every window while the stream keeps time).
    std::complex<double> tone(double hz, double from, double to) const {
        return toneIn(samples, channels, kRate, hz, from, to);
    }
    std::size_t zeroFrames(double from, double to) const {
        std::size_t zeros = 0;
        const auto last = std::min(static_cast<std::size_t>(to * kRate), samples.size() / channels);
        for (auto frame = static_cast<std::size_t>(from * kRate); frame < last; ++frame)
            if (samples[frame * channels] == 0.0f) ++zeros;
        return zeros;
    }
};

CaptureRun capture(const std::string& script, std::vector<std::int32_t> pids, bool exclusive, bool mono,
                   double seconds) {
    CaptureRun run;
    test::ScopedLogger logger;
    {
        auto model = std::make_shared<ModelSystem>(Scenario::parse(script));
        {
            windows::WasapiHardware hardware(model);
            hardware.setDeviceLostHandler([] {});
            AudioTapManager taps(hardware);
            try {
                taps.setupAudioTap(TapConfiguration(std::move(pids), TapMuteBehavior::unmuted, exclusive, mono));
            } catch (const BrevloError& error) {
                run.error = error;
            }
            if (!run.error) {
                auto output = std::make_shared<test::RecordingOutputHandler>();
                AudioRecorder recorder(hardware, *taps.getDeviceID(), output, std::nullopt, 0.1);
                run.channels = recorder.outputFormat().mChannelsPerFrame;
                const auto started = std::chrono::steady_clock::now();
                recorder.startRecording();
                const auto running = std::chrono::steady_clock::now();
                std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
                run.liveBeforeStop = model->liveClients();
                run.runningSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - running).count();
                recorder.stopRecording();
                run.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
                const std::vector<std::uint8_t> bytes = output->bytes();
                run.samples.resize(bytes.size() / sizeof(float));
                std::memcpy(run.samples.data(), bytes.data(), run.samples.size() * sizeof(float));
            }
        }
        run.activations = model->activations();
        run.notificationsLeft = model->registeredNotifications();
    }
    run.messages = logger->messages();
    const wasapi_model::ObjectCounts counts = objectCounts();
    run.objectsAlive = counts.alive;
    run.aliveKinds = counts.aliveKinds;
    return run;
}

// A tone expected at an amplitude (0: absent) between two stream times.
struct CaptureCase {
    const char* name;
    std::string script;
    std::vector<std::int32_t> pids;
    bool exclusive;
    std::vector<ModelSystem::Activation> activations;
    std::vector<Window> windows;
    double seconds = 0.8;
    bool mono = false;
    // Stretches that must hold nothing but zeros, and the least of them a lost stretch leaves.
    std::vector<Window> zeros = {};
    double minimumLostSeconds = 0;
    // The clients still held just before the stop, when given, and lines the run must log (each
    // as often as it is listed).
    std::optional<std::vector<ModelSystem::Activation>> liveAtEnd = std::nullopt;
    std::vector<std::string> logged = {};
    // When given: no frame past the first 0.1 s louder than this, and no two in a row at zero,
    // so that nothing was heard twice or lost.
    double peak = 0;
};

void expectActivations(const std::vector<ModelSystem::Activation>& got,
                       const std::vector<ModelSystem::Activation>& expected, const char* what) {
    ASSERT_EQ(got.size(), expected.size()) << what;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const int pid = expected[i].pid == kOwnPID ? static_cast<int>(GetCurrentProcessId()) : expected[i].pid;
        EXPECT_EQ(got[i].pid, pid) << what << " " << i;
        EXPECT_EQ(got[i].exclude, expected[i].exclude) << what << " " << i;
    }
}

void PrintTo(const CaptureCase& c, std::ostream* os) { *os << c.name; }

class WasapiCoreCapture : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(WasapiCoreCapture, HoldsTheTargetsInWallTimeAndReleasesEverything) {
    const CaptureCase& c = GetParam();
    const CaptureRun run = capture(c.script, c.pids, c.exclusive, c.mono, c.seconds);
    ASSERT_FALSE(run.error) << run.error->text();
    EXPECT_EQ(run.channels, c.mono ? 1U : 2U);

    expectActivations(run.activations, c.activations, "activation");
    if (c.liveAtEnd) expectActivations(run.liveBeforeStop, *c.liveAtEnd, "live client");
    for (const std::string& line : c.logged)
        EXPECT_EQ(std::count(run.messages.begin(), run.messages.end(), line),
                  std::count(c.logged.begin(), c.logged.end(), line))
            << line;

    // Stream time is wall time: the stream runs a fixed hold-back behind the clock, whatever the
    // clients delivered, from the device's start to its stop. The clock read around the start and
    // the stop bounds it on both sides, however late the threads ran on a busy machine (the
    // frames of a time line floor, hence the frame's worth).
    const double frame = 1 / kRate;
    EXPECT_LE(run.seconds(), run.wallSeconds - kHoldBack + frame) << "wall " << run.wallSeconds;
    EXPECT_GE(run.seconds(), run.runningSeconds - kHoldBack - frame) << "running " << run.runningSeconds;

    expectToneWindows(c.windows, [&](double hz, double from, double to) { return run.tone(hz, from, to); });
    for (const Window& z : c.zeros) {
        const auto frames = static_cast<std::size_t>(z.to * kRate) - static_cast<std::size_t>(z.from * kRate);
        EXPECT_EQ(run.zeroFrames(z.from, z.to), frames) << "zeros in " << z.from << "-" << z.to;
    }
    if (c.peak > 0) {
        float loudest = 0;
        std::size_t zerosInARow = 0;
        std::size_t longestZeros = 0;
        for (std::size_t i = static_cast<std::size_t>(0.1 * kRate) * run.channels; i < run.samples.size();
             i += run.channels) {
            loudest = std::max(loudest, std::abs(run.samples[i]));
            zerosInARow = run.samples[i] == 0.0f ? zerosInARow + 1 : 0;
            longestZeros = std::max(longestZeros, zerosInARow);
        }
        EXPECT_LE(loudest, c.peak * 1.01) << "heard twice";
        EXPECT_LT(longestZeros, 2U) << "lost";
    }
    if (c.minimumLostSeconds > 0) {
        EXPECT_GE(run.zeroFrames(0.3, 0.5), static_cast<std::size_t>(c.minimumLostSeconds * kRate));
    }

    EXPECT_EQ(run.notificationsLeft, 0);
    EXPECT_EQ(run.objectsAlive, 0) << run.aliveKinds;
}

const std::string kThree = "proc=100:440:0.5,proc=101:660:0.25,proc=200:880:0.3,parent=101:300";

INSTANTIATE_TEST_SUITE_P(
    Runs, WasapiCoreCapture,
    ::testing::Values(
        CaptureCase{"all_processes",
                    kThree,
                    {},
                    true,
                    {{kOwnPID, true}},
                    {{0.1, 0.7, 440, 0.5}, {0.1, 0.7, 660, 0.25}, {0.1, 0.7, 880, 0.3}}},
        CaptureCase{"include_tree",
                    kThree,
                    {300},
                    false,
                    {{300, false}},
                    {{0.1, 0.7, 660, 0.25}, {0.1, 0.7, 440, 0}, {0.1, 0.7, 880, 0}}},
        // 101 is inside 300's tree: one client for both, and 101 heard once, not twice as loud.
        CaptureCase{"include_several_nested_once",
                    kThree,
                    {300, 101, 200},
                    false,
                    {{300, false}, {200, false}},
                    {{0.1, 0.7, 660, 0.25}, {0.1, 0.7, 880, 0.3}, {0.1, 0.7, 440, 0}}},
        CaptureCase{"exclude_tree",
                    kThree,
                    {300},
                    true,
                    {{300, true}},
                    {{0.1, 0.7, 440, 0.5}, {0.1, 0.7, 880, 0.3}, {0.1, 0.7, 660, 0}}},
        CaptureCase{"exclude_several",
                    kThree,
                    {300, 200},
                    true,
                    {{100, false}},
                    {{0.1, 0.7, 440, 0.5}, {0.1, 0.7, 660, 0}, {0.1, 0.7, 880, 0}}},
        // 400 opens its session mid-run: the follower gives it a client, which joins in time.
        CaptureCase{
            "exclude_several_session_opens",
            "proc=100:440:0.5,proc=200:880:0.3,proc=400:660:0.25,session_start=400:0.4,parent=301:300",
            {200, 300},
            true,
            {{100, false}, {400, false}},
            {{0.1, 0.3, 440, 0.5}, {0.6, 0.9, 440, 0.5}, {0.1, 0.3, 660, 0}, {0.6, 0.9, 660, 0.25}, {0.1, 0.9, 880, 0}},
            1.0},
        // A listed target that ends loses its client while the other's tone goes on in time.
        CaptureCase{"include_one_target_exits",
                    "proc=100:440:0.5:0.4,proc=200:880:0.3",
                    {100, 200},
                    false,
                    {{100, false}, {200, false}},
                    {{0.1, 0.45, 880, 0.3}, {0.5, 0.85, 880, 0.3}, {0.1, 0.35, 440, 0.5}, {0.45, 0.85, 440, 0}},
                    0.9,
                    false,
                    {},
                    0,
                    std::vector<ModelSystem::Activation>{{200, false}},
                    {"A captured process ended; its capture is released"}},
        // 300 ends while 301, in its tree, plays on: 301 gets a client of its own, which takes over
        // 300's without a hole.
        CaptureCase{"include_target_exits_its_tree_lives_on",
                    "proc=300:550:0.3:0.4,proc=301:660:0.25,parent=301:300,proc=100:440:0.5",
                    {300},
                    false,
                    {{300, false}, {301, false}},
                    {{0.1, 0.95, 660, 0.25}, {0.1, 0.35, 550, 0.3}, {0.45, 0.95, 550, 0}, {0.1, 0.95, 440, 0}},
                    1.0,
                    false,
                    {},
                    0,
                    std::vector<ModelSystem::Activation>{{301, false}},
                    {"A listed process ended; a process of its tree that lives on is captured on its own"},
                    0.55},
        CaptureCase{"exclude_several_ancestor_session_opens",
                    "proc=101:660:0.5,parent=101:400,session_start=400:0.4,proc=200:880:0.3,parent=301:300",
                    {200, 300},
                    true,
                    {{101, false}, {400, false}},
                    {{0.1, 0.9, 660, 0.5}, {0.1, 0.35, 660, 0.5}, {0.5, 0.9, 660, 0.5}, {0.1, 0.9, 880, 0}},
                    1.0,
                    false,
                    {},
                    0,
                    std::vector<ModelSystem::Activation>{{400, false}},
                    {"A new session's process holds captured processes in its tree; its client takes theirs over"},
                    0.5},
        // 400 opens its session above both 101 (captured) and 200 (excluded): no client can hear
        // it without 200, so 101 keeps its own and 400's own tone is not heard.
        CaptureCase{"exclude_several_session_above_an_excluded_one",
                    "proc=101:660:0.5,parent=101:400,proc=400:550:0.3:-1:0.4,parent=200:400,proc=200:880:0.3,"
                    "parent=301:300",
                    {200, 300},
                    true,
                    {{101, false}},
                    {{0.1, 0.9, 660, 0.5}, {0.1, 0.9, 550, 0}, {0.1, 0.9, 880, 0}},
                    1.0,
                    false,
                    {},
                    0,
                    std::vector<ModelSystem::Activation>{{101, false}},
                    {"A process with an audio session holds an excluded process in its tree; its own audio is not "
                     "captured"},
                    0.5},
        CaptureCase{"target_exits_silent_packets",
                    "proc=100:440:0.5:0.4",
                    {100},
                    false,
                    {{100, false}},
                    {{0.1, 0.35, 440, 0.5}, {0.45, 0.7, 440, 0}},
                    0.8,
                    false,
                    {{0.45, 0.7, 0, 0}},
                    0,
                    std::vector<ModelSystem::Activation>{}},
        CaptureCase{"target_exits_no_packets",
                    "proc=100:440:0.5:0.4,silence=none",
                    {100},
                    false,
                    {{100, false}},
                    {{0.1, 0.35, 440, 0.5}, {0.45, 0.7, 440, 0}},
                    0.8,
                    false,
                    {{0.45, 0.7, 0, 0}},
                    0,
                    std::vector<ModelSystem::Activation>{}},
        CaptureCase{"starts_after_no_packets",
                    "proc=100:440:0.5:-1:0.4,silence=none",
                    {},
                    true,
                    {{kOwnPID, true}},
                    {{0.45, 0.7, 440, 0.5}, {0.05, 0.35, 440, 0}},
                    0.8,
                    false,
                    {{0.05, 0.35, 0, 0}}},
        CaptureCase{"gap",
                    "proc=100:440:0.5,gap=0.3:0.2",
                    {},
                    true,
                    {{kOwnPID, true}},
                    {{0.05, 0.28, 440, 0.5}, {0.53, 0.85, 440, 0.5}},
                    0.9,
                    false,
                    {{0.33, 0.47, 0, 0}}},
        CaptureCase{"discontinuity",
                    "proc=100:440:0.5,discontinuity=0.4",
                    {100},
                    false,
                    {{100, false}},
                    {{0.05, 0.35, 440, 0.5}, {0.5, 0.85, 440, 0.5}},
                    0.9,
                    false,
                    {},
                    0.015},
        CaptureCase{"device_change",
                    "proc=100:440:0.5,device_change=0.3,device_change=0.6",
                    {},
                    true,
                    {{kOwnPID, true}},
                    {{0.05, 0.25, 440, 0.5}, {0.4, 0.55, 440, 0.5}, {0.7, 0.85, 440, 0.5}},
                    0.9,
                    false,
                    {},
                    0.04,
                    std::nullopt,
                    {"The default playback device changed; the capture goes on",
                     "The default playback device changed; the capture goes on"}},
        CaptureCase{"mono",
                    "proc=100:440:0.5,proc=200:660:0.25",
                    {200},
                    false,
                    {{200, false}},
                    {{0.1, 0.7, 660, 0.25}, {0.1, 0.7, 440, 0}},
                    0.8,
                    true}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(WasapiCoreSetup, AFailedActivationFailsTheTapWithItsHresultAndLeavesNothing) {
    const CaptureRun run = capture("proc=100:440:0.5,activate_fail=0x80070002", {100}, false, false, 0);
    ASSERT_TRUE(run.error);
    EXPECT_EQ(*run.error, BrevloError::tapCreationFailed(static_cast<std::int32_t>(0x80070002)));
    EXPECT_EQ(run.objectsAlive, 0) << run.aliveKinds;
}

TEST(WasapiCoreSetup, APIDThatNoProcessHasIsNotTranslated) {
    const CaptureRun run = capture("proc=100:440:0.5", {100, 555}, false, false, 0);
    ASSERT_TRUE(run.error);
    EXPECT_EQ(*run.error, BrevloError::pidTranslationFailed({555}));
    EXPECT_TRUE(run.activations.empty());
    EXPECT_EQ(run.objectsAlive, 0) << run.aliveKinds;
}

// A client that can deliver no more loses the device: the handler wakes the main thread once,
// the device reads as dead, the failure is logged with its HRESULT, and the stop still releases
// everything.
TEST(WasapiCoreDeviceLoss, AnInvalidatedClientLosesTheDeviceOnceAndTheStopReleasesEverything) {
    test::ScopedLogger logger;
    {
        auto model = std::make_shared<ModelSystem>(Scenario::parse("proc=100:440:0.5,proc=200:660:0.5"));
        windows::WasapiHardware hardware(model);
        std::atomic<int> lost{0};
        hardware.setDeviceLostHandler([&] { ++lost; });
        AudioTapManager taps(hardware);
        taps.setupAudioTap(TapConfiguration({100, 200}, TapMuteBehavior::unmuted, false, false));
        const hw::AudioObjectID device = *taps.getDeviceID();
        auto output = std::make_shared<test::RecordingOutputHandler>();
        AudioRecorder recorder(hardware, device, output, std::nullopt, 0.1);
        recorder.startRecording();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::uint32_t alive = 0;
        ASSERT_EQ(hardware.getDeviceIsAlive(device, &alive), hw::noErr);
        EXPECT_EQ(alive, 1U);
        model->invalidateClients();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (lost == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(lost, 1);
        ASSERT_EQ(hardware.getDeviceIsAlive(device, &alive), hw::noErr);
        EXPECT_EQ(alive, 0U);
        recorder.stopRecording();
        const std::vector<test::LogEntry> entries = logger->entries();
        const auto failure = std::find_if(entries.begin(), entries.end(), [](const test::LogEntry& e) {
            return e.message == "A process-loopback client stopped delivering";
        });
        ASSERT_NE(failure, entries.end());
        EXPECT_EQ(failure->value("hresult"), "0x88890004");
    }
    EXPECT_EQ(objectCounts().alive, 0) << objectCounts().aliveKinds;
}

// The client of a process that ended goes while the run goes on: its IAudioClient and
// IAudioCaptureClient are released, its process no longer counts as captured (a new process in
// its place, or a session of one its tree held, gets a client), and the others keep theirs.
TEST(WasapiCoreSessions, AnEndedProcessLosesItsClientDuringTheRun) {
    test::ScopedLogger logger;
    {
        // 101 ends at 0.3; 102, in its tree, opens its session at 0.1 and outlives it.
        auto model = std::make_shared<ModelSystem>(Scenario::parse(
            "proc=100:440:0.5,proc=101:660:0.5:0.3,proc=102:880:0.3:-1:0.1,parent=102:101,proc=200:990:0.5,"
            "parent=301:300"));
        windows::WasapiHardware hardware(model);
        hardware.setDeviceLostHandler([] {});
        AudioTapManager taps(hardware);
        taps.setupAudioTap(TapConfiguration({200, 300}, TapMuteBehavior::unmuted, true, false));
        auto output = std::make_shared<test::RecordingOutputHandler>();
        AudioRecorder recorder(hardware, *taps.getDeviceID(), output, std::nullopt, 0.1);
        recorder.startRecording();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_NE(objectCounts().aliveKinds.find("IAudioClient x2"), std::string::npos) << objectCounts().aliveKinds;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // 101's client is gone and 102, no longer inside a captured tree, has one of its own.
        EXPECT_NE(objectCounts().aliveKinds.find("IAudioClient x2"), std::string::npos) << objectCounts().aliveKinds;
        EXPECT_NE(objectCounts().aliveKinds.find("IAudioCaptureClient x2"), std::string::npos)
            << objectCounts().aliveKinds;
        recorder.stopRecording();
        std::vector<int> activated;
        for (const ModelSystem::Activation& activation : model->activations()) activated.push_back(activation.pid);
        EXPECT_EQ(activated, (std::vector<int>{100, 101, 102}));
        const auto released = logger->find("A captured process ended; its capture is released");
        ASSERT_TRUE(released);
        EXPECT_EQ(released->value("pid"), "101");
    }
    EXPECT_EQ(objectCounts().alive, 0) << objectCounts().aliveKinds;
}

// brevlo-ps on Windows: every process with a session on any render endpoint, once, named by its
// executable when the session has no name, and whether it plays now.
TEST(WasapiProcessDirectory, ListsTheProcessesWithAudioSessions) {
    {
        windows::WasapiProcesses directory(std::make_shared<ModelSystem>(
            Scenario::parse("proc=200:440:0.5,proc=100:660:0.5:-1:5,session_start=300:0,parent=200:7")));
        std::vector<hw::AudioProcess> processes;
        ASSERT_TRUE(directory.listAudioProcesses(&processes));
        // The model's clock stands still until a client starts: 100 opens its session only at 5 s.
        ASSERT_EQ(processes.size(), 2U);
        EXPECT_EQ(processes[0].pid, 200);
        EXPECT_EQ(processes[1].pid, 300);
        EXPECT_EQ(processes[0].applicationName, "app200.exe");
        EXPECT_EQ(processes[0].streamCount, 1U);
        EXPECT_TRUE(processes[0].isRunningOutput);
        EXPECT_FALSE(processes[1].isRunningOutput) << "a session that plays nothing";
        const std::optional<hw::ProcessInfo> info = directory.describeProcess(200);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->parentPID, 7);
        EXPECT_FALSE(info->executable.empty());
        EXPECT_FALSE(directory.describeProcess(555));
    }
    EXPECT_EQ(objectCounts().alive, 0) << objectCounts().aliveKinds;
}

}  // namespace
}  // namespace brevlo
