// The chunking ring between the IO callback and the output: blocks of any size go in, chunks of
// exactly one chunk duration come out, in order, contiguous even when they wrap.
// Owned and used by one thread at a time (the writer thread while recording).
#pragma once

#include <cstdint>
#include <memory>

#include "core/brevlo_error.h"
#include "platform/audio_hardware.h"
#include "utils/function_ref.h"

namespace brevlo {

// A format and duration for which no chunk or no ring can be sized.
class AudioBufferError : public Error {
public:
    enum class Case { chunkShorterThanOneFrame, unsupportedFormat };
    explicit AudioBufferError(Case c) : case_(c) {}
    Case kind() const { return case_; }
    std::string text() const override;

private:
    Case case_;
};

class AudioBuffer {
public:
    using ChunkHandler = FunctionRef<void(const std::uint8_t* bytes, std::int64_t count)>;

    // Allocates both storages here and never again. Logs an error and throws AudioBufferError when
    // bytesPerChunk or maxBufferSize would be 0, a chunk would not fit in the ring, or the sizes
    // are not finite or overflow.
    AudioBuffer(const hw::AudioStreamBasicDescription& format, double chunkDuration);
    ~AudioBuffer();

    AudioBuffer(const AudioBuffer&) = delete;
    AudioBuffer& operator=(const AudioBuffer&) = delete;

    std::int64_t bytesPerChunk() const { return bytesPerChunk_; }
    std::int64_t maxBufferSize() const { return maxBufferSize_; }
    std::int64_t availableBytes() const { return availableBytes_; }

    // Stores the whole block or refuses it (logged). No allocation on the normal path.
    void append(const std::uint8_t* bytes, std::int64_t count) noexcept;
    // Hands every complete chunk to `handler`, oldest first, in place when it does not wrap.
    void processChunks(ChunkHandler handler) noexcept;
    // Hands what is left (less than a chunk, whole frames) to `handler` in one piece, if anything,
    // and empties the buffer: for a stream that goes on in another format.
    void takeRemainder(ChunkHandler handler) noexcept;

private:
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::unique_ptr<std::uint8_t[]> linearizationBuffer_;
    std::int64_t writeIndex_ = 0;
    std::int64_t readIndex_ = 0;
    std::int64_t availableBytes_ = 0;
    std::int64_t maxBufferSize_ = 0;
    std::int64_t bytesPerChunk_ = 0;
    std::int64_t bytesPerFrame_ = 0;
};

}  // namespace brevlo
