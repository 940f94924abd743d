#include "core/audio_buffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "log/brevlo_logger.h"
#include "utils/number_text.h"

namespace brevlo {

std::string AudioBufferError::text() const {
    switch (case_) {
        case Case::chunkShorterThanOneFrame: return "chunkShorterThanOneFrame";
        case Case::unsupportedFormat: return "unsupportedFormat";
    }
    return "unknown";
}

namespace {

// 2^63: the first double that no longer converts to a signed 64-bit integer.
constexpr double kInt64Limit = 9223372036854775808.0;

bool convertsToInt64(double value) { return std::isfinite(value) && value > -kInt64Limit && value < kInt64Limit; }

[[noreturn]] void refuse(AudioBufferError::Case kind, const hw::AudioStreamBasicDescription& format,
                         double chunkDuration) {
    log()->error("Invalid audio buffer size", LogContext{{"chunk_duration", formatDouble(chunkDuration)},
                                                         {"sample_rate", formatDouble(format.mSampleRate)},
                                                         {"bytes_per_frame", std::to_string(format.mBytesPerFrame)}});
    throw AudioBufferError(kind);
}

}  // namespace

AudioBuffer::AudioBuffer(const hw::AudioStreamBasicDescription& format, double chunkDuration) {
    using Case = AudioBufferError::Case;
    const std::int64_t bytesPerFrame = format.mBytesPerFrame;
    bytesPerFrame_ = bytesPerFrame;

    if (!convertsToInt64(format.mSampleRate) || bytesPerFrame == 0)
        refuse(Case::unsupportedFormat, format, chunkDuration);
    const auto wholeRate = static_cast<std::int64_t>(format.mSampleRate);
    if (wholeRate < 1 || __builtin_mul_overflow(wholeRate, bytesPerFrame, &maxBufferSize_) ||
        __builtin_mul_overflow(maxBufferSize_, std::int64_t{10}, &maxBufferSize_)) {
        refuse(Case::unsupportedFormat, format, chunkDuration);
    }

    const double exactFrames = chunkDuration * format.mSampleRate;
    if (!convertsToInt64(exactFrames)) refuse(Case::unsupportedFormat, format, chunkDuration);
    const auto frames = static_cast<std::int64_t>(exactFrames);
    if (frames < 1) refuse(Case::chunkShorterThanOneFrame, format, chunkDuration);
    // A chunk larger than the ring could never be completed, and wrapping it would read past the storage.
    if (__builtin_mul_overflow(frames, bytesPerFrame, &bytesPerChunk_) || bytesPerChunk_ > maxBufferSize_) {
        refuse(Case::unsupportedFormat, format, chunkDuration);
    }

    // Not value-initialised: only bytes that were appended are ever read, and untouched pages stay
    // out of the resident set (a run that keeps up touches little more than its first chunk).
    buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(maxBufferSize_));
    linearizationBuffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(bytesPerChunk_));
}

AudioBuffer::~AudioBuffer() {
    buffer_.reset();
    linearizationBuffer_.reset();
}

void AudioBuffer::append(const std::uint8_t* bytes, std::int64_t count) noexcept {
    if (count < 0) {
        log()->error("Audio buffer append called with negative count", LogContext{{"count", std::to_string(count)}});
        return;
    }
    if (count == 0) return;
    if (bytes == nullptr) {
        log()->error("Audio buffer append called with null bytes", LogContext{{"count", std::to_string(count)}});
        return;
    }
    const std::int64_t freeBytes = maxBufferSize_ - availableBytes_;
    if (count > freeBytes) {
        log()->error("Audio buffer overflow",
                     LogContext{{"requested", std::to_string(count)}, {"available", std::to_string(freeBytes)}});
        return;
    }

    const std::int64_t untilEnd = maxBufferSize_ - writeIndex_;
    if (count > untilEnd) {
        std::memcpy(buffer_.get() + writeIndex_, bytes, static_cast<std::size_t>(untilEnd));
        std::memcpy(buffer_.get(), bytes + untilEnd, static_cast<std::size_t>(count - untilEnd));
        writeIndex_ = count - untilEnd;
    } else {
        std::memcpy(buffer_.get() + writeIndex_, bytes, static_cast<std::size_t>(count));
        writeIndex_ = (writeIndex_ + count) % maxBufferSize_;
    }
    availableBytes_ += count;
}

void AudioBuffer::processChunks(ChunkHandler handler) noexcept {
    while (availableBytes_ >= bytesPerChunk_) {
        const std::int64_t untilEnd = maxBufferSize_ - readIndex_;
        std::int64_t nextReadIndex;
        if (bytesPerChunk_ > untilEnd) {
            const std::int64_t fromStart = bytesPerChunk_ - untilEnd;
            std::memcpy(linearizationBuffer_.get(), buffer_.get() + readIndex_, static_cast<std::size_t>(untilEnd));
            std::memcpy(linearizationBuffer_.get() + untilEnd, buffer_.get(), static_cast<std::size_t>(fromStart));
            handler(linearizationBuffer_.get(), bytesPerChunk_);
            nextReadIndex = fromStart;
        } else {
            handler(buffer_.get() + readIndex_, bytesPerChunk_);
            nextReadIndex = (readIndex_ + bytesPerChunk_) % maxBufferSize_;
        }
        // The chunk's bytes belong to the handler until it returns.
        readIndex_ = nextReadIndex;
        availableBytes_ -= bytesPerChunk_;
    }
    // Drained to a short remainder: move it to the front, so that the next blocks land in storage
    // that is still in the cache instead of sweeping all ten seconds of it. Copying at most a
    // quarter chunk again costs far less than writing into cold memory.
    if (readIndex_ > 0 && availableBytes_ <= bytesPerChunk_ / 4 && readIndex_ + availableBytes_ <= maxBufferSize_) {
        std::memmove(buffer_.get(), buffer_.get() + readIndex_, static_cast<std::size_t>(availableBytes_));
        readIndex_ = 0;
        writeIndex_ = availableBytes_;
    }
}

void AudioBuffer::takeRemainder(ChunkHandler handler) noexcept {
    const std::int64_t count = availableBytes_ - availableBytes_ % bytesPerFrame_;
    if (count > 0) {
        // Less than a chunk: it fits the linearisation buffer whether it wraps or not.
        const std::int64_t untilEnd = std::min(count, maxBufferSize_ - readIndex_);
        std::memcpy(linearizationBuffer_.get(), buffer_.get() + readIndex_, static_cast<std::size_t>(untilEnd));
        std::memcpy(linearizationBuffer_.get() + untilEnd, buffer_.get(), static_cast<std::size_t>(count - untilEnd));
        handler(linearizationBuffer_.get(), count);
    }
    readIndex_ = writeIndex_ = availableBytes_ = 0;
}

}  // namespace brevlo
