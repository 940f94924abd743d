/*
 * Turns chunks of interleaved PCM into int16, or float32 into float32, at a fixed target rate and
 * with the channel count unchanged. The constructor checks both formats, creates a soxr resampler
 * only when the rates differ, and can size the buffers ahead. Each transform() then makes room for
 * what the resampler may release, converts into one reused buffer and passes that to the caller's
 * handler. Frames can stay in the resampler's filter between calls, so flush() has to follow the
 * last transform() to get the tail. Buffers and filter state carry no lock, so calls on one
 * converter must not overlap.
 */
#include "core/audio_format_converter.h"

#include <soxr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "core/resampler_settings.h"
#include "core/soxr_library.h"
#include "log/brevlo_logger.h"
#include "utils/number_text.h"

namespace brevlo {

namespace {

// Consulted by isValidSampleRate() alone. The constructor takes any finite rate above zero, so a
// source may run at a rate that is not listed.
constexpr std::array<double, 7> kSupportedSampleRates = {8000, 16000, 22050, 24000, 32000, 44100, 48000};

// The interleaved, native-endian sample types the source may use; the target is always int16.
enum class SampleType { float32, float64, int16, int32 };

bool isPlainLinearPCM(const hw::AudioStreamBasicDescription& format) {
    constexpr std::uint32_t kRefused = hw::kAudioFormatFlagIsBigEndian | hw::kAudioFormatFlagIsNonInterleaved;
    // The frame size must be exactly channels x bytes per sample, which shuts out padded samples:
    // 24 bits in a 4-byte container, stereo, gives 8 bytes per frame where 2 x 3 = 6 is expected.
    // The test for a multiple of 8 keeps the division from hiding odd bits.
    return format.mFormatID == hw::kAudioFormatLinearPCM && (format.mFormatFlags & kRefused) == 0 &&
           std::isfinite(format.mSampleRate) && format.mSampleRate > 0 && format.mChannelsPerFrame > 0 &&
           format.mBitsPerChannel % 8 == 0 &&
           format.mBytesPerFrame == format.mChannelsPerFrame * (format.mBitsPerChannel / 8);
}

// An empty result makes the constructor throw invalidFormat. Since only 16, 32 and 64 bits get
// through, an accepted source has a frame size above zero, and transform() can divide by it.
std::optional<SampleType> sourceSampleType(const hw::AudioStreamBasicDescription& format) {
    if (!isPlainLinearPCM(format)) return std::nullopt;
    // The float flag is looked at first, so a format with both the float and the signed flag
    // counts as float.
    if (format.mFormatFlags & hw::kAudioFormatFlagIsFloat) {
        if (format.mBitsPerChannel == 32) return SampleType::float32;
        if (format.mBitsPerChannel == 64) return SampleType::float64;
        return std::nullopt;
    }
    // Neither float nor signed means unsigned samples, whose midpoint is not zero; the conversions
    // below all assume that zero is silence.
    if (!(format.mFormatFlags & hw::kAudioFormatFlagIsSignedInteger)) return std::nullopt;
    if (format.mBitsPerChannel == 16) return SampleType::int16;
    if (format.mBitsPerChannel == 32) return SampleType::int32;
    return std::nullopt;
}

bool isInt16Target(const hw::AudioStreamBasicDescription& format) {
    return isPlainLinearPCM(format) && !(format.mFormatFlags & hw::kAudioFormatFlagIsFloat) &&
           (format.mFormatFlags & hw::kAudioFormatFlagIsSignedInteger) && format.mBitsPerChannel == 16;
}

// A float32 stream at another rate: what keeps a stream in the device format at the rate it
// announced when the device changes rate under it.
bool isFloat32Target(const hw::AudioStreamBasicDescription& format) {
    return isPlainLinearPCM(format) && (format.mFormatFlags & hw::kAudioFormatFlagIsFloat) &&
           format.mBitsPerChannel == 32;
}

soxr_datatype_t soxrType(SampleType type) {
    switch (type) {
        case SampleType::float32: return SOXR_FLOAT32_I;
        case SampleType::float64: return SOXR_FLOAT64_I;
        case SampleType::int16: return SOXR_INT16_I;
        case SampleType::int32: return SOXR_INT32_I;
    }
    return SOXR_FLOAT32_I;
}

// Round half to even, then clip: the resampler's own rule for int16 output without dither, so that
// a stream reads the same whether its rate changes or not. `scaled` is already in int16 units.
std::int16_t roundAndClip(double scaled) {
    // NaN passes through std::clamp unchanged, and lrint has no defined result for it, so it
    // becomes silence here.
    if (std::isnan(scaled)) return 0;
    // Clipping comes before rounding so that lrint sees only values that int16 can hold: a float
    // sample of 1.0 arrives as 32768 and leaves as 32767, and infinities end at the limits.
    scaled = std::clamp(scaled, -32768.0, 32767.0);
    // lrint follows the current rounding mode, by default to nearest with ties to even: 2.5 gives
    // 2, and 3.5 gives 4.
    return static_cast<std::int16_t>(std::lrint(scaled));
}

// `in` must be aligned for Sample, which transform() sees to, and `count` is in samples, not
// frames.
template <typename Sample, typename Convert>
void convertSamples(const void* in, std::int16_t* out, std::size_t count, Convert convert) {
    const auto* samples = static_cast<const Sample*>(in);
    for (std::size_t i = 0; i < count; ++i) out[i] = convert(samples[i]);
}

void convertToInt16(SampleType type, const void* in, std::int16_t* out, std::size_t count) {
    switch (type) {
        case SampleType::float32:
            // Full scale is 32768, so 0.5 becomes 16384. The double constant makes the product a
            // double before it is rounded.
            convertSamples<float>(in, out, count, [](float s) { return roundAndClip(s * 32768.0); });
            break;
        case SampleType::float64:
            convertSamples<double>(in, out, count, [](double s) { return roundAndClip(s * 32768.0); });
            break;
        case SampleType::int16: std::memcpy(out, in, count * sizeof(std::int16_t)); break;
        case SampleType::int32:
            // Division in double keeps the fraction for the rounding: 98304 / 65536.0 is 1.5 and
            // becomes 2, where an integer shift would give 1.
            convertSamples<std::int32_t>(in, out, count, [](std::int32_t s) { return roundAndClip(s / 65536.0); });
            break;
    }
}

// Output frames the filter may hold back and then release a block at a time, beyond ratio x input.
// Measured at no more than a third of this for any pair of common rates; transform() grows the
// buffer should a call ever need more.
std::size_t burstHeadroomFrames(double ratio) {
    // Scales with the ratio only when upsampling: 16000 to 48000 Hz gives 3 x 8192 = 24576 frames,
    // while any downsampling keeps 8192.
    return static_cast<std::size_t>(std::ceil(8192 * std::max(1.0, ratio)));
}

}  // namespace

struct AudioFormatConverter::Impl {
    hw::AudioStreamBasicDescription source;
    hw::AudioStreamBasicDescription target;
    SampleType sampleType = SampleType::float32;
    double ratio = 1;
    // Set only when the rates differ, and always before `resampler`, so the destructor can call
    // through it whenever a resampler exists.
    const SoxrLibrary* soxr = nullptr;
    soxr_t resampler = nullptr;  // absent when the rates are equal

