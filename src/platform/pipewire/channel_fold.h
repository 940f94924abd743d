// How the capture node's channels become the stream's two. The node has inputs for every gain
// that an app's ports need (see TapSelection::captureLayout), and the layout is folded to stereo
// here with the coefficients of PipeWire's own downmix to a stereo sink: sides as they are, centre
// and surrounds at -3 dB on their side (both sides for the centre), LFE at -9 dB on both, so that
// every app reads as it would on a stereo sink.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brevlo::pw {

struct ChannelGains {
    float left = 0;
    float right = 0;
    friend bool operator==(const ChannelGains&, const ChannelGains&) = default;
};

ChannelGains foldGains(std::string_view channel);

// Whether the layout is plain FL, FR, which needs no fold.
bool isPlainStereo(const std::vector<std::string>& channels);

// The node's layout brought to the stream's channels in one pass: stereo by the fold above, or
// mono as the mean of the folded sides. This is the one place where a mono tap becomes mono.
// Made on the main thread; apply() runs on PipeWire's real-time thread.
class ChannelFold {
public:
    ChannelFold(const std::vector<std::string>& layout, std::uint32_t outputChannels);

    std::uint32_t inputChannels() const { return inputChannels_; }
    std::uint32_t outputChannels() const { return outputChannels_; }
    // Plain stereo to stereo: the node's buffers can be handed on as they are.
    bool isIdentity() const { return identity_; }
    // Interleaved frames of the layout to interleaved frames of the output. `in` and `out` may
    // not overlap. Allocates nothing.
    void apply(const float* in, float* out, std::size_t frames) const noexcept;
    // The same through the loop for layouts of any shape, which apply() takes only for shapes
    // without a loop of their own; the benchmark's baseline.
    void applyAnyShape(const float* in, float* out, std::size_t frames) const noexcept;
    // The same from one buffer per channel of the layout, as the capture node's ports hold them:
    // `in[c]` is channel c's `frames` samples, or null for a channel that is silent this cycle
    // (no app feeds that port), which costs nothing. Allocates nothing.
    void applyPlanar(const float* const* in, float* out, std::size_t frames) const noexcept;

private:
    // A fold for one shape of layout: gains output-major, interleaved frames in and out.
    using Kernel = void (*)(const float* gains, const float* in, float* out, std::size_t frames) noexcept;
    static Kernel kernelFor(std::uint32_t inputs, std::uint32_t outputs);

    std::uint32_t inputChannels_;
    std::uint32_t outputChannels_;
    bool identity_;
    Kernel kernel_;  // null: a shape without one of its own, folded by the general loop
    std::vector<float> gains_;  // output-major: gains_[o * inputChannels_ + c]
};

}  // namespace brevlo::pw
