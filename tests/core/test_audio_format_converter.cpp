/*
 * Checks AudioFormatConverter, which turns PCM chunks into packed int16 at a given sample rate,
 * through a resampling filter unless the rates are equal. The tests feed chunks to transform and
 * read the result inside the handler. The filter keeps state between chunks, so a converter serves
 * one stream from its start, and tests that compare runs make a new one for each. Sines are judged
 * by measured level and frequency, chirps by exact equality between runs, single samples by their
 * rounding. A captured log shows when buffers grow and that a filter still filling is not reported
 * as a failure.
 */
#include <gtest/gtest.h>
#include <soxr.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <type_traits>
#include <vector>

#include "core/audio_format_converter.h"
#include "support/capturing_logger.h"
#include "utils/number_text.h"

namespace brevlo {
namespace {

// Serves both as the list of rates to accept and as the targets of the ConvertedSine suite, so a
// rate added here is tested in both.
constexpr double kSupportedRates[] = {8000, 16000, 22050, 24000, 32000, 44100, 48000};

// The frame size follows from channels and bits, so 2 channels of 24 bits give 6 bytes. Formats
// that the converter refuses, such as 8-bit integers or no channels at all, can be described too;
// tests that need contradictory fields change one afterwards.
hw::AudioStreamBasicDescription pcm(double rate, std::uint32_t channels, std::uint32_t bits, bool isFloat) {
    hw::AudioStreamBasicDescription f;
    f.mSampleRate = rate;
    f.mFormatID = hw::kAudioFormatLinearPCM;
    f.mFormatFlags =
        (isFloat ? hw::kAudioFormatFlagIsFloat : hw::kAudioFormatFlagIsSignedInteger) | hw::kAudioFormatFlagIsPacked;
    f.mBytesPerFrame = channels * bits / 8;
    f.mBytesPerPacket = f.mBytesPerFrame;
    f.mFramesPerPacket = 1;
    f.mChannelsPerFrame = channels;
    f.mBitsPerChannel = bits;
    return f;
}

hw::AudioStreamBasicDescription float32(double rate, std::uint32_t channels = 2) {
    return pcm(rate, channels, 32, true);
}

template <typename T>
const std::uint8_t* bytesOf(const std::vector<T>& samples) {
    return reinterpret_cast<const std::uint8_t*>(samples.data());
}

template <typename T>
std::int64_t byteCount(const std::vector<T>& samples) {
    return static_cast<std::int64_t>(samples.size() * sizeof(T));
}

// Feeds `samples` (interleaved float32) in chunks of the given frame counts, cycling through them,
// and returns everything the converter handed out, in order.
std::vector<std::int16_t> convertInChunks(AudioFormatConverter& converter, const std::vector<float>& samples,
                                          const std::vector<std::size_t>& chunkFrames) {
    // The channel count comes from the converter, so the samples must have the layout of its
    // source format. Nothing is flushed at the end: what the filter still holds is missing from
    // the result.
    const std::size_t channels = converter.sourceFormatDescription().mChannelsPerFrame;
    const std::size_t totalFrames = samples.size() / channels;
    std::vector<std::int16_t> out;
    std::size_t frame = 0;
    for (std::size_t i = 0; frame < totalFrames; ++i) {
        // The last chunk is cut to the frames that are left. The list must not be empty and needs
        // at least one size above zero, or the loop would never advance.
        const std::size_t frames = std::min(chunkFrames[i % chunkFrames.size()], totalFrames - frame);
        int calls = 0;
        const bool produced =
            converter.transform(reinterpret_cast<const std::uint8_t*>(samples.data() + frame * channels),
                                static_cast<std::int64_t>(frames * channels * sizeof(float)),
                                [&](const std::uint8_t* bytes, std::int64_t count) {
                                    ++calls;
                                    EXPECT_EQ(count % static_cast<std::int64_t>(2 * channels), 0);
                                    const auto* converted = reinterpret_cast<const std::int16_t*>(bytes);
                                    out.insert(out.end(), converted, converted + count / 2);
                                });
        // The return value has to say whether the handler ran, and it may run at most once for
        // each chunk.
        EXPECT_EQ(produced, calls == 1);
        EXPECT_LE(calls, 1);
        frame += frames;
    }
    return out;
}

// Left: 1 kHz at half scale. Right: 440 Hz at quarter scale, so that swapped or mixed channels show.
std::vector<float> stereoSines(double rate, double seconds) {
    const auto frames = static_cast<std::size_t>(rate * seconds);
    std::vector<float> samples(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        samples[2 * i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000 * t));
        samples[2 * i + 1] = static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * 440 * t));
    }
    return samples;
}

