// The buffer lists of the IO proc, from Core Audio's shape to the core's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/audio_hardware.h"

namespace brevlo::coreaudio {

// Turns Core Audio's AudioBufferList (a count followed by a variable-length array of buffers)
// into hw::AudioBufferList without allocating: every buffer keeps its own channel count, size
// and data pointer (null for a disabled stream), so non-interleaved and mixed lists reach the
// core unchanged. Lists longer than kCapacity are cut to their first kCapacity buffers. The
// returned list stays valid until the next convert(). IO thread only.
class IOBufferListBridge {
public:
    static constexpr std::uint32_t kCapacity = 64;

    // A buffer whose data is NULL but whose size is given (a disabled stream, or a HAL that
    // skipped a cycle's data) reads as `zeros` when that holds `zeroBytes` or more, so that its
    // frames still take their time in the stream.
    template <typename PlatformList>
    const hw::AudioBufferList& convert(const PlatformList* input, const void* zeros = nullptr,
                                       std::uint32_t zeroBytes = 0) noexcept {
        const std::uint32_t count = input == nullptr ? 0 : input->mNumberBuffers;
        list_.mNumberBuffers = count < kCapacity ? count : kCapacity;
        for (std::uint32_t i = 0; i < list_.mNumberBuffers; ++i) {
            const auto& source = input->mBuffers[i];
            buffers_[i] = {source.mNumberChannels, source.mDataByteSize, source.mData};
            if (source.mData == nullptr && zeros != nullptr && source.mDataByteSize > 0 && source.mDataByteSize <= zeroBytes)
                buffers_[i].mData = const_cast<void*>(zeros);
        }
        list_.mBuffers = buffers_.data();
        return list_;
    }

private:
    std::array<hw::AudioBuffer, kCapacity> buffers_{};
    hw::AudioBufferList list_{};
};

}  // namespace brevlo::coreaudio
