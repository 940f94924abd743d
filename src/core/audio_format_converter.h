// Converts chunks in the device format (interleaved) to interleaved 16-bit signed PCM at one of
// the supported rates, or float32 to float32 at another rate (a stream that keeps its announced
// rate while the device changes its own). transform() runs on the writer thread.
#pragma once

#include <cstdint>
#include <memory>

#include "core/brevlo_error.h"
#include "platform/audio_hardware.h"
#include "utils/function_ref.h"

namespace brevlo {

class AudioConverterError : public Error {
public:
    enum class Case { invalidFormat, creationFailed };
    explicit AudioConverterError(Case c) : case_(c) {}
    Case kind() const { return case_; }
    std::string text() const override { return case_ == Case::invalidFormat ? "invalidFormat" : "creationFailed"; }
    friend bool operator==(const AudioConverterError& a, const AudioConverterError& b) { return a.case_ == b.case_; }

private:
    Case case_;
};

class AudioFormatConverter {
public:
    using OutputHandler = FunctionRef<void(const std::uint8_t* bytes, std::int64_t count)>;

    static bool isValidSampleRate(double rate);
    // The target: 16-bit signed, packed, interleaved, same channel count, at `rate`.
    static hw::AudioStreamBasicDescription targetFormat(double rate, const hw::AudioStreamBasicDescription& source);
    static std::unique_ptr<AudioFormatConverter> toSampleRate(double rate, const hw::AudioStreamBasicDescription& source,
                                                              std::size_t maxInputFrames = 0);

    // Throws AudioConverterError. With `maxInputFrames`, every buffer is sized here for inputs of
    // up to that many frames, so that transform() never allocates on them.
    AudioFormatConverter(const hw::AudioStreamBasicDescription& source, const hw::AudioStreamBasicDescription& target,
                         std::size_t maxInputFrames = 0);
    ~AudioFormatConverter();

    AudioFormatConverter(const AudioFormatConverter&) = delete;
    AudioFormatConverter& operator=(const AudioFormatConverter&) = delete;

    const hw::AudioStreamBasicDescription& sourceFormatDescription() const;
    const hw::AudioStreamBasicDescription& targetFormatDescription() const;

    // Feeds the chunk's frames into the converter exactly once and hands whatever it releases to
    // `output` (at most one call). Returns true when output was called. While the filter is still
    // filling a call may release nothing; that is not an error and logs nothing.
    bool transform(const std::uint8_t* bytes, std::int64_t count, OutputHandler output) noexcept;

    // Hands out what the resampler still holds once no more input will come (none without a
    // resampler), so that a stream that goes on through another converter loses nothing.
    void flush(OutputHandler output) noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace brevlo