    // Not copyable: two copies would hold the same resampler handle and destroy it twice.
    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        if (resampler) soxr->destroy(resampler);
    }

    // False means an int16 target. True is possible only with a float32 source, so with equal
    // rates the samples can be copied unchanged.
    bool floatTarget = false;

    // The writer thread once transform() runs.
    std::unique_ptr<std::uint64_t[]> input;   // 8-byte aligned for every sample type
    std::unique_ptr<std::uint64_t[]> output;  // int16 or float32 samples
    std::uint8_t* outputAt(std::size_t frame) const {
        return reinterpret_cast<std::uint8_t*>(output.get()) + frame * target.mBytesPerFrame;
    }
    // Both capacities count frames, not bytes or 8-byte words, and change only in reserve(),
    // together with the buffers they describe.
    std::size_t inputFrameCapacity = 0;
    std::size_t outputFrameCapacity = 0;

    // Rounded up so that a partial frame still has room: 100 frames from 44100 to 16000 Hz are
    // 36.28, so 37. With equal rates the result is the input count.
    std::size_t nominalOutputFrames(std::size_t inputFrames) const {
        return static_cast<std::size_t>(
            std::ceil((target.mSampleRate / source.mSampleRate) * static_cast<double>(inputFrames)));
    }

    // Room for what one call on `inputFrames` can release: the filter holds frames back and
    // releases them a block at a time, so a call can give more than ratio x input, up to what
    // it holds (`delayFrames`, soxr_delay()).
    std::size_t outputFramesFor(std::size_t inputFrames, double delayFrames) const {
        const std::size_t nominal = nominalOutputFrames(inputFrames);
        if (!resampler) return nominal;
        // The 2 extra frames allow for rounding at either end of the estimate.
        const double mostReleased = delayFrames + ratio * static_cast<double>(inputFrames) + 2;
        const std::size_t enough = nominal + burstHeadroomFrames(ratio);
        // The usual answer depends on the chunk size and not on the delay, so equal chunks do not
        // make reserve() reallocate as the delay moves. With ratio 3 and 1600 frames, `enough` is
        // 4800 + 24576 = 29376; a delay of 500 needs 5302 and gets 29376.
        if (mostReleased <= static_cast<double>(enough)) return enough;
        // Only a large delay comes here. In the same example a delay of 30000 needs 34802 frames
        // and gets 34802 + 24576 = 59378, which leaves slack for the next calls.
        return static_cast<std::size_t>(std::ceil(mostReleased)) + burstHeadroomFrames(ratio);
    }
    // The most a filter of this kind holds back: measured well under the burst headroom for
    // every pair of supported rates, so one more headroom covers it.
    double maxDelayFrames() const { return resampler ? static_cast<double>(burstHeadroomFrames(ratio)) : 0; }

