// The hand-over between the audio thread and a writer that a reader can hold up: the audio
// thread must never wait for the reader, and what the ring cannot hold is lost in whole blocks,
// counted and reported while the writer is still stuck.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <cmath>
#include <vector>

#include "core/audio_recorder.h"
#include "support/capturing_logger.h"
#include "support/recording_output_handler.h"
#include "support/simulated_audio_hardware.h"

namespace brevlo {
namespace {

using test::ScopedLogger;
using test::SimulatedAudioHardware;
using test::SimulatedScenario;

// A reader that takes nothing until released: the writer's first chunk blocks in it.
class StalledReader : public test::RecordingOutputHandler {
public:
    void handleAudioData(const std::uint8_t* bytes, std::int64_t count) noexcept override {
        {
            std::unique_lock lock(mutex_);
            stuck_ = true;
            released_.wait(lock, [this] { return open_; });
        }
        RecordingOutputHandler::handleAudioData(bytes, count);
    }
    bool stuck() {
        std::lock_guard lock(mutex_);
        return stuck_;
    }
    void release() {
        std::lock_guard lock(mutex_);
        open_ = true;
        released_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool stuck_ = false;
    bool open_ = false;
};

struct StallRig {
    ScopedLogger logger;
    SimulatedAudioHardware hardware{SimulatedScenario::parse("io_thread=0,rate=48000")};
    hw::AudioObjectID device = 0;
    std::shared_ptr<StalledReader> reader = std::make_shared<StalledReader>();
    std::unique_ptr<AudioRecorder> recorder;
    std::atomic<int> lossWakes{0};

    StallRig() {
        EXPECT_EQ(hardware.createAggregateDevice({}, &device), hw::noErr);
        recorder = std::make_unique<AudioRecorder>(hardware, device, reader, std::nullopt, 0.2);
        recorder->setLossObserver([this] { ++lossWakes; });
        recorder->startRecording();
    }

