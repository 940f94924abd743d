#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/audio_format_manager.h"
#include "core/audio_recorder.h"
#include "core/brevlo_error.h"
#include "support/capturing_logger.h"
#include "support/recording_output_handler.h"
#include "support/simulated_audio_hardware.h"

namespace brevlo {
namespace {

using test::CapturingLogger;
using test::RecordingOutputHandler;
using test::SampleType;
using test::ScopedLogger;
using test::SimulatedAudioHardware;
using test::SimulatedScenario;

// One simulated device with a recorder's surroundings. Platform calls are mirrored into the
// captured log as "hw:<operation>", so that log lines, stream events and calls share one order.
struct Rig {
    explicit Rig(const std::string& scenario) : hardware(SimulatedScenario::parse(scenario)) {
        EXPECT_EQ(hardware.createAggregateDevice({}, &device), hw::noErr);
        hardware.observeCalls(
            [this](const std::string& call) { logger->debug("hw:" + call.substr(0, call.find('('))); });
    }
    ~Rig() { hardware.observeCalls(nullptr); }

    std::unique_ptr<AudioRecorder> recorder(std::optional<double> rate = std::nullopt, double chunkDuration = 0.2) {
        return std::make_unique<AudioRecorder>(hardware, device, output, rate, chunkDuration);
    }

    // Log messages, with stream events as "<metadata>", "<stream_start>", "<stream_stop>".
    std::vector<std::string> timeline() const {
        std::vector<std::string> out;
        for (const auto& e : logger->entries())
            out.push_back(e.message.empty() ? "<" + std::string(messageTypeText(e.type)) + ">" : e.message);
        return out;
    }