    bool reserve(std::size_t inputFrames, std::size_t outputFrames) noexcept;
    bool convert(const std::uint8_t* in, std::size_t frames, std::size_t* producedFrames) noexcept;
};

// Replaces both buffers when either is too small, and does not copy their contents: nothing in
// them is needed by a later call, since pending frames live in the resampler. The capacities
// become exactly the figures asked for.
bool AudioFormatConverter::Impl::reserve(std::size_t inputFrames, std::size_t outputFrames) noexcept {
    const std::size_t nominal = nominalOutputFrames(inputFrames);
    if (input && output && inputFrameCapacity >= inputFrames && outputFrameCapacity >= outputFrames) return true;

    // Bytes rounded up to whole 8-byte words: 3 frames of 4 bytes are 12 bytes, so (12 + 7) / 8 =
    // 2 words.
    const std::size_t inputWords =
        (inputFrames * source.mBytesPerFrame + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t);
    // The nothrow form gives null when memory runs out, which becomes a false return; a bad_alloc
    // leaving this noexcept function would terminate the process.
    std::unique_ptr<std::uint64_t[]> newInput(new (std::nothrow) std::uint64_t[inputWords]);
    if (!newInput) {
        log()->error("Failed to create input buffer");
        return false;
    }
    const std::size_t outputWords =
        (outputFrames * target.mBytesPerFrame + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t);
    std::unique_ptr<std::uint64_t[]> newOutput(new (std::nothrow) std::uint64_t[outputWords]);
    if (!newOutput) {
        log()->error("Failed to create output buffer");
        return false;
    }
    // Swapped in only once both allocations have succeeded, so a failure leaves the old buffers
    // and their capacities valid.
    input = std::move(newInput);
    output = std::move(newOutput);
    inputFrameCapacity = inputFrames;
    outputFrameCapacity = outputFrames;
    // Logs the nominal output count, without the burst headroom; with a resampler the real
    // capacity is larger.
    log()->debug("Allocated converter buffers", LogContext{{"input_frame_capacity", std::to_string(inputFrames)},
                                                           {"output_frame_capacity", std::to_string(nominal)}});
    return true;
}

// Needs a successful reserve() for `frames` first, and `in` aligned for the source's sample type.
// `producedFrames` is written only on success, and zero is a valid result while the filter fills.
bool AudioFormatConverter::Impl::convert(const std::uint8_t* in, std::size_t frames,
                                         std::size_t* producedFrames) noexcept {
    if (!resampler) {
        if (floatTarget) {
            std::memcpy(output.get(), in, frames * source.mBytesPerFrame);  // float32 both sides
        } else {
            // Counts samples here, so frames times channels.
            convertToInt16(sampleType, in, reinterpret_cast<std::int16_t*>(output.get()),
                           frames * source.mChannelsPerFrame);
        }
        *producedFrames = frames;
        return true;
    }
    // Every frame enters the resampler exactly once; whatever it releases in return fits the buffer
    // (see transform), so nothing stays behind for lack of room.
    std::size_t consumed = 0;
    std::size_t produced = 0;
    soxr_error_t error = nullptr;
    // One call may take only part of the input, so the loop goes on from where the last one
    // stopped and appends its output after what was already released.
    while (consumed < frames && error == nullptr) {
        std::size_t taken = 0;
        std::size_t released = 0;
        error = soxr->process(resampler, in + consumed * source.mBytesPerFrame, frames - consumed, &taken,
                              outputAt(produced), outputFrameCapacity - produced, &released);
        consumed += taken;
        produced += released;
        // A call that neither takes nor releases anything would repeat forever. soxr's error type
        // is a C string, so a literal can stand in as the error and end the loop.
        if (error == nullptr && taken == 0 && released == 0) error = "resampler took no input";
    }
    // Output released earlier in this same call is discarded with the error, because the count is
    // not passed on.
    if (error != nullptr) {
        log()->error("Audio conversion produced no output",
                     LogContext{{"status", "error"},
                                {"error", error},
                                {"input_frames", std::to_string(frames)},
                                {"output_capacity", std::to_string(nominalOutputFrames(frames))}});
        return false;
    }
    *producedFrames = produced;
    return true;
}

