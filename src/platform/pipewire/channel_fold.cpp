#include "platform/pipewire/channel_fold.h"

#include <algorithm>
#include <iterator>

namespace brevlo::pw {

namespace {
constexpr float kMinus3dB = 0.70710678F;
// What PipeWire's downmix gives LFE on each side of a stereo sink (0.3.65
// spa/plugins/audioconvert/channelmix-ops.c:163, :404-407: 0.5 at -3 dB, mixed in by default,
// audioconvert.c:2840).
constexpr float kLowFrequency = 0.5F * kMinus3dB;

template <typename List>
bool contains(const List& list, std::string_view channel) {
    return std::find(std::begin(list), std::end(list), channel) != std::end(list);
}
}  // namespace

ChannelGains foldGains(std::string_view channel) {
    static constexpr std::string_view kLowFrequencyChannels[] = {"LFE", "LFE2", "LLFE", "RLFE"};
    static constexpr std::string_view kFrontLeft[] = {"FL", "FLC", "FLW"};
    static constexpr std::string_view kFrontRight[] = {"FR", "FRC", "FRW"};
    static constexpr std::string_view kLeft[] = {"RL", "SL", "RLC", "FLH", "TFL", "TRL", "TFLC", "TSL", "BLC"};
    static constexpr std::string_view kRight[] = {"RR", "SR", "RRC", "FRH", "TFR", "TRR", "TFRC", "TSR", "BRC"};
    if (channel.starts_with("AUX")) {
        // Unpositioned channels alternate, as a plain file's would.
        const bool odd = !channel.empty() && (channel.back() - '0') % 2 == 1;
        return odd ? ChannelGains{0, 1} : ChannelGains{1, 0};
    }
    if (contains(kLowFrequencyChannels, channel)) return {kLowFrequency, kLowFrequency};
    if (contains(kFrontLeft, channel)) return {1, 0};
    if (contains(kFrontRight, channel)) return {0, 1};
    if (contains(kLeft, channel)) return {kMinus3dB, 0};
    if (contains(kRight, channel)) return {0, kMinus3dB};
    // MONO (the sink's equal-power downmix), FC, RC, TC and whatever else has no side.
    return {kMinus3dB, kMinus3dB};
}

bool isPlainStereo(const std::vector<std::string>& channels) {
    return channels.size() == 2 && channels[0] == "FL" && channels[1] == "FR";
}

ChannelFold::ChannelFold(const std::vector<std::string>& layout, std::uint32_t outputChannels)
    : inputChannels_(static_cast<std::uint32_t>(layout.size())),
      outputChannels_(outputChannels == 1 ? 1 : 2),
      identity_(outputChannels_ == 2 && isPlainStereo(layout)),
      kernel_(kernelFor(inputChannels_, outputChannels_)) {
    gains_.resize(std::size_t{outputChannels_} * inputChannels_);
    for (std::uint32_t c = 0; c < inputChannels_; ++c) {
        const ChannelGains sides = foldGains(layout[c]);
        if (outputChannels_ == 1) {
            gains_[c] = (sides.left + sides.right) / 2;
        } else {
            gains_[c] = sides.left;
            gains_[inputChannels_ + c] = sides.right;
        }
    }
}

namespace {

// The fold of one layout shape, with the shape known to the compiler and the gains in locals: a
// loop it can unroll and keep in registers, where the general one reloads every gain for every
// sample. Each output sample is summed in the same order as in the general loop, starting from
// zero, so that both give the same bits.
template <std::size_t In, std::size_t Out>
void applyShape(const float* gainTable, const float* in, float* out, std::size_t frames) noexcept {
    float gains[Out][In];
    for (std::size_t o = 0; o < Out; ++o)
        for (std::size_t c = 0; c < In; ++c) gains[o][c] = gainTable[o * In + c];
    for (std::size_t i = 0; i < frames; ++i) {
        const float* frame = in + i * In;
        for (std::size_t o = 0; o < Out; ++o) {
            float sum = 0;
            for (std::size_t c = 0; c < In; ++c) sum += frame[c] * gains[o][c];
            out[i * Out + o] = sum;
        }
    }
}

}  // namespace

void ChannelFold::applyAnyShape(const float* in, float* out, std::size_t frames) const noexcept {
    const float* gainTable = gains_.data();
    const std::size_t channels = inputChannels_;
    const std::size_t outputs = outputChannels_;
    for (std::size_t i = 0; i < frames; ++i) {
        const float* frame = in + i * channels;
        for (std::size_t o = 0; o < outputs; ++o) {
            const float* gains = gainTable + o * channels;
            float sum = 0;
            for (std::size_t c = 0; c < channels; ++c) sum += frame[c] * gains[c];
            out[i * outputs + o] = sum;
        }
    }
}

ChannelFold::Kernel ChannelFold::kernelFor(std::uint32_t inputs, std::uint32_t outputs) {
    // The sinks one meets: mono, stereo (folded to mono), 5.1 and 7.1.
    const auto pick = [&]<std::size_t Out>() -> Kernel {
        switch (inputs) {
            case 1: return &applyShape<1, Out>;
            case 2: return &applyShape<2, Out>;
            case 6: return &applyShape<6, Out>;
            case 8: return &applyShape<8, Out>;
            default: return nullptr;
        }
    };
    return outputs == 1 ? pick.template operator()<1>() : pick.template operator()<2>();
}

void ChannelFold::applyPlanar(const float* const* in, float* out, std::size_t frames) const noexcept {
    // Only the channels that carry sound this cycle: usually the two an app's stereo ports feed,
    // of the eight or more the node has. Each output sample is summed in the layout's order, as
    // in apply(), so both give the same sound.
    constexpr std::size_t kMaxInputs = 64;
    const float* active[kMaxInputs];
    float gains[2][kMaxInputs];
    std::size_t count = 0;
    for (std::uint32_t c = 0; c < inputChannels_ && count < kMaxInputs; ++c) {
        if (in[c] == nullptr) continue;
        active[count] = in[c];
        for (std::uint32_t o = 0; o < outputChannels_; ++o) gains[o][count] = gains_[o * inputChannels_ + c];
        ++count;
    }
    const std::size_t outputs = outputChannels_;
    // One pass over the output per fed port, each sample's sum built in the layout's order from
    // zero (so that the bits are apply()'s): loops the compiler turns into vector code, where a
    // loop over a count known only at run time inside the loop over frames would not be.
    if (count == 0) {
        std::fill(out, out + frames * outputs, 0.0F);
        return;
    }
    for (std::size_t a = 0; a < count; ++a) {
        const float* samples = active[a];
        // The first fed port starts each sum (from zero, for the sign of a zero), the others add.
        const bool first = a == 0;
        if (outputs == 1) {
            const float gain = gains[0][a];
            if (first)
                for (std::size_t i = 0; i < frames; ++i) out[i] = 0.0F + samples[i] * gain;
            else
                for (std::size_t i = 0; i < frames; ++i) out[i] += samples[i] * gain;
        } else {
            const float left = gains[0][a];
            const float right = gains[1][a];
            if (first) {
                for (std::size_t i = 0; i < frames; ++i) {
                    out[2 * i] = 0.0F + samples[i] * left;
                    out[2 * i + 1] = 0.0F + samples[i] * right;
                }
            } else {
                for (std::size_t i = 0; i < frames; ++i) {
                    out[2 * i] += samples[i] * left;
                    out[2 * i + 1] += samples[i] * right;
                }
            }
        }
    }
}

void ChannelFold::apply(const float* in, float* out, std::size_t frames) const noexcept {
    if (kernel_ != nullptr) {
        kernel_(gains_.data(), in, out, frames);
        return;
    }
    applyAnyShape(in, out, frames);
}

}  // namespace brevlo::pw