// A sweep from 100 Hz upwards: every stretch of it differs from every other, so a repeated, lost
// or reordered piece cannot go unnoticed.
std::vector<float> chirp(double rate, double seconds, std::uint32_t channels) {
    const auto frames = static_cast<std::size_t>(rate * seconds);
    std::vector<float> samples(channels * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        // The frequency is the slope of the phase over 2 pi, 100 + 2000 t Hz. At the end of the
        // longest chirp used here, 1.5 s, it is 3100 Hz, still below the 4000 Hz that a rate of
        // 8000 can carry.
        const double phase = 2 * std::numbers::pi * (100 * t + 1000 * t * t);
        for (std::uint32_t c = 0; c < channels; ++c) {
            samples[channels * i + c] = static_cast<float>(0.7 * std::sin(phase + c));
        }
    }
    return samples;
}

struct Tone {
    double amplitude;  // from the correlation with the expected frequency
    double rms;
    std::size_t zeroCrossings;
};

// Correlates one channel with a cosine and a sine of the expected frequency. The length of the
// resulting vector, scaled by 2 / n, is the tone's amplitude whatever its phase, so the filter's
// delay does not matter. This needs a window of whole periods. The caller must make sure that
// firstFrame + frames lies inside the data and that frames is above zero, since nothing is checked
// here.
Tone analyse(const std::vector<std::int16_t>& interleaved, std::size_t channels, std::size_t channel,
             std::size_t firstFrame, std::size_t frames, double frequency, double rate) {
    double re = 0, im = 0, energy = 0;
    std::size_t crossings = 0;
    double previous = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        const double x = interleaved[(firstFrame + i) * channels + channel];
        const double w = 2 * std::numbers::pi * frequency * static_cast<double>(i) / rate;
        re += x * std::cos(w);
        im += x * std::sin(w);
        energy += x * x;
        // Zero counts as positive, so a sample that hits zero exactly makes one crossing, not two:
        // -5, 0, 5 changes sign only at the 0.
        if (i > 0 && ((previous < 0 && x >= 0) || (previous >= 0 && x < 0))) ++crossings;
        previous = x;
    }
    const double n = static_cast<double>(frames);
    return {2 * std::hypot(re, im) / n, std::sqrt(energy / n), crossings};
}