// An exact comparison: 44100 is accepted, 44100.5 is not.
bool AudioFormatConverter::isValidSampleRate(double rate) {
    return std::find(kSupportedSampleRates.begin(), kSupportedSampleRates.end(), rate) != kSupportedSampleRates.end();
}

// Keeps the source's channel count, since the constructor refuses a change of it; stereo gives 2 x
// 2 = 4 bytes per frame. The rate is taken unchecked.
hw::AudioStreamBasicDescription AudioFormatConverter::targetFormat(double rate,
                                                                   const hw::AudioStreamBasicDescription& source) {
    const std::uint32_t channels = source.mChannelsPerFrame;
    return hw::AudioStreamBasicDescription{
        .mSampleRate = rate,
        .mFormatID = hw::kAudioFormatLinearPCM,
        .mFormatFlags = hw::kAudioFormatFlagIsSignedInteger | hw::kAudioFormatFlagIsPacked,
        .mBytesPerPacket = 2 * channels,
        .mFramesPerPacket = 1,
        .mBytesPerFrame = 2 * channels,
        .mChannelsPerFrame = channels,
        .mBitsPerChannel = 16,
        .mReserved = 0,
    };
}

std::unique_ptr<AudioFormatConverter> AudioFormatConverter::toSampleRate(
    double rate, const hw::AudioStreamBasicDescription& source, std::size_t maxInputFrames) {
    return std::make_unique<AudioFormatConverter>(source, targetFormat(rate, source), maxInputFrames);
}

AudioFormatConverter::AudioFormatConverter(const hw::AudioStreamBasicDescription& source,
                                           const hw::AudioStreamBasicDescription& target, std::size_t maxInputFrames)
    : impl_(std::make_unique<Impl>()) {
    const std::optional<SampleType> sampleType = sourceSampleType(source);
    // A float32 target is accepted only from a float32 source; float64 or integer samples can go
    // to int16 alone.
    const bool floatTarget = isFloat32Target(target) && sampleType == SampleType::float32;
    if (!sampleType || !(isInt16Target(target) || floatTarget))
        throw AudioConverterError(AudioConverterError::Case::invalidFormat);
    if (source.mChannelsPerFrame != target.mChannelsPerFrame) {
        throw AudioConverterError(AudioConverterError::Case::creationFailed);
    }

    impl_->source = source;
    impl_->target = target;
    impl_->sampleType = *sampleType;
    impl_->floatTarget = floatTarget;
    impl_->ratio = target.mSampleRate / source.mSampleRate;
    // Equal rates never load the soxr library, so such a converter works where the library is
    // absent.
    if (source.mSampleRate != target.mSampleRate) {
        std::string why;
        impl_->soxr = soxrLibrary(&why);
        if (impl_->soxr == nullptr) {
            log()->error("The resampler library could not be loaded",
                         LogContext{{"library", soxrLibraryFile()}, {"error", why}});
            throw AudioConverterError(AudioConverterError::Case::creationFailed);
        }
        soxr_error_t error = nullptr;
        impl_->resampler = createResampler(source.mSampleRate, target.mSampleRate, source.mChannelsPerFrame,
                                           soxrType(*sampleType), floatTarget ? SOXR_FLOAT32_I : SOXR_INT16_I, &error);
        // Either sign counts as failure. Throwing from here still destroys `impl_`, whose
        // destructor releases a resampler if one was made.
        if (error != nullptr || !impl_->resampler) {
            throw AudioConverterError(AudioConverterError::Case::creationFailed);
        }
    }

    log()->debug("Audio converter created", LogContext{{"source_sample_rate", formatDouble(source.mSampleRate)},
                                                       {"target_sample_rate", formatDouble(target.mSampleRate)},
                                                       {"source_channels", std::to_string(source.mChannelsPerFrame)},
                                                       {"target_channels", std::to_string(target.mChannelsPerFrame)}});
    // Zero leaves the allocation to the first transform(). Otherwise room is made for the largest
    // assumed delay: 1600 frames at ratio 3 reserve 29378 + 24576 = 53954, so later chunks up to
    // that size, which normally need 29376 at most, allocate nothing.
    if (maxInputFrames > 0 &&
        !impl_->reserve(maxInputFrames, impl_->outputFramesFor(maxInputFrames, impl_->maxDelayFrames()))) {
        throw AudioConverterError(AudioConverterError::Case::creationFailed);
    }
    if (target.mSampleRate > source.mSampleRate) {
        log()->info("Upsampling audio - this doesn't add frequency content above the original Nyquist limit",
                    LogContext{{"source_rate", formatDouble(source.mSampleRate)},
                               {"target_rate", formatDouble(target.mSampleRate)}});
    }
}

