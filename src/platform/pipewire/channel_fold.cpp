#include "platform/pipewire/channel_fold.h"

#include <algorithm>
#include <iterator>

namespace brevlo::pw {

namespace {
constexpr float kMinus3dB = 0.70710678F;

template <typename List>
bool contains(const List& list, std::string_view channel) {
    return std::find(std::begin(list), std::end(list), channel) != std::end(list);
}
}  // namespace

ChannelGains foldGains(std::string_view channel) {
    static constexpr std::string_view kLowFrequency[] = {"LFE", "LFE2", "LLFE", "RLFE"};
    static constexpr std::string_view kFrontLeft[] = {"FL", "FLC", "FLW"};
    static constexpr std::string_view kFrontRight[] = {"FR", "FRC", "FRW"};
    static constexpr std::string_view kLeft[] = {"RL", "SL", "RLC", "FLH", "TFL", "TRL", "TFLC", "TSL", "BLC"};
    static constexpr std::string_view kRight[] = {"RR", "SR", "RRC", "FRH", "TFR", "TRR", "TFRC", "TSR", "BRC"};
    if (channel.starts_with("AUX")) {
        // Unpositioned channels alternate, as a plain file's would.
        const bool odd = !channel.empty() && (channel.back() - '0') % 2 == 1;
        return odd ? ChannelGains{0, 1} : ChannelGains{1, 0};
    }
    if (contains(kLowFrequency, channel)) return {0, 0};
    if (contains(kFrontLeft, channel)) return {1, 0};
    if (contains(kFrontRight, channel)) return {0, 1};
    if (contains(kLeft, channel)) return {kMinus3dB, 0};
    if (contains(kRight, channel)) return {0, kMinus3dB};
    // MONO (the sink's equal-power downmix), FC, RC, TC and whatever else has no side.
    return {kMinus3dB, kMinus3dB};
}

void foldToStereo(const float* in, float* out, std::size_t frames, const std::vector<ChannelGains>& gains) noexcept {
    const std::size_t channels = gains.size();
    for (std::size_t i = 0; i < frames; ++i) {
        float left = 0;
        float right = 0;
        for (std::size_t c = 0; c < channels; ++c) {
            left += in[i * channels + c] * gains[c].left;
            right += in[i * channels + c] * gains[c].right;
        }
        out[2 * i] = left;
        out[2 * i + 1] = right;
    }
}

bool isPlainStereo(const std::vector<std::string>& channels) {
    return channels.size() == 2 && channels[0] == "FL" && channels[1] == "FR";
}

}  // namespace brevlo::pw