TEST(AudioFormatConverterRates, OnlyTheSevenListedRatesAreValid) {
    for (double rate : kSupportedRates) EXPECT_TRUE(AudioFormatConverter::isValidSampleRate(rate)) << rate;
    // 16000.5 and 7999.999999999999 show that the comparison is exact, with no rounding to the
    // nearest listed rate.
    for (double rate : {96000.0, 11025.0, 16000.5, 0.0, -16000.0, 7999.999999999999,
                        std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        EXPECT_FALSE(AudioFormatConverter::isValidSampleRate(rate)) << rate;
    }
}

TEST(AudioFormatConverterFormats, TargetIsPackedInterleavedInt16WithTheSourceChannels) {
    test::ScopedLogger logger;
    const auto source = float32(48000, 2);
    const auto converter = AudioFormatConverter::toSampleRate(16000, source);
    const hw::AudioStreamBasicDescription& target = converter->targetFormatDescription();
    EXPECT_EQ(target.mSampleRate, 16000);
    EXPECT_EQ(target.mFormatID, hw::kAudioFormatLinearPCM);
    // Signed integer is 4 and packed is 8 in Core Audio's flags; any other bit, such as float or
    // big-endian, would make this fail.
    EXPECT_EQ(target.mFormatFlags, 12U);
    EXPECT_EQ(target.mBytesPerPacket, 4U);
    EXPECT_EQ(target.mFramesPerPacket, 1U);
    EXPECT_EQ(target.mBytesPerFrame, 4U);
    EXPECT_EQ(target.mChannelsPerFrame, 2U);
    EXPECT_EQ(target.mBitsPerChannel, 16U);
    EXPECT_EQ(target.mReserved, 0U);
    EXPECT_EQ(target, AudioFormatConverter::targetFormat(16000, source));
    EXPECT_EQ(converter->sourceFormatDescription(), source);

    const auto mono = AudioFormatConverter::targetFormat(8000, float32(44100, 1));
    EXPECT_EQ(mono.mBytesPerFrame, 2U);
    EXPECT_EQ(mono.mBytesPerPacket, 2U);
    EXPECT_EQ(mono.mChannelsPerFrame, 1U);
}

TEST(AudioFormatConverterFormats, RefusesWhatItCannotReadOrWrite) {
    using Case = AudioConverterError::Case;
    auto with = [](hw::AudioStreamBasicDescription f, auto change) {
        change(f);
        return f;
    };
    const auto good = float32(48000);
    const auto goodTarget = AudioFormatConverter::targetFormat(16000, good);
    // In the last row both descriptions are fine by themselves and only their channel counts, 2
    // and 1, disagree, which is creationFailed and not invalidFormat. The row without channels has
    // a frame size of 0, which agrees with 0 channels, so a check of the frame size alone would
    // let it pass. In the row with 12 bytes, 2 channels of 4 bytes call for 8.
    const struct {
        const char* what;
        hw::AudioStreamBasicDescription source;
        hw::AudioStreamBasicDescription target;
        Case expected;
    } cases[] = {
        {"not linear PCM", with(good, [](auto& f) { f.mFormatID = hw::fourCharCode("aac "); }), goodTarget,
         Case::invalidFormat},
        {"big-endian source", with(good, [](auto& f) { f.mFormatFlags |= hw::kAudioFormatFlagIsBigEndian; }),
         goodTarget, Case::invalidFormat},
        {"non-interleaved source", with(good, [](auto& f) { f.mFormatFlags |= hw::kAudioFormatFlagIsNonInterleaved; }),
         goodTarget, Case::invalidFormat},
        {"unsigned integers",
         with(pcm(48000, 2, 16, false), [](auto& f) { f.mFormatFlags = hw::kAudioFormatFlagIsPacked; }), goodTarget,
         Case::invalidFormat},
        {"24-bit integers", pcm(48000, 2, 24, false), goodTarget, Case::invalidFormat},
        {"8-bit integers", pcm(48000, 2, 8, false), goodTarget, Case::invalidFormat},
        {"16-bit floats", pcm(48000, 2, 16, true), goodTarget, Case::invalidFormat},
        {"frame size not channels x sample size", with(good, [](auto& f) { f.mBytesPerFrame = 12; }), goodTarget,
         Case::invalidFormat},
        {"no channels", float32(48000, 0), goodTarget, Case::invalidFormat},
        {"zero rate", float32(0), goodTarget, Case::invalidFormat},
        {"NaN rate", float32(std::numeric_limits<double>::quiet_NaN()), goodTarget, Case::invalidFormat},
        // A float target carries a float stream to another rate, and nothing else.
        {"float target from integer samples", pcm(48000, 2, 16, false), float32(16000), Case::invalidFormat},
        {"32-bit target", good, pcm(16000, 2, 32, false), Case::invalidFormat},
        {"infinite target rate", good, AudioFormatConverter::targetFormat(INFINITY, good), Case::invalidFormat},
        {"negative target rate", good, AudioFormatConverter::targetFormat(-16000, good), Case::invalidFormat},
        {"channel count changes", good, AudioFormatConverter::targetFormat(16000, float32(48000, 1)),
         Case::creationFailed},
    };
    for (const auto& c : cases) {
        test::ScopedLogger logger;
        try {
            AudioFormatConverter converter(c.source, c.target);
            ADD_FAILURE() << "accepted: " << c.what;
        } catch (const AudioConverterError& error) {
            EXPECT_EQ(error.kind(), c.expected) << c.what;
        }
        // The exception is the whole report here; a refused converter must not have announced
        // itself as created.
        EXPECT_TRUE(logger->messages().empty()) << c.what;
    }

    for (const auto& source :
         {pcm(48000, 2, 16, false), pcm(48000, 2, 32, false), pcm(48000, 2, 64, true), pcm(44100, 6, 32, true)}) {
        test::ScopedLogger logger;
        EXPECT_NO_THROW(AudioFormatConverter::toSampleRate(16000, source)) << source.mBitsPerChannel;
    }
}

TEST(AudioFormatConverterLogs, CreationAnnouncesRatesAndWarnsOnlyWhenUpsampling) {
    const struct {
        double source;
        double target;
        std::uint32_t channels;
        bool upsampling;
    } cases[] = {
        {16000, 48000, 2, true},  {44100, 48000, 1, true},  {48000, 48000, 2, false},
        {48000, 16000, 2, false}, {44100, 44100, 1, false}, {48000, 44100, 2, false},
    };
    for (const auto& c : cases) {
        test::ScopedLogger logger;
        // The converter is dropped at once, since only the messages from its creation matter. No
        // chunk size is given, so no buffer allocation is logged, and the total at the end of the
        // loop is one message, or two when upsampling.
        AudioFormatConverter::toSampleRate(c.target, float32(c.source, c.channels));
        const auto created = logger->find("Audio converter created");
        ASSERT_TRUE(created.has_value());
        EXPECT_EQ(created->type, MessageType::debug);
        EXPECT_EQ(created->context, (LogContext{{"source_sample_rate", formatDouble(c.source)},
                                                {"target_sample_rate", formatDouble(c.target)},
                                                {"source_channels", std::to_string(c.channels)},
                                                {"target_channels", std::to_string(c.channels)}}));

        const auto upsampling =
            logger->find("Upsampling audio - this doesn't add frequency content above the original Nyquist limit");
        ASSERT_EQ(upsampling.has_value(), c.upsampling) << c.source << " -> " << c.target;
        if (c.upsampling) {
            EXPECT_EQ(upsampling->type, MessageType::info);
            EXPECT_EQ(upsampling->context,
                      (LogContext{{"source_rate", formatDouble(c.source)}, {"target_rate", formatDouble(c.target)}}));
        }
        EXPECT_EQ(logger->messages().size(), c.upsampling ? 2U : 1U);
    }
}

TEST(AudioFormatConverterLogs, SizesBuffersFromTheFirstChunkAndGrowsOnlyForALargerOne) {
    // Output capacity is the input frames times target / source, rounded up: 9600 frames from
    // 48000 to 16000 need 3200. The ratio is formed first; 22050 x 48000 / 44100 in the other
    // order would be exactly 24000.
    const struct {
        double source;
        double target;
        std::size_t frames;
        const char* outputCapacity;
    } capacities[] = {
        {48000, 16000, 9600, "3200"},
        // 48000 / 44100 x 22050 is 24000.000000000004: rounded up.
        {44100, 48000, 22050, "24001"},
        {48000, 48000, 9600, "9600"},
        {48000, 44100, 9600, "8820"},
        {16000, 48000, 3200, "9600"},
        {44100, 8000, 8820, "1600"},
    };
    for (const auto& c : capacities) {
        test::ScopedLogger logger;
        auto converter = AudioFormatConverter::toSampleRate(c.target, float32(c.source));
        const std::vector<float> silence(2 * c.frames);
        converter->transform(bytesOf(silence), byteCount(silence), [](const std::uint8_t*, std::int64_t) {});
        const auto allocated = logger->find("Allocated converter buffers");
        ASSERT_TRUE(allocated.has_value()) << c.source << " -> " << c.target;
        EXPECT_EQ(allocated->type, MessageType::debug);
        EXPECT_EQ(allocated->context, (LogContext{{"input_frame_capacity", std::to_string(c.frames)},
                                                  {"output_frame_capacity", c.outputCapacity}}));
    }

    test::ScopedLogger logger;
    auto converter = AudioFormatConverter::toSampleRate(16000, float32(48000));
    // Holds the converter by reference, so after the assignment further down it feeds the new one.
    auto feed = [&](std::size_t frames) {
        const std::vector<float> silence(2 * frames);
        converter->transform(bytesOf(silence), byteCount(silence), [](const std::uint8_t*, std::int64_t) {});
    };
    // The first chunk allocates for 9600 frames, and equal or smaller ones reuse that. 19200 then
    // makes the buffers grow, with 19200 / 3 = 6400 output frames, and the smaller chunks after it
    // bring no new allocation.
    for (std::size_t frames : {9600, 9600, 4800, 9600}) feed(frames);
    EXPECT_EQ(logger->count("Allocated converter buffers"), 1U);
    feed(19200);
    EXPECT_EQ(logger->count("Allocated converter buffers"), 2U);
    EXPECT_EQ(logger->entries().back().context,
              (LogContext{{"input_frame_capacity", "19200"}, {"output_frame_capacity", "6400"}}));
    for (std::size_t frames : {19200, 9600, 1}) feed(frames);
    EXPECT_EQ(logger->count("Allocated converter buffers"), 2U);
    EXPECT_EQ(logger->count("Audio conversion produced no output"), 0U);

    // Sized for its largest input when it is made, it never allocates on the writer thread.
    test::ScopedLogger sizedLogger;
    // The third argument is the largest chunk in frames. The allocation is logged before anything
    // has been fed, and chunks of 9600 frames or of one add no other.
    converter = AudioFormatConverter::toSampleRate(16000, float32(48000), 9600);
    EXPECT_EQ(sizedLogger->count("Allocated converter buffers"), 1U);
    for (int i = 0; i < 50; ++i) feed(i % 7 == 0 ? 1 : 9600);
    EXPECT_EQ(sizedLogger->count("Allocated converter buffers"), 1U);
}

class ConvertedSine : public testing::TestWithParam<std::tuple<double, double>> {};

TEST_P(ConvertedSine, KeepsFrequencyLevelAndLength) {
    const auto [sourceRate, targetRate] = GetParam();
    test::ScopedLogger logger;
    auto converter = AudioFormatConverter::toSampleRate(targetRate, float32(sourceRate));
    const double seconds = 2.0;
    const auto out =
        convertInChunks(*converter, stereoSines(sourceRate, seconds), {static_cast<std::size_t>(sourceRate * 0.2)});

    // The filter holds back at most about 1300 output frames at these ratios, less than one chunk;
    // nothing more may be missing and nothing may be extra.
    const std::size_t frames = out.size() / 2;
    const double expectedFrames = seconds * targetRate;
    // From 48000 to 16000, two seconds are 32000 frames, so 30600 to 32001 are accepted.
    EXPECT_LE(static_cast<double>(frames), expectedFrames + 1);
    EXPECT_GE(static_cast<double>(frames), expectedFrames - 1400);

    // Skip the filter's delay and look at one and a half seconds: whole periods of both tones.
    const auto first = static_cast<std::size_t>(0.1 * targetRate);
    const auto window = static_cast<std::size_t>(1.5 * targetRate);
    // Keeps analyse from reading past the end. At the lowest target, 8000, the window ends at 800
    // + 12000 = 12800 frames, while 16000 - 1400 = 14600 are the least that the check above
    // accepts.
    ASSERT_GE(frames, first + window);
    const struct {
        std::size_t channel;
        double frequency;
        double amplitude;
    } tones[] = {{0, 1000, 0.5 * 32768}, {1, 440, 0.25 * 32768}};
    for (const auto& tone : tones) {
        const Tone measured = analyse(out, 2, tone.channel, first, window, tone.frequency, targetRate);
        SCOPED_TRACE(testing::Message() << sourceRate << " -> " << targetRate << ", channel " << tone.channel);
        EXPECT_NEAR(measured.amplitude, tone.amplitude, 0.01 * tone.amplitude);
        EXPECT_NEAR(measured.rms, tone.amplitude / std::sqrt(2.0), 0.01 * tone.amplitude);
        // All the energy sits at the tone's frequency: no glitch, no alias, no other channel.
        EXPECT_GT(measured.amplitude * measured.amplitude / 2, 0.999 * measured.rms * measured.rms);
        // Two crossings per period give 3000 for 1 kHz over 1.5 s and 1320 for 440 Hz; the
        // tolerance of 2 covers the ends of the window.
        const double crossings = 2 * tone.frequency * 1.5;
        EXPECT_NEAR(static_cast<double>(measured.zeroCrossings), crossings, 2);
    }
    EXPECT_EQ(logger->count("Audio conversion produced no output"), 0U);
}

INSTANTIATE_TEST_SUITE_P(FromCommonDeviceRates, ConvertedSine,
                         testing::Combine(testing::Values(48000.0, 44100.0), testing::ValuesIn(kSupportedRates)),
                         [](const auto& rates) {
                             // Test names may not contain a decimal point, which to_string would
                             // write for a double, so the rates go through int. The result reads
                             // 48000To16000, one of 2 x 7 combinations.
                             return std::to_string(static_cast<int>(std::get<0>(rates.param))) + "To" +
                                    std::to_string(static_cast<int>(std::get<1>(rates.param)));
                         });

// A 1 kHz tone at half scale in the given sample type, resampled from 48 kHz to 16 kHz mono.
template <typename Sample>
Tone resampledTone(const hw::AudioStreamBasicDescription& source, double fullScale = 1) {
    // The source has to be mono, because the samples are written one after another. fullScale is
    // the integer value that stands for 1.0 and is not used for floating-point types.
    auto converter = AudioFormatConverter::toSampleRate(16000, source);
    // One second at 48 kHz, fed as a single chunk, which is why the handler may assign to out and
    // need not append.
    std::vector<Sample> samples(48000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double value = 0.5 * std::sin(2 * std::numbers::pi * 1000 * static_cast<double>(i) / 48000);
        if constexpr (std::is_floating_point_v<Sample>) {
            samples[i] = static_cast<Sample>(value);
        } else {
            samples[i] = static_cast<Sample>(std::lrint(value * fullScale));
        }
    }
    std::vector<std::int16_t> out;
    converter->transform(bytesOf(samples), byteCount(samples), [&](const std::uint8_t* bytes, std::int64_t count) {
        const auto* converted = reinterpret_cast<const std::int16_t*>(bytes);
        out.assign(converted, converted + count / 2);
    });
    // One second should give 16000 frames less what the filter holds back. With too few, the zero
    // Tone fails the caller's amplitude check, and analyse does not read past the end: it needs
    // 1600 + 8000 = 9600.
    if (out.size() < 12000) return {};
    // Skips 0.1 s of filter delay and measures half a second, 500 whole periods of 1 kHz.
    return analyse(out, 1, 0, 1600, 8000, 1000, 16000);
}

TEST(AudioFormatConverterStream, IntegerAndDoubleSourcesResampleToo) {
    test::ScopedLogger logger;
    const Tone tones[] = {
        resampledTone<std::int16_t>(pcm(48000, 1, 16, false), 32768),
        resampledTone<std::int32_t>(pcm(48000, 1, 32, false), 2147483648.0),
        resampledTone<double>(pcm(48000, 1, 64, true)),
    };
    for (const Tone& tone : tones) {
        // Half scale is 16384 for each of the sample types, and 160 is about one percent of it.
        EXPECT_NEAR(tone.amplitude, 16384, 160);
        EXPECT_NEAR(static_cast<double>(tone.zeroCrossings), 2 * 1000 * 0.5, 2);
    }
}

TEST(AudioFormatConverterStream, OutputDependsOnlyOnTheSignalNotOnChunkingOrRun) {
    const struct {
        double source;
        double target;
        std::uint32_t channels;
    } cases[] = {
        {48000, 16000, 2}, {44100, 48000, 2}, {48000, 8000, 1}, {8000, 48000, 2}, {44100, 22050, 1}, {48000, 48000, 2},
    };
    // The seed is fixed and mt19937 gives the same numbers on every platform, so a failure
    // repeats. The sizes run from 1 to 5000 frames.
    std::mt19937 random(7);
    std::vector<std::size_t> oddSizes(64);
    for (auto& size : oddSizes) size = 1 + random() % 5000;

    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.source << " -> " << c.target);
        test::ScopedLogger logger;
        const auto signal = chirp(c.source, 1.5, c.channels);
        const std::size_t frames = signal.size() / c.channels;
        // A new converter for each run: the filter remembers the end of the previous signal, which
        // would leak into the next.
        auto convert = [&](std::vector<std::size_t> chunking) {
            auto converter = AudioFormatConverter::toSampleRate(c.target, float32(c.source, c.channels));
            return convertInChunks(*converter, signal, chunking);
        };
        const auto whole = convert({frames});
        const auto chunked = convert({static_cast<std::size_t>(c.source * 0.2)});
        // The same chunking a second time tells whether the output is reproducible at all; random
        // dither, for example, would make it differ.
        const auto again = convert({static_cast<std::size_t>(c.source * 0.2)});
        const auto odd = convert(oddSizes);

        // At least 1.4 of the 1.5 seconds have to come out, so the equal results below cannot be
        // merely equally empty. From 48000 to 16000 that is 22400 to 24001 frames.
        EXPECT_LE(static_cast<double>(whole.size() / c.channels), 1.5 * c.target + 1);
        EXPECT_GE(static_cast<double>(whole.size() / c.channels), 1.4 * c.target);
        ASSERT_EQ(chunked.size(), whole.size());
        EXPECT_TRUE(chunked == whole) << "0.2 s chunks differ from one whole chunk";
        EXPECT_TRUE(again == chunked) << "two runs differ";
        ASSERT_EQ(odd.size(), whole.size());
        EXPECT_TRUE(odd == whole) << "odd chunks differ from one whole chunk";
        EXPECT_EQ(logger->count("Audio conversion produced no output"), 0U);
    }
}

