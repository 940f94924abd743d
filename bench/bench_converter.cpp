// The converter on the recorder's chunks (0.2 s of 48 kHz stereo float), against the resampler
// called directly with the same settings on the same chunks: what the wrapper itself costs.
#include <benchmark/benchmark.h>
#include <soxr.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "core/audio_format_converter.h"
#include "core/resampler_settings.h"
#include "log/brevlo_logger.h"
#include "platform/audio_hardware.h"
#include "ratio_reporter.h"

namespace {

constexpr double kSourceRate = 48000;
// One chunk is 0.2 s at the source rate: 0.2 * 48000 = 9600 frames.
constexpr std::size_t kChunkFrames = 9600;
constexpr std::size_t kChunks = 25;  // five seconds, cycled

brevlo::hw::AudioStreamBasicDescription stereoFloat() {
    brevlo::hw::AudioStreamBasicDescription f;
    f.mSampleRate = kSourceRate;
    f.mFormatID = brevlo::hw::kAudioFormatLinearPCM;
    f.mFormatFlags = brevlo::hw::kAudioFormatFlagIsFloat | brevlo::hw::kAudioFormatFlagIsPacked;
    f.mBytesPerPacket = 8;
    f.mFramesPerPacket = 1;
    f.mBytesPerFrame = 8;
    f.mChannelsPerFrame = 2;
    f.mBitsPerChannel = 32;
    return f;
}

// Music-like enough for the filter: two tones and some noise.
const std::vector<float>& deviceAudio() {
    // Built once, at the first call, and then shared, so both benchmarks read identical samples.
    // The vector holds 2 * 9600 * 25 = 480000 floats, left and right interleaved.
    static const std::vector<float> audio = [] {
        std::vector<float> samples(2 * kChunkFrames * kChunks);
        std::mt19937 random(1);
        std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
        for (std::size_t i = 0; i < samples.size() / 2; ++i) {
            const double t = static_cast<double>(i) / kSourceRate;
            // Both tones complete whole cycles in the five seconds (440 * 5 = 2200 and 1250 * 5 =
            // 6250), so they run on without a jump when the chunks start over. With the noise, a
            // sample stays within 0.45 of zero, clear of full scale.
            samples[2 * i] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 440 * t)) + noise(random);
            samples[2 * i + 1] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 1250 * t)) + noise(random);
        }
        return samples;
    }();
    return audio;
}

// Maps an ever-growing index onto the stored audio: index 26 gives chunk 1, which starts 19200
// floats in. The pointer stays valid because the static vector is never changed after it is built.
const std::uint8_t* chunk(std::size_t index) {
    return reinterpret_cast<const std::uint8_t*>(deviceAudio().data() + 2 * kChunkFrames * (index % kChunks));
}

// The converter logs at creation and at its first chunk; keep that off the console.
class SilentLogger : public brevlo::BrevloLogger {
public:
    void debug(const std::string&, const std::optional<brevlo::LogContext>&) override {}
    void info(const std::string&, const std::optional<brevlo::LogContext>&) override {}
    void error(const std::string&, const std::optional<brevlo::LogContext>&) override {}
};

void BM_Transform(benchmark::State& state) {
    // Has to come before the converter is created, since creation already logs.
    brevlo::BrevloLogging::setLogger(std::make_shared<SilentLogger>());
    const double targetRate = static_cast<double>(state.range(0));
    auto converter = brevlo::AudioFormatConverter::toSampleRate(targetRate, stereoFloat());
    std::size_t index = 0;
    std::int64_t outputBytes = 0;
    for (auto _ : state) {
        // One converter serves all iterations, so its creation is not timed and consecutive chunks
        // reach it as one continuous stream. The size is in bytes: 9600 frames of 8 bytes make
        // 76800.
        converter->transform(chunk(index++), kChunkFrames * 8, [&](const std::uint8_t* bytes, std::int64_t count) {
            benchmark::DoNotOptimize(bytes);
            outputBytes += count;
        });
    }
    // Items are input frames, so throughput compares directly across target rates.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kChunkFrames));
    state.counters["out_bytes_per_chunk"] = static_cast<double>(outputBytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Transform)->Arg(8000)->Arg(16000)->Arg(44100)->Arg(48000)->Unit(benchmark::kMicrosecond);

void BM_RawResampler(benchmark::State& state) {
    const double targetRate = static_cast<double>(state.range(0));
    soxr_error_t error = nullptr;
    // Interleaved float in and interleaved 16-bit out, two channels. It is created outside the
    // timed loop, like the converter above.
    soxr_t resampler = brevlo::createResampler(kSourceRate, targetRate, 2, SOXR_FLOAT32_I, SOXR_INT16_I, &error);
    if (error != nullptr) {
        state.SkipWithError(error);
        return;
    }
    // Room for 2 * 9600 = 19200 stereo frames, twice the input. The highest rate run here, 44100,
    // needs about 8820 per chunk.
    std::vector<std::int16_t> out(2 * 2 * kChunkFrames);
    std::size_t index = 0;
    for (auto _ : state) {
        std::size_t taken = 0, released = 0;
        // soxr counts lengths in samples per channel, hence 9600 rather than 19200 for the input,
        // and out.size() / 2 for the output.
        soxr_process(resampler, chunk(index++), kChunkFrames, &taken, out.data(), out.size() / 2, &released);
        benchmark::DoNotOptimize(out.data());
    }
    soxr_delete(resampler);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kChunkFrames));
}
BENCHMARK(BM_RawResampler)->Arg(8000)->Arg(16000)->Arg(44100)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    using Clock = brevlo::bench::RatioGoal::Clock;
    // Each name must match what the registrations produce: the function, a slash, then the
    // argument. BM_Transform/48000 has no pair here because the raw resampler is not run at that
    // rate.
    return brevlo::bench::runWithRatios(argc, argv,
                                        {
                                            {"BM_Transform/16000", "BM_RawResampler/16000", 1.10, Clock::cpu},
                                            {"BM_Transform/8000", "BM_RawResampler/8000", 1.10, Clock::cpu},
                                            {"BM_Transform/44100", "BM_RawResampler/44100", 1.10, Clock::cpu},
                                        });
}