    ScopedLogger logger;
    SimulatedAudioHardware hardware;
    hw::AudioObjectID device = 0;
    std::shared_ptr<RecordingOutputHandler> output = std::make_shared<RecordingOutputHandler>();
};

std::vector<std::string> only(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
    std::vector<std::string> out;
    for (const auto& line : lines)
        if (std::find(wanted.begin(), wanted.end(), line) != wanted.end()) out.push_back(line);
    return out;
}

hw::AudioStreamBasicDescription interleavedFloat(double rate, std::uint32_t channels) {
    return {rate,
            hw::kAudioFormatLinearPCM,
            hw::kAudioFormatFlagIsFloat | hw::kAudioFormatFlagIsPacked,
            4 * channels,
            1,
            4 * channels,
            channels,
            32,
            0};
}

const std::string kUpsampling =
    "Upsampling audio - this doesn't add frequency content above the original Nyquist limit";

TEST(AudioRecorder, CreationChoosesTheOutputFormat) {
    const std::vector<std::string> conversionLines = {"Invalid sample rate", "Audio converter created", kUpsampling,
                                                      "Audio conversion enabled",
                                                      "Failed to create audio converter, using original format"};
    const struct {
        const char* name;
        const char* scenario;
        std::optional<double> rate;
        bool converting;
        hw::AudioStreamBasicDescription outputFormat;
        std::vector<std::string> lines;
        std::vector<std::pair<std::string, LogContext>> contexts;
    } cases[] = {
        {"no target rate", "", std::nullopt, false, interleavedFloat(48000, 2), {}, {}},
        {"rate not in the list",
         "",
         12345,
         false,
         interleavedFloat(48000, 2),
         {"Invalid sample rate"},
         {{"Invalid sample rate", {{"sample_rate", "12345.0"}}}}},
        {"downsampling",
         "",
         16000,
         true,
         AudioFormatConverter::targetFormat(16000, interleavedFloat(48000, 2)),
         {"Audio converter created", "Audio conversion enabled"},
         {{"Audio conversion enabled", {{"target_sample_rate", "16000.0"}}}}},
        {"upsampling",
         "rate=44100",
         48000,
         true,
         AudioFormatConverter::targetFormat(48000, interleavedFloat(44100, 2)),
         {"Audio converter created", kUpsampling, "Audio conversion enabled"},
         {{"Audio conversion enabled", {{"target_sample_rate", "48000.0"}}}}},
        {"converter refuses the device format",
         "sample=s24",
         16000,
         false,
         {48000, hw::kAudioFormatLinearPCM, hw::kAudioFormatFlagIsSignedInteger | hw::kAudioFormatFlagIsPacked, 6, 1, 6,
          2, 24, 0},
         {"Failed to create audio converter, using original format"},
         {{"Failed to create audio converter, using original format", {{"error", "invalidFormat"}}}}},
        // Several buffers per cycle are woven into frames, so the stream is described as interleaved.
        {"non-interleaved device", "buffers=planar", std::nullopt, false, interleavedFloat(48000, 2), {}, {}},
        {"non-interleaved device, converted",
         "buffers=planar,channels=1",
         16000,
         true,
         AudioFormatConverter::targetFormat(16000, interleavedFloat(48000, 1)),
         {"Audio converter created", "Audio conversion enabled"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.scenario);
        const auto recorder = rig.recorder(c.rate);
        EXPECT_EQ(recorder->isConverting(), c.converting);
        EXPECT_EQ(recorder->outputFormat(), c.outputFormat);
        EXPECT_EQ(only(rig.timeline(), conversionLines), c.lines);
        for (const auto& [message, context] : c.contexts) EXPECT_EQ(rig.logger->find(message)->context, context);
        if (!c.lines.empty()) {
            const auto last = rig.logger->find(c.lines.back());
            EXPECT_EQ(last->type, c.converting ? MessageType::info : MessageType::error);
        }
        EXPECT_EQ(rig.hardware.liveIOProcs(), 0);
    }
}

TEST(AudioRecorder, CreationFailuresPassThroughAndLeaveNoIOProc) {
    {
        SCOPED_TRACE("device format unreadable");
        Rig rig("format_failures=3");
        try {
            rig.recorder();
            ADD_FAILURE() << "created";
        } catch (const BrevloError& error) {
            EXPECT_EQ(error, BrevloError::deviceFormatUnavailable(rig.device));
        }
        EXPECT_EQ(rig.hardware.liveIOProcs(), 0);
    }
    {
        SCOPED_TRACE("chunk shorter than one frame");
        Rig rig("");
        try {
            rig.recorder(std::nullopt, 0.00001);
            ADD_FAILURE() << "created";
        } catch (const AudioBufferError& error) {
            EXPECT_EQ(error.kind(), AudioBufferError::Case::chunkShorterThanOneFrame);
        }
        EXPECT_EQ(rig.hardware.liveIOProcs(), 0);
    }
}

TEST(AudioRecorder, StartAnnouncesTheStreamBeforeTheDeviceRuns) {
    const struct {
        const char* name;
        const char* scenario;
        std::optional<double> rate;
    } cases[] = {
        {"device format", "io_thread=0", std::nullopt},
        {"converted", "io_thread=0", 16000},
        {"non-interleaved device", "io_thread=0,buffers=planar", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.scenario);
        const auto recorder = rig.recorder(c.rate);
        rig.logger->clear();
        recorder->startRecording();
        EXPECT_EQ(rig.timeline(), (std::vector<std::string>{"Starting audio recording", "Using device's native format",
                                                            "<metadata>", "<stream_start>", "Creating IO proc",
                                                            "hw:deviceCreateIOProcID", "Starting audio device",
                                                            "hw:deviceStart", "Audio device started successfully"}));
        const auto entries = rig.logger->entries();
        EXPECT_EQ(std::get<AudioStreamMetadata>(*entries[2].payload),
                  AudioFormatManager::createMetadata(recorder->outputFormat()));
        EXPECT_EQ(entries[1].value("bytes_per_frame"), std::to_string(recorder->outputFormat().mBytesPerFrame));
        EXPECT_EQ(entries.back().type, MessageType::info);
        EXPECT_EQ(rig.hardware.runningIOProcs(), 1);
        recorder->stopRecording();
    }
}

TEST(AudioRecorder, FailedStartLeavesNoIOProc) {
    const struct {
        const char* scenario;
        BrevloError error;
        std::vector<std::string> calls;
    } cases[] = {
        {"ioproc_status=-10", BrevloError::ioProcCreationFailed(-10), {"hw:deviceCreateIOProcID"}},
        {"start_status=-20",
         BrevloError::deviceStartFailed(-20),
         {"hw:deviceCreateIOProcID", "hw:deviceStart", "hw:deviceStop", "hw:deviceDestroyIOProcID"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        Rig rig(c.scenario);
        auto recorder = rig.recorder();
        rig.logger->clear();
        try {
            recorder->startRecording();
            ADD_FAILURE() << "started";
        } catch (const BrevloError& error) {
            EXPECT_EQ(error, c.error);
        }
        const auto timeline = rig.timeline();
        EXPECT_EQ(only(timeline, {"<metadata>", "<stream_start>", "<stream_stop>"}),
                  (std::vector<std::string>{"<metadata>", "<stream_start>"}));
        EXPECT_EQ(
            only(timeline, {"hw:deviceCreateIOProcID", "hw:deviceStart", "hw:deviceStop", "hw:deviceDestroyIOProcID"}),
            c.calls);
        EXPECT_EQ(rig.logger->count("Audio device started successfully"), 0U);
        EXPECT_EQ(rig.hardware.liveIOProcs(), 0);

        const auto callsBefore = rig.hardware.calls().size();
        recorder.reset();
        EXPECT_EQ(rig.hardware.calls().size(), callsBefore);
        EXPECT_EQ(rig.hardware.invalidCalls(), 0);
    }
}

// 8000 Hz stereo float, 0.01 s chunks: 80 frames, 640 bytes.
constexpr double kSmallChunk = 0.01;
constexpr std::uint32_t kSmallChunkFrames = 80;

// Had anything entered the ring, the next chunk would not start at sample 0 of the signal.
void expectRingStillEmpty(Rig& rig) {
    ASSERT_TRUE(rig.hardware.deliverCycle(kSmallChunkFrames));
    ASSERT_TRUE(rig.output->waitForChunks(1));
    const auto chunks = rig.output->chunks();
    ASSERT_EQ(chunks.size(), 1U);
    float first = -1;
    std::memcpy(&first, chunks[0].data(), 4);
    EXPECT_EQ(first, 0.0F);
}

TEST(AudioRecorder, EmptyCyclesAreReportedAndAppendNothing) {
    hw::AudioBuffer noData{2, 640, nullptr};
    std::vector<std::uint8_t> bytes(640);
    hw::AudioBuffer noBytes{2, 0, bytes.data()};
    hw::AudioBuffer planarFull{1, 320, bytes.data()};
    hw::AudioBuffer planarPair[] = {planarFull, {1, 0, bytes.data()}};
    const struct {
        const char* name;
        const char* scenario;
        hw::AudioBufferList list;
    } cases[] = {
        {"no buffers", "", {0, nullptr}},
        {"no buffer array", "", {1, nullptr}},
        {"first buffer without data", "", {1, &noData}},
        {"first buffer of 0 bytes", "", {1, &noBytes}},
        {"a later buffer of 0 bytes", "buffers=planar", {2, planarPair}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(std::string("io_thread=0,rate=8000,") + c.scenario);
        const auto recorder = rig.recorder(std::nullopt, kSmallChunk);
        recorder->startRecording();
        EXPECT_EQ(rig.hardware.deliverRaw(c.list), hw::noErr);
        expectRingStillEmpty(rig);
        recorder->stopRecording();
        EXPECT_EQ(rig.logger->count("Received empty audio buffer"), 1U);
        EXPECT_EQ(rig.logger->find("Received empty audio buffer")->type, MessageType::error);
    }
}

// The cycle that completes a chunk wakes the writer: no chunk waits for later audio.
TEST(AudioRecorder, EveryCompleteChunkLeavesWithoutWaitingForTheNextCycle) {
    Rig rig("io_thread=0,rate=8000");
    const auto recorder = rig.recorder(std::nullopt, kSmallChunk);
    recorder->startRecording();
    ASSERT_TRUE(rig.hardware.deliverCycle(kSmallChunkFrames * 5 / 2));
    EXPECT_TRUE(rig.output->waitForChunks(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(rig.output->chunks().size(), 2U);
    ASSERT_TRUE(rig.hardware.deliverCycle(kSmallChunkFrames / 2));
    EXPECT_TRUE(rig.output->waitForChunks(3));
    const auto chunks = rig.output->chunks();
    ASSERT_EQ(chunks.size(), 3U);
    for (const auto& chunk : chunks) EXPECT_EQ(chunk.size(), kSmallChunkFrames * 8);
    recorder->stopRecording();
}

TEST(AudioRecorder, BuffersThatDoNotMatchTheFormatAreDropped) {
    Rig rig("io_thread=0,rate=8000,channels=3,buffers=2;2");
    const auto recorder = rig.recorder(std::nullopt, kSmallChunk);
    recorder->startRecording();
    ASSERT_TRUE(rig.hardware.deliverCycle(kSmallChunkFrames * 3));
    recorder->stopRecording();
    EXPECT_TRUE(rig.output->chunks().empty());
    const auto line = rig.logger->find("Audio buffers do not match the device format");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->context, (LogContext{{"buffers", "2"}, {"channels", "4"}, {"channels_per_frame", "3"}}));
}

// One buffer whose channel count is not the format's would be read as frames of the wrong
// layout; it is dropped whole, the first one logged as it arrives and the count at the stop.
TEST(AudioRecorder, ASingleBufferOfAnotherChannelCountIsDroppedAndCounted) {
    Rig rig("io_thread=0,rate=8000");  // stereo
    const auto recorder = rig.recorder(std::nullopt, kSmallChunk);
    recorder->startRecording();
    std::vector<std::uint8_t> bytes(kSmallChunkFrames * 8, 0x7f);
    hw::AudioBuffer mono{1, static_cast<std::uint32_t>(bytes.size()), bytes.data()};
    hw::AudioBuffer surround{6, static_cast<std::uint32_t>(bytes.size()), bytes.data()};
    for (auto* buffer : {&mono, &surround, &mono}) EXPECT_EQ(rig.hardware.deliverRaw({1, buffer}), hw::noErr);
    expectRingStillEmpty(rig);
    EXPECT_EQ(rig.logger->count("Audio buffers do not match the device format"), 1U);
    const auto line = rig.logger->find("Audio buffers do not match the device format");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->type, MessageType::error);
    EXPECT_EQ(line->context, (LogContext{{"buffers", "1"}, {"channels", "1"}, {"channels_per_frame", "2"}}));

    recorder->stopRecording();
    const auto summary = rig.logger->find("Audio cycles that did not match the device format were dropped");
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->type, MessageType::error);
    EXPECT_EQ(summary->context, (LogContext{{"cycles", "3"}}));
}

double sampleAt(const std::vector<std::uint8_t>& bytes, SampleType type, std::size_t index) {
    switch (type) {
        case SampleType::f32: {
            float v;
            std::memcpy(&v, &bytes[index * 4], 4);
            return v;
        }
        case SampleType::s16: {
            std::int16_t v;
            std::memcpy(&v, &bytes[index * 2], 2);
            return v;
        }
        case SampleType::s24: {
            const std::uint8_t* p = &bytes[index * 3];
            std::uint32_t u = p[0] | (p[1] << 8) | (p[2] << 16);
            return static_cast<std::int32_t>(u << 8) >> 8;
        }
        case SampleType::s32: {
            std::int32_t v;
            std::memcpy(&v, &bytes[index * 4], 4);
            return v;
        }
    }
    return 0;
}

std::size_t sampleSize(SampleType type) { return type == SampleType::s16 ? 2 : type == SampleType::s24 ? 3 : 4; }

// A counting sequence through the IO thread, over more than the ring's ten seconds, in cycles of
// awkward sizes: every sample arrives once and in order, in whole chunks but for the stream's last
// frames, which the stop hands out too, and nothing after the stream stop.
TEST(AudioRecorder, CountingSequenceArrivesWholeAndInOrder) {
    const struct {
        const char* name;
        std::string scenario;
        std::optional<double> rate;
        double chunkDuration;
        std::int64_t frames;
    } cases[] = {
        {"interleaved float", "rate=8000,block=512", std::nullopt, 0.2, 8000 * 12 + 77},
        {"odd cycle sizes, 16-bit mono", "rate=8000,channels=1,sample=s16,block=1;333;4099", std::nullopt, 0.7,
         8000 * 11},
        {"non-interleaved float", "rate=8000,buffers=planar,block=480", std::nullopt, 0.2, 8000 * 12},
        {"cycles larger than the interleaving buffer", "rate=8000,buffers=planar,block=20000;7", std::nullopt, 0.5,
         8000 * 12},
        {"buffers of several channels, 24-bit", "rate=8000,channels=3,buffers=2;1,sample=s24,block=256", std::nullopt,
         0.25, 8000 * 11},
        {"converted at the device rate", "rate=16000,sample=s16,block=441", 16000, 0.2, 16000 * 11},
        {"non-interleaved, converted at the device rate", "rate=16000,sample=s16,buffers=planar,block=160", 16000, 0.1,
         16000 * 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.scenario + ",frames=" + std::to_string(c.frames));
        const auto recorder = rig.recorder(c.rate, c.chunkDuration);
        EXPECT_EQ(recorder->isConverting(), c.rate.has_value());
        const SimulatedScenario scenario = SimulatedScenario::parse(c.scenario);
        const SampleType outputType = c.rate ? SampleType::s16 : scenario.sample;
        const hw::AudioStreamBasicDescription format = recorder->outputFormat();
        ASSERT_EQ(format.mBytesPerFrame, sampleSize(outputType) * scenario.channels);

        recorder->startRecording();
        ASSERT_TRUE(rig.hardware.waitUntilDelivered(60));
        recorder->stopRecording();

        const auto chunkFrames = static_cast<std::int64_t>(c.chunkDuration * scenario.sampleRate);
        const std::int64_t chunkBytes = chunkFrames * format.mBytesPerFrame;
        const auto chunks = rig.output->chunks();
        ASSERT_EQ(static_cast<std::int64_t>(chunks.size()), (c.frames + chunkFrames - 1) / chunkFrames);
        for (std::size_t i = 0; i + 1 < chunks.size(); ++i)
            ASSERT_EQ(static_cast<std::int64_t>(chunks[i].size()), chunkBytes) << "chunk " << i;
        EXPECT_EQ(rig.output->chunksAtStop(), chunks.size());

        const auto bytes = rig.output->bytes();
        EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), c.frames * format.mBytesPerFrame);
        const std::size_t samples = bytes.size() / sampleSize(outputType);
        std::size_t wrong = 0;
        for (std::size_t k = 0; k < samples; ++k)
            if (sampleAt(bytes, outputType, k) != test::countingValue(outputType, static_cast<std::int64_t>(k))) {
                if (wrong++ == 0) ADD_FAILURE() << "first wrong sample at " << k;
            }
        EXPECT_EQ(wrong, 0U);

        // The device stops before the final drain; the stream stop precedes the IO proc's end.
        const auto timeline = rig.timeline();
        EXPECT_EQ(only(timeline, {"hw:deviceStop", "<stream_stop>", "hw:deviceDestroyIOProcID"}),
                  (std::vector<std::string>{"hw:deviceStop", "<stream_stop>", "hw:deviceDestroyIOProcID"}));
        EXPECT_EQ(rig.logger->count("Audio buffer overflow"), 0U);
        EXPECT_EQ(rig.hardware.liveIOProcs(), 0);
        EXPECT_EQ(rig.hardware.invalidCalls(), 0);
    }
}

// Stopping while cycles still arrive: the final drain must not overlap a callback (the thread
// sanitizer build sees it when it does), and what came out is whole frames of the sequence, with
// nothing missing, all before the stream stop.
TEST(AudioRecorder, StopWhileAudioFlowsKeepsEveryFrameInOrder) {
    Rig rig("rate=8000,block=40,pace=realtime");
    const auto recorder = rig.recorder(std::nullopt, kSmallChunk);
    recorder->startRecording();
    while (rig.output->chunks().size() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    recorder->stopRecording();

    EXPECT_EQ(rig.output->chunksAtStop(), rig.output->chunks().size());
    const auto bytes = rig.output->bytes();
    EXPECT_EQ(bytes.size() % 8, 0U);
    for (std::size_t k = 0; k < bytes.size() / 4; ++k)
        ASSERT_EQ(sampleAt(bytes, SampleType::f32, k), static_cast<float>(k)) << k;
    EXPECT_EQ(rig.hardware.liveIOProcs(), 0);
}

// A device that refuses to stop goes on calling the IO proc until it is destroyed. Such a cycle,
// here one that arrives while the stream stop is announced, must find the ring closed: nothing
// may reach the output after the stop, and what came before it all does (a chunk and a half).
TEST(AudioRecorder, CyclesOfADeviceThatRefusesToStopAreTurnedAway) {
    class DeliveringAtStop : public RecordingOutputHandler {
    public:
        explicit DeliveringAtStop(SimulatedAudioHardware& hardware) : hardware_(hardware) {}
        void handleStreamStop() override {
            deliveredAtStop = hardware_.deliverCycle(kSmallChunkFrames * 2);
            RecordingOutputHandler::handleStreamStop();
        }
        bool deliveredAtStop = false;

    private:
        SimulatedAudioHardware& hardware_;
    };
    Rig rig("rate=8000,io_thread=0,stop_status=-16");
    const auto output = std::make_shared<DeliveringAtStop>(rig.hardware);
    AudioRecorder recorder(rig.hardware, rig.device, output, std::nullopt, kSmallChunk);
    recorder.startRecording();
    ASSERT_TRUE(rig.hardware.deliverCycle(kSmallChunkFrames * 3 / 2));
    recorder.stopRecording();

    EXPECT_TRUE(output->deliveredAtStop);
    EXPECT_EQ(output->chunks().size(), 2U);
    EXPECT_EQ(output->chunksAtStop(), 2U);
    EXPECT_EQ(output->bytes().size(), kSmallChunkFrames * 3 / 2 * recorder.outputFormat().mBytesPerFrame);
    EXPECT_EQ(rig.hardware.liveIOProcs(), 0);
}

double goertzelAmplitude(const std::vector<std::int16_t>& samples, std::size_t channels, std::size_t channel,
                         std::size_t firstFrame, std::size_t frames, double frequency, double rate) {
    const double k = 2 * std::cos(2 * std::numbers::pi * frequency / rate);
    double s1 = 0;
    double s2 = 0;
    for (std::size_t f = firstFrame; f < firstFrame + frames; ++f) {
        const double s0 = samples[f * channels + channel] / 32768.0 + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return 2 * std::sqrt(s1 * s1 + s2 * s2 - k * s1 * s2) / static_cast<double>(frames);
}

// Resampled output carries the tone at its level in every channel, and only converted bytes reach
// the output: a chunk the converter keeps back (the filter filling) writes nothing.
TEST(AudioRecorder, ResampledStreamCarriesTheToneAndNothingElse) {
    const struct {
        const char* name;
        std::string scenario;
        double rate;
        double chunkDuration;
    } cases[] = {
        {"interleaved", "block=512", 16000, 0.2},
        {"non-interleaved", "buffers=planar,block=480", 16000, 0.2},
        {"chunks shorter than the filter delay", "block=256", 16000, 0.001},
        {"upsampled", "rate=22050,block=300", 48000, 0.1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SimulatedScenario scenario = SimulatedScenario::parse(c.scenario);
        const auto inputFrames = static_cast<std::int64_t>(scenario.sampleRate * 3);
        Rig rig(c.scenario + ",signal=sine,frames=" + std::to_string(inputFrames));
        const auto recorder = rig.recorder(c.rate, c.chunkDuration);
        ASSERT_TRUE(recorder->isConverting());
        recorder->startRecording();
        ASSERT_TRUE(rig.hardware.waitUntilDelivered(60));
        recorder->stopRecording();

        const std::int64_t deviceChunkBytes =
            static_cast<std::int64_t>(c.chunkDuration * scenario.sampleRate) * scenario.channels * 4;
        const auto chunks = rig.output->chunks();
        for (const auto& chunk : chunks) {
            ASSERT_EQ(chunk.size() % 4, 0U);
            ASSERT_NE(static_cast<std::int64_t>(chunk.size()), deviceChunkBytes);
        }
        const auto bytes = rig.output->bytes();
        std::vector<std::int16_t> samples(bytes.size() / 2);
        std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
        const std::size_t frames = samples.size() / 2;
        EXPECT_GT(static_cast<double>(frames), 2.5 * c.rate);
        EXPECT_LE(static_cast<double>(frames), 3 * c.rate);
        ASSERT_GT(static_cast<double>(frames), 2.0 * c.rate);
        for (std::size_t channel = 0; channel < 2; ++channel) {
            const auto at = [&](double hz) {
                return goertzelAmplitude(samples, 2, channel, static_cast<std::size_t>(c.rate / 2),
                                         static_cast<std::size_t>(c.rate), hz, c.rate);
            };
            EXPECT_NEAR(at(440), 0.5, 0.02) << "channel " << channel;
            EXPECT_LT(at(1000), 0.01) << "channel " << channel;
        }
    }
}

TEST(AudioRecorder, SecondStopAnnouncesAgainWithoutDeviceCalls) {
    Rig rig("io_thread=0");
    const auto recorder = rig.recorder();
    recorder->startRecording();
    recorder->stopRecording();
    const auto callsBefore = rig.hardware.calls().size();
    recorder->stopRecording();
    EXPECT_EQ(rig.hardware.calls().size(), callsBefore);
    EXPECT_EQ(only(rig.timeline(), {"<stream_stop>"}).size(), 2U);
}

// A recorder released while its device runs would leave the IO proc with a dangling address.
TEST(AudioRecorder, ReleaseWithoutStopEndsTheIOProc) {
    Rig rig("rate=8000,pace=realtime");
    auto recorder = rig.recorder(std::nullopt, kSmallChunk);
    recorder->startRecording();
    recorder.reset();
    EXPECT_EQ(rig.hardware.liveIOProcs(), 0);
    EXPECT_EQ(rig.hardware.invalidCalls(), 0);
    EXPECT_EQ(only(rig.timeline(), {"<stream_stop>"}).size(), 0U);
}

}  // namespace
}  // namespace brevlo