TEST(AudioFormatConverterStream, SameRateHandsOutEveryChunkAtOnceAndInOrder) {
    // A ramp in int16 steps: the output must count up without a gap or a repeat across chunks.
    test::ScopedLogger logger;
    auto converter = AudioFormatConverter::toSampleRate(48000, float32(48000, 2));
    std::vector<float> ramp(2 * 30000);
    // The ramp counts from -30000 to 29999. Division by 32768 is exact in float, so the
    // converter's scaling gives each integer back unrounded and the check can ask for equality.
    for (std::size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<float>(static_cast<int>(i % 60000) - 30000) / 32768;
    std::size_t frame = 0;
    std::int64_t mismatches = 0;
    // The sizes add up to the 30000 frames of the ramp, so the reads end exactly at its last
    // sample.
    for (std::size_t chunkFrames : {1, 441, 9600, 7, 9600, 10351}) {
        std::int64_t handedOut = 0;
        const bool produced = converter->transform(
            reinterpret_cast<const std::uint8_t*>(ramp.data() + 2 * frame),
            static_cast<std::int64_t>(chunkFrames * 2 * sizeof(float)),
            [&](const std::uint8_t* bytes, std::int64_t count) {
                handedOut = count;
                const auto* samples = reinterpret_cast<const std::int16_t*>(bytes);
                for (std::int64_t i = 0; i < count / 2; ++i) {
                    // 2 x frame is the number of samples before this chunk, so the expected value
                    // goes on across chunks and does not restart in each.
                    if (samples[i] != static_cast<int>((2 * frame + static_cast<std::size_t>(i)) % 60000) - 30000) {
                        ++mismatches;
                    }
                }
            });
        EXPECT_TRUE(produced) << chunkFrames;
        // Without a filter no frame is held back: each input frame comes out in the same call as 2
        // x 2 bytes.
        EXPECT_EQ(handedOut, static_cast<std::int64_t>(chunkFrames * 4)) << chunkFrames;
        frame += chunkFrames;
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(AudioFormatConverterStream, FillingFilterIsNotAFailure) {
    test::ScopedLogger logger;
    auto converter = AudioFormatConverter::toSampleRate(16000, float32(48000));
    // One stereo frame at 48 kHz is a third of an output frame at 16 kHz, so there is nothing to
    // hand out yet.
    const std::vector<float> frame(2, 0.25f);
    bool called = false;
    EXPECT_FALSE(converter->transform(bytesOf(frame), byteCount(frame),
                                      [&](const std::uint8_t*, std::int64_t) { called = true; }));
    EXPECT_FALSE(called);
    EXPECT_EQ(logger->messages(), (std::vector<std::string>{"Audio converter created", "Allocated converter buffers"}));

    // An empty chunk, 7 bytes of an 8-byte frame and a null pointer each return false, without a
    // handler call and without a message; the 2 messages counted below are still the ones from
    // above.
    EXPECT_FALSE(converter->transform(bytesOf(frame), 0, [&](const std::uint8_t*, std::int64_t) { called = true; }));
    EXPECT_FALSE(converter->transform(bytesOf(frame), 7, [&](const std::uint8_t*, std::int64_t) { called = true; }));
    EXPECT_FALSE(converter->transform(nullptr, 8, [&](const std::uint8_t*, std::int64_t) { called = true; }));
    EXPECT_FALSE(called);
    EXPECT_EQ(logger->messages().size(), 2U);
}

// The chirp's bytes in the sample type of `format`.
std::vector<std::uint8_t> chirpBytes(const hw::AudioStreamBasicDescription& format, double seconds) {
    const std::vector<float> signal = chirp(format.mSampleRate, seconds, format.mChannelsPerFrame);
    // The format has to be a 32 or 64-bit float or a 16 or 32-bit integer, since the branches
    // below tell only these apart.
    const std::size_t width = format.mBitsPerChannel / 8;
    std::vector<std::uint8_t> bytes(signal.size() * width);
    for (std::size_t i = 0; i < signal.size(); ++i) {
        std::uint8_t* at = bytes.data() + i * width;
        const double v = signal[i];
        if (format.mFormatFlags & hw::kAudioFormatFlagIsFloat) {
            if (width == 4) {
                std::memcpy(at, &signal[i], 4);
            } else {
                std::memcpy(at, &v, 8);
            }
        } else if (width == 2) {
            const auto s16 = static_cast<std::int16_t>(std::lrint(v * 32767));
            std::memcpy(at, &s16, 2);
        } else {
            // The product is formed in double; a float has 24 significant bits and could not hold
            // 2147483647. With a peak of 0.7 the result stays well inside int32.
            const auto s32 = static_cast<std::int32_t>(std::lrint(v * 2147483647.0));
            std::memcpy(at, &s32, 4);
        }
    }
    return bytes;
}

// A caller's chunk may sit at any address, one that does not suit its sample type included: it
// converts exactly as the same bytes at an aligned address.
TEST(AudioFormatConverterStream, ChunksAtOddAddressesConvertLikeAlignedOnes) {
    const struct {
        hw::AudioStreamBasicDescription source;
        double target;
        std::size_t offset;  // bytes past an 8-byte boundary
    } cases[] = {
        {float32(48000), 16000, 1},           {float32(48000), 48000, 2},          {pcm(48000, 1, 16, false), 16000, 1},
        {pcm(44100, 2, 16, false), 44100, 1}, {pcm(48000, 2, 32, false), 8000, 3}, {pcm(48000, 1, 64, true), 22050, 4},
        {pcm(48000, 1, 64, true), 48000, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.source.mBitsPerChannel << " bits, " << c.source.mSampleRate << " -> "
                                        << c.target << ", offset " << c.offset);
        test::ScopedLogger logger;
        const std::vector<std::uint8_t> signal = chirpBytes(c.source, 1.0);
        // Words of 64 bits start on an 8-byte boundary. Two extra words make up for the division,
        // which may drop up to 7 bytes, and for the offset of up to 4: at most 11 of 16 spare
        // bytes.
        std::vector<std::uint64_t> storage(signal.size() / 8 + 2);
        auto* aligned = reinterpret_cast<std::uint8_t*>(storage.data());
        std::memcpy(aligned, signal.data(), signal.size());
        std::vector<std::uint64_t> oddStorage(signal.size() / 8 + 2);
        std::uint8_t* odd = reinterpret_cast<std::uint8_t*>(oddStorage.data()) + c.offset;
        std::memcpy(odd, signal.data(), signal.size());

        // In each row this is a multiple of 8, 9600 x 8 = 76800 in the first, so each chunk of the
        // odd copy is misaligned by the same offset.
        const std::size_t chunkBytes = static_cast<std::size_t>(0.2 * c.source.mSampleRate) * c.source.mBytesPerFrame;
        auto convert = [&](const std::uint8_t* bytes) {
            auto converter = AudioFormatConverter::toSampleRate(c.target, c.source);
            std::vector<std::uint8_t> out;
            for (std::size_t first = 0; first + chunkBytes <= signal.size(); first += chunkBytes) {
                converter->transform(bytes + first, static_cast<std::int64_t>(chunkBytes),
                                     [&](const std::uint8_t* converted, std::int64_t count) {
                                         out.insert(out.end(), converted, converted + count);
                                     });
            }
            return out;
        };
        const std::vector<std::uint8_t> expected = convert(aligned);
        // Two empty results would be equal as well, so a minimum is required: 70 percent of one
        // second in int16, which leaves room for what the filter holds back.
        EXPECT_GT(expected.size(), 0.7 * c.target * c.source.mChannelsPerFrame * 2);
        EXPECT_TRUE(convert(odd) == expected);
    }
}

// Converts single samples at equal rates, where nothing but rounding and clipping happens.
template <typename Sample>
std::int16_t convertOne(const hw::AudioStreamBasicDescription& source, Sample value) {
    // Equal rates use no filter, so one sample goes in and comes out in the same call. The source
    // must be mono, since a single value makes up the whole frame.
    auto converter = AudioFormatConverter::toSampleRate(source.mSampleRate, source);
    const std::vector<Sample> in{value};
    // A value that no test expects, so a handler that is never called shows up as a wrong result.
    std::int16_t result = 0x5555;
    converter->transform(bytesOf(in), byteCount(in),
                         [&](const std::uint8_t* bytes, std::int64_t) { std::memcpy(&result, bytes, 2); });
    return result;
}

TEST(AudioFormatConverterSamples, RoundsHalfToEvenAndClips) {
    test::ScopedLogger logger;
    constexpr float inf = std::numeric_limits<float>::infinity();
    // Samples are scaled by 32768, and ties go to the even neighbour: 1.5 and 2.5 both give 2, and
    // 32766.5 gives 32766. 32767.5 would round to 32768 and is clipped to 32767, as 1.0 is. NaN
    // becomes 0. Dividing by 32768 is exact in float, so the ties are true ties.
    const struct {
        float value;
        std::int16_t expected;
    } floats[] = {
        {0.0f, 0},
        {1.0f, 32767},
        {-1.0f, -32768},
        {1.5f, 32767},
        {-1.5f, -32768},
        {0.25f, 8192},
        {0.5f / 32768, 0},
        {1.5f / 32768, 2},
        {2.5f / 32768, 2},
        {-0.5f / 32768, 0},
        {-1.5f / 32768, -2},
        {0.49999f / 32768, 0},
        {0.50001f / 32768, 1},
        {32766.5f / 32768, 32766},
        {32767.5f / 32768, 32767},
        {-32767.5f / 32768, -32768},
        {-32768.5f / 32768, -32768},
        {inf, 32767},
        {-inf, -32768},
        {std::numeric_limits<float>::quiet_NaN(), 0},
    };
    for (const auto& c : floats) EXPECT_EQ(convertOne(float32(48000, 1), c.value), c.expected) << c.value * 32768;

    const struct {
        double value;
        std::int16_t expected;
    } doubles[] = {{0.5 / 32768, 0}, {1.5 / 32768, 2}, {0.500001 / 32768, 1}, {-1.0, -32768}, {2.0, 32767}};
    for (const auto& c : doubles)
        EXPECT_EQ(convertOne(pcm(48000, 1, 64, true), c.value), c.expected) << c.value * 32768;

    // One int16 step is 65536 here: 32768 is half a step and goes to 0, 98304 is 1.5 and goes to
    // 2, and 32769 is just past half and goes to 1. The largest int32 is nearly 32768 steps and
    // has to be clipped.
    const struct {
        std::int32_t value;
        std::int16_t expected;
    } int32s[] = {
        {0, 0},
        {32768, 0},
        {98304, 2},
        {163840, 2},
        {32769, 1},
        {-98304, -2},
        {65536 * 1234, 1234},
        {std::numeric_limits<std::int32_t>::max(), 32767},
        {std::numeric_limits<std::int32_t>::min(), -32768},
    };
    for (const auto& c : int32s) EXPECT_EQ(convertOne(pcm(48000, 1, 32, false), c.value), c.expected) << c.value;

    for (std::int16_t value : {0, 1, -1, 12345, 32767, -32768}) {
        EXPECT_EQ(convertOne(pcm(48000, 1, 16, false), value), value);
    }
}

TEST(AudioFormatConverterSamples, EqualRatesRoundLikeTheResampler) {
    // At equal rates the converter does the int16 step itself; a stream must not change its
    // rounding when the rates differ. The resampler passes samples through unfiltered at ratio 1.
    test::ScopedLogger logger;
    std::mt19937 random(3);
    // Goes past 1 on both sides so that clipping is compared too.
    std::uniform_real_distribution<float> wide(-1.2f, 1.2f);
    std::uniform_int_distribution<int> steps(-65600, 65600);
    std::vector<float> samples;
    for (int i = 0; i < 20000; ++i) samples.push_back(wide(random));
    // Halves of int16 steps: an odd draw such as 3 gives 1.5 steps, an exact tie. The range of
    // 65600 halves reaches 32800 steps, just past the clipping limits.
    for (int i = 0; i < 20000; ++i) samples.push_back(static_cast<float>(steps(random)) / 2 / 32768);

    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_INT16_I);
    // soxr dithers int16 output by default, and that noise would hide the rounding being compared.
    io.flags = SOXR_NO_DITHER;
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t error = nullptr;
    soxr_t reference = soxr_create(48000, 48000, 1, &error, &io, &quality, nullptr);
    ASSERT_EQ(error, nullptr);
    std::vector<std::int16_t> expected(samples.size() + 64);
    std::size_t taken = 0, released = 0;
    soxr_process(reference, samples.data(), samples.size(), &taken, expected.data(), expected.size(), &released);
    std::size_t flushed = 0;
    // A null input tells soxr that the stream has ended and makes it release what it still holds.
    // The output goes on behind the first part, and together they must match the input length.
    soxr_process(reference, nullptr, 0, nullptr, expected.data() + released, expected.size() - released, &flushed);
    soxr_delete(reference);
    ASSERT_EQ(released + flushed, samples.size());
    expected.resize(samples.size());

    auto converter = AudioFormatConverter::toSampleRate(48000, float32(48000, 1));
    std::vector<std::int16_t> actual;
    converter->transform(bytesOf(samples), byteCount(samples), [&](const std::uint8_t* bytes, std::int64_t count) {
        const auto* converted = reinterpret_cast<const std::int16_t*>(bytes);
        actual.assign(converted, converted + count / 2);
    });
    ASSERT_EQ(actual.size(), expected.size());
    std::size_t differences = 0;
    for (std::size_t i = 0; i < actual.size(); ++i) differences += actual[i] != expected[i];
    EXPECT_EQ(differences, 0U);
}

}  // namespace
}  // namespace brevlo