    // Delivers `seconds` of audio in 1024-frame cycles; returns the longest IO-proc call.
    std::chrono::nanoseconds deliver(double seconds) {
        std::chrono::nanoseconds longest{0};
        for (int i = 0; i < static_cast<int>(seconds * 48000 / 1024); ++i) {
            const auto began = std::chrono::steady_clock::now();
            EXPECT_TRUE(hardware.deliverCycle(1024));
            longest = std::max(longest, std::chrono::steady_clock::now() - began);
        }
        return longest;
    }
};

// Every sample carries its index in the stream: returns how many samples break the run, and
// whether every chunk starts on a frame (an even index, in stereo).
struct SequenceCheck {
    std::size_t jumps = 0;
    bool framesAligned = true;
};
SequenceCheck checkSequence(const std::vector<std::vector<std::uint8_t>>& chunks) {
    SequenceCheck check;
    float previous = -1;
    for (const auto& chunk : chunks) {
        std::vector<float> samples(chunk.size() / 4);
        std::memcpy(samples.data(), chunk.data(), samples.size() * 4);
        if (static_cast<std::int64_t>(samples.front()) % 2 != 0) check.framesAligned = false;
        for (const float s : samples) {
            if (s != previous + 1) ++check.jumps;
            previous = s;
        }
    }
    return check;
}

TEST(CapturePipeline, AReaderThatStallsForThreeSecondsNeitherDelaysTheAudioThreadNorLosesAudio) {
    StallRig rig;
    rig.deliver(0.25);  // the first chunk goes out and sticks in the reader
    ASSERT_TRUE([&] {
        for (int i = 0; i < 5000 && !rig.reader->stuck(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return rig.reader->stuck();
    }());

    const std::chrono::nanoseconds longest = rig.deliver(3.0);
    // A call that waited for the reader would take as long as the stall; copying a cycle takes
    // microseconds, and the bound leaves room for a loaded, instrumented build.
    EXPECT_LT(longest, std::chrono::milliseconds(50));
    EXPECT_EQ(rig.recorder->pipeline().framesLost(), 0U);
    EXPECT_EQ(rig.lossWakes.load(), 0);

    rig.reader->release();
    rig.recorder->stopRecording();
    const auto chunks = rig.reader->chunks();
    // Every frame delivered, the last ones that make no whole chunk too.
    const auto frames = static_cast<std::size_t>(rig.hardware.framesDelivered());
    EXPECT_EQ(chunks.size(), (frames + 9599) / 9600);
    EXPECT_EQ(rig.reader->bytes().size(), frames * 8);
    const SequenceCheck check = checkSequence(chunks);
    EXPECT_EQ(check.jumps, 0U);
    EXPECT_EQ(rig.logger->count("Audio dropped: the capture ring was full"), 0U);
}

TEST(CapturePipeline, AudioBeyondTheRingIsLostInWholeFramesAndReportedWhileTheWriterIsStuck) {
    StallRig rig;
    rig.deliver(0.25);
    while (!rig.reader->stuck()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    rig.deliver(8.0);  // the ring holds three and a half seconds of this
    const std::uint64_t lost = rig.recorder->pipeline().framesLost();
    EXPECT_GT(lost, 48000U);
    EXPECT_EQ(rig.lossWakes.load(), 1) << "one wake for the whole spell of loss";
    EXPECT_TRUE(rig.recorder->pipeline().takeLossWake());

    // The main thread's report, while the writer is still blocked in the reader.
    ASSERT_TRUE(rig.recorder->pipeline().reportLoss().has_value());
    const auto report = rig.logger->find("Audio dropped: the capture ring was full");
    ASSERT_TRUE(report);
    EXPECT_EQ(report->type, MessageType::error);
    EXPECT_EQ(report->context,
              (LogContext{{"frames_lost", std::to_string(lost)}, {"device_id", std::to_string(rig.device)}}));
    EXPECT_TRUE(rig.reader->stuck());
    // Within the second, a second look says when to look again instead of repeating itself.
    EXPECT_TRUE(rig.recorder->pipeline().reportLoss().has_value());
    EXPECT_EQ(rig.logger->count("Audio dropped: the capture ring was full"), 1U);

    // What the ring held comes out once the reader reads again, then the stream goes on after
    // one gap.
    rig.reader->release();
    // Once the reader is back, the ring keeps no more than the start of the next chunk.
    const std::size_t chunkBytes = 9600 * 8;
    for (int i = 0; i < 5000 && rig.recorder->pipeline().heldBytes() >= chunkBytes; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_LT(rig.recorder->pipeline().heldBytes(), chunkBytes);
    rig.deliver(0.5);
    rig.recorder->stopRecording();
    EXPECT_EQ(rig.recorder->pipeline().framesLost(), lost);
    const SequenceCheck check = checkSequence(rig.reader->chunks());
    EXPECT_TRUE(check.framesAligned);
    EXPECT_EQ(check.jumps, 1U);
    // Every frame that came in went out or was lost.
    const auto delivered = static_cast<std::uint64_t>(rig.hardware.framesDelivered());
    const std::uint64_t out = rig.reader->bytes().size() / 8;
    EXPECT_EQ(delivered - lost, out);
}

// The largest difference between `samples` (at `rate`) and the tone shifted by `shift` samples,
// over the moments in [from, to).
double worstError(const std::vector<double>& samples, double rate, double tone, double shift, double from, double to) {
    double worst = 0;
    for (auto k = static_cast<std::size_t>(from * rate); k < samples.size() && k < to * rate; ++k) {
        const double t = (static_cast<double>(k) - shift) / rate;
        worst = std::max(worst, std::abs(samples[k] - 0.5 * std::sin(2 * 3.141592653589793 * tone * t)));
    }
    return worst;
}

// The device changes rate mid-run (a new output device, a Bluetooth profile): the stream keeps
// the rate it announced, and a tone in it keeps its frequency and its phase across the change,
// with no gap: the old rate's last frames and the resampler's tail go out before the new rate's.
// Where the output grid does not meet the change exactly, the tone may move by less than one
// output sample; a lost or repeated block would move it by far more (the tone is chosen so that
// no chunk holds a whole number of its periods).
TEST(CapturePipeline, AStreamKeepsItsRateAndTheTonesPhaseWhenTheDeviceChangesRate) {
    const struct {
        const char* name;
        std::optional<double> rate;
        double changedRate;
    } cases[] = {
        {"device format, 48 to 44.1 kHz", std::nullopt, 44100},
        {"converted to 16 kHz, 48 to 44.1 kHz", 16000, 44100},
        {"converted to 16 kHz, 48 to 96 kHz", 16000, 96000},
    };
    constexpr double kTone = 443.09;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedLogger logger;
        SimulatedAudioHardware hardware(SimulatedScenario::parse(
            "rate=48000,channels=1,signal=sine,sine_hz=443.09,block=512,frames=144000,rate_change_after=48000,"
            "changed_rate=" +
            std::to_string(static_cast<int>(c.changedRate))));
        hw::AudioObjectID device = 0;
        ASSERT_EQ(hardware.createAggregateDevice({}, &device), hw::noErr);
        const auto output = std::make_shared<test::RecordingOutputHandler>();
        AudioRecorder recorder(hardware, device, output, c.rate, 0.2);
        const double rate = recorder.outputFormat().mSampleRate;
        ASSERT_EQ(rate, c.rate.value_or(48000));
        recorder.startRecording();
        ASSERT_TRUE(hardware.waitUntilDelivered(60));
        recorder.stopRecording();

        const std::vector<std::uint8_t> bytes = output->bytes();
        std::vector<double> samples;
        for (std::size_t i = 0; i < bytes.size(); i += c.rate ? 2 : 4) {
            if (c.rate) {
                std::int16_t v;
                std::memcpy(&v, &bytes[i], 2);
                samples.push_back(v / 32768.0);
            } else {
                float v;
                std::memcpy(&v, &bytes[i], 4);
                samples.push_back(v);
            }
        }
        // The change comes at the end of the cycle that reaches frame 48000.
        const double changeAt = 48128 / 48000.0;
        const double seconds = changeAt + (144000 - 48128) / c.changedRate;
        const double end = static_cast<double>(samples.size()) / rate;
        // At the end only the partial last chunk and the filter's delay may be missing.
        EXPECT_GT(end, seconds - 0.2 - 0.1);
        EXPECT_LE(end, seconds + 0.01);

        // The filter's edges are left out: the first moments, the hand-over, the last moments.
        EXPECT_LT(worstError(samples, rate, kTone, 0, 0.05, changeAt - 0.03), 0.01);
        double bestShift = 0;
        double best = 1;
        for (double shift = -1.5; shift <= 1.5; shift += 0.05) {
            const double error = worstError(samples, rate, kTone, shift, changeAt + 0.03, end - 0.05);
            if (error < best) {
                best = error;
                bestShift = shift;
            }
        }
        EXPECT_LT(best, 0.01) << "no shift of up to 1.5 samples fits the tone after the change";
        EXPECT_LE(std::abs(bestShift), 1.0);
        EXPECT_EQ(logger->count("Failed to follow the input rate"), 0U);
    }
}


// The audio thread's side of a pipeline driven by hand: 48 kHz mono float in 480-frame cycles,
// each sample set to `value` (or counting up from it).
struct HandDriven {
    ScopedLogger logger;
    std::shared_ptr<test::RecordingOutputHandler> output = std::make_shared<test::RecordingOutputHandler>();
    std::shared_ptr<CapturePipeline> pipeline;

    explicit HandDriven(std::optional<double> targetRate = std::nullopt) {
        const hw::AudioStreamBasicDescription format{48000, hw::kAudioFormatLinearPCM,
                                                     hw::kAudioFormatFlagIsFloat | hw::kAudioFormatFlagIsPacked,
                                                     4, 1, 4, 1, 32, 0};
        pipeline = std::make_shared<CapturePipeline>(format, 0.2, output, 1);
        if (targetRate) pipeline->setConverter(AudioFormatConverter::toSampleRate(*targetRate, format, 9600));
    }

    void feed(std::int64_t frames, float value, float step = 0) {
        std::vector<float> cycle(480);
        for (std::int64_t done = 0; done < frames; done += 480) {
            for (float& sample : cycle) {
                sample = value;
                value += step;
            }
            hw::AudioBuffer buffer{1, static_cast<std::uint32_t>(cycle.size() * 4), cycle.data()};
            const hw::AudioBufferList list{1, &buffer};
            ASSERT_EQ(pipeline->acceptCycle(&list), hw::noErr);
        }
    }

    std::vector<float> finish() {
        EXPECT_TRUE(pipeline->finish(CapturePipeline::Clock::now() + std::chrono::seconds(10)));
        const std::vector<std::uint8_t> bytes = output->bytes();
        std::vector<float> samples(bytes.size() / 4);
        std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
        return samples;
    }
};

// A change noted while the writer is between its look at the ring and its look at the pending
// changes: had it read the ring after the changes, it would take a chunk across the change point
// and, its running count then past that point, never follow the change at all (the new rate's
// audio going out unconverted under the old rate). Parked there or not, the stream is the same.
TEST(CapturePipeline, ARateChangeNotedWhileTheWriterIsMidPassIsFollowedFromItsExactPoint) {
    const auto run = [](bool park) {
        HandDriven rig;
        std::mutex mutex;
        std::condition_variable changed;
        bool armed = false;
        bool parked = false;
        bool released = false;
        rig.pipeline->setAfterFillReadHookForTest([&] {
            std::unique_lock lock(mutex);
            if (!armed) return;
            armed = false;
            parked = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
        });
        rig.pipeline->start();
        rig.feed(4800, 0.25f);  // less than a chunk
        {
            std::lock_guard lock(mutex);
            armed = park;
        }
        // An empty cycle wakes the writer, which finds less than a chunk to take.
        const hw::AudioBufferList empty{0, nullptr};
        EXPECT_EQ(rig.pipeline->acceptCycle(&empty), hw::noErr);
        if (park) {
            std::unique_lock lock(mutex);
            EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return parked; }));
        }
        rig.pipeline->noteInputRate(96000);
        rig.feed(38400, 0.5f);  // 0.4 s at 96 kHz
        {
            std::lock_guard lock(mutex);
            released = true;
            changed.notify_all();
        }
        return rig.finish();
    };

    const std::vector<float> parked = run(true);
    const std::vector<float> free = run(false);
    EXPECT_EQ(parked, free);
    // 0.1 s at 48 kHz, then 0.4 s from 96 kHz at 48 kHz, less the resampler's delay; taken
    // unconverted, the 96 kHz audio would be twice as long.
    EXPECT_GE(parked.size(), 4800U + 19200U - 1000U);
    EXPECT_LE(parked.size(), 4800U + 19200U);
    EXPECT_EQ(std::count(parked.begin(), parked.begin() + 4800, 0.25f), 4800);
}

// A rate no chunk can be cut for (a chunk shorter than one frame) cannot be followed: its audio is
// dropped, never sent on under the stream's rate or through the previous rate's converter, and
// the stream picks up again at the next change.
TEST(CapturePipeline, AudioAtARateThatCannotBeFollowedIsDroppedUntilTheNextChange) {
    for (const std::optional<double> target : {std::optional<double>{}, std::optional<double>{16000}}) {
        SCOPED_TRACE(target ? "converted to 16 kHz" : "device format");
        HandDriven rig(target);
        rig.pipeline->start();
        rig.feed(9600, 0.25f);
        rig.pipeline->noteInputRate(1);
        rig.feed(4800, -0.5f);
        rig.pipeline->noteInputRate(48000);
        rig.feed(9600, 0.25f);
        const std::vector<float> samples = [&] {
            if (!target) return rig.finish();
            rig.pipeline->finish(CapturePipeline::Clock::now() + std::chrono::seconds(10));
            const std::vector<std::uint8_t> bytes = rig.output->bytes();
            std::vector<float> converted(bytes.size() / 2);
            for (std::size_t i = 0; i < converted.size(); ++i) {
                std::int16_t v;
                std::memcpy(&v, &bytes[2 * i], 2);
                converted[i] = v / 32768.0f;
            }
            return converted;
        }();
        EXPECT_EQ(std::count_if(samples.begin(), samples.end(), [](float s) { return s < -0.2f; }), 0);
        if (!target) EXPECT_EQ(samples, std::vector<float>(19200, 0.25f));
        else EXPECT_GT(samples.size(), 2U * 3200U - 800U);  // both 48 kHz stretches, less the filters' delay
        EXPECT_EQ(rig.logger->count("Failed to follow the input rate"), 1U);
    }
}

// A stop keeps all that was captured: the frames that make no whole chunk, and what the
// resampler's filter still holds, which would otherwise cost the stream its last tens of
// milliseconds (a last word, for a transcriber).
TEST(CapturePipeline, AStopHandsOutTheLastFramesAndTheConvertersTail) {
    const struct {
        const char* name;
        std::optional<double> rate;
        std::size_t expected;  // output frames for 12345 input frames
    } cases[] = {
        {"device format", std::nullopt, 12345},
        {"converted to 16 kHz", 16000, 4115},
        {"converted to 44.1 kHz", 44100, 11342},  // 12345 * 44100 / 48000 = 11341.97
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HandDriven rig(c.rate);
        rig.pipeline->start();
        rig.feed(12000, 0.25f);
        std::vector<float> last(345, 0.25f);
        hw::AudioBuffer buffer{1, static_cast<std::uint32_t>(last.size() * 4), last.data()};
        const hw::AudioBufferList list{1, &buffer};
        ASSERT_EQ(rig.pipeline->acceptCycle(&list), hw::noErr);
        rig.pipeline->finish(CapturePipeline::Clock::now() + std::chrono::seconds(10));
        const std::size_t bytesPerFrame = c.rate ? 2 : 4;
        const std::size_t frames = rig.output->bytes().size() / bytesPerFrame;
        EXPECT_LE(frames > c.expected ? frames - c.expected : c.expected - frames, 1U);
    }
}

// The frames that reach the ring follow the cycles' host times, not their count: time that no
// frames covered becomes silence and frames for time already covered are skipped, where the
// audio is silent at once, inside sound only beyond the clock's 50 ms of debt.
TEST(CapturePipeline, TheStreamKeepsTheTimeTheCyclesHostTimesCover) {
    constexpr std::uint64_t kMs = 1'000'000;
    const struct Case {
        const char* name;
        std::int64_t lateMs;          // how late cycle 10 comes (negative: early, an overlap)
        bool lateIsSound;             // cycle 10 and later are sound (otherwise silent)
        bool timed = true;            // the stamps hold host times
        std::int64_t expectedFrames;  // out of 20 cycles of 480 frames, 10 ms each
    } cases[] = {
        {"on time", 0, true, true, 9600},
        {"a gap in sound: paid beyond the 50 ms of debt", 100, true, true, 9600 + 2400},
        {"a gap before silence: paid whole", 100, false, true, 9600 + 4800},
        {"an overlap in silence: dropped whole", -10, false, true, 9600 - 480},
        {"an overlap in sound within the debt: kept", -10, true, true, 9600},
        {"without host times, frames are taken as they come", 100, false, false, 9600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandDriven rig;
        rig.pipeline->start();
        std::vector<float> cycle(480);
        for (int i = 0; i < 20; ++i) {
            const bool sound = i < 10 ? true : c.lateIsSound;
            std::fill(cycle.begin(), cycle.end(), sound ? 0.25F : 0.0F);
            hw::AudioTimeStamp stamp;
            stamp.mHostTime = static_cast<std::uint64_t>(5000 * kMs + i * 10 * kMs + (i >= 10 ? c.lateMs * kMs : 0));
            stamp.mFlags = c.timed ? hw::kAudioTimeStampHostTimeValid : hw::kAudioTimeStampNothingValid;
            hw::AudioBuffer buffer{1, static_cast<std::uint32_t>(cycle.size() * 4), cycle.data()};
            const hw::AudioBufferList list{1, &buffer};
            ASSERT_EQ(rig.pipeline->acceptCycle(&list, &stamp), hw::noErr);
        }
        const std::vector<float> samples = rig.finish();
        EXPECT_EQ(static_cast<std::int64_t>(samples.size()), c.expectedFrames);
        // Only silence was added or skipped, and where the time went missing: after the first
        // ten cycles.
        EXPECT_EQ(std::count(samples.begin(), samples.end(), 0.25F), c.lateIsSound ? 9600 : 4800);
        const auto firstZero = std::find(samples.begin(), samples.end(), 0.0F) - samples.begin();
        EXPECT_EQ(firstZero, c.expectedFrames == 9600 && c.lateIsSound ? c.expectedFrames : 4800);
    }
}

}  // namespace
}  // namespace brevlo