// Defined here because destroying the unique_ptr needs the complete Impl, which only this source
// file has.
AudioFormatConverter::~AudioFormatConverter() = default;

const hw::AudioStreamBasicDescription& AudioFormatConverter::sourceFormatDescription() const { return impl_->source; }

const hw::AudioStreamBasicDescription& AudioFormatConverter::targetFormatDescription() const { return impl_->target; }

// Returns true exactly when `output` was called, which happens at most once. False covers bad
// input and failures, but also a chunk that the filter has absorbed without releasing anything
// yet. The bytes handed over lie in the converter's own buffer and last until the next transform()
// or flush().
bool AudioFormatConverter::transform(const std::uint8_t* bytes, std::int64_t count, OutputHandler output) noexcept {
    Impl& impl = *impl_;
    if (bytes == nullptr || count <= 0) return false;
    // Whole frames only: 10 bytes of 4-byte frames are 2 frames, and the last 2 bytes are ignored
    // rather than kept for the next chunk.
    const std::size_t frames = static_cast<std::size_t>(count) / impl.source.mBytesPerFrame;
    if (frames == 0) return false;

    // Asked before the new input goes in, because frames already held back can come out together
    // with this chunk's.
    const double delay = impl.resampler ? impl.soxr->delay(impl.resampler) : 0;
    if (!impl.reserve(frames, impl.outputFramesFor(frames, delay))) return false;

    // Samples are read where they are when they are aligned, as the ring's chunks always are;
    // only a chunk at an odd address goes through the input buffer first.
    const std::uint8_t* in = bytes;
    // The check is against the size of one sample, not of a frame: float32 needs an address
    // divisible by 4, whatever the channel count.
    if (reinterpret_cast<std::uintptr_t>(bytes) % (impl.source.mBitsPerChannel / 8) != 0) {
        std::memcpy(impl.input.get(), bytes, frames * impl.source.mBytesPerFrame);
        in = reinterpret_cast<const std::uint8_t*>(impl.input.get());
    }
    std::size_t produced = 0;
    if (!impl.convert(in, frames, &produced) || produced == 0) return false;

    output(impl.outputAt(0), static_cast<std::int64_t>(produced * impl.target.mBytesPerFrame));
    return true;
}

// May call `output` several times, each time with the same buffer, so the handler must be done
// with the bytes when it returns. Passing no input tells soxr that the stream has ended, and
// nothing here resets it, so this belongs after the last transform().
void AudioFormatConverter::flush(OutputHandler output) noexcept {
    Impl& impl = *impl_;
    // With equal rates nothing is ever held back. Without an output buffer no chunk has reached
    // the resampler, so there is no tail either.
    if (!impl.resampler || !impl.output) return;
    // No input: the resampler releases the frames its filter still holds, then nothing.
    for (;;) {
        std::size_t released = 0;
        // An error ends the flush quietly, just as an empty release does; what was handed over
        // before it stands.
        if (impl.soxr->process(impl.resampler, nullptr, 0, nullptr, impl.outputAt(0), impl.outputFrameCapacity,
                               &released) != nullptr ||
            released == 0)
            return;
        output(impl.outputAt(0), static_cast<std::int64_t>(released * impl.target.mBytesPerFrame));
    }
}

}  // namespace brevlo
