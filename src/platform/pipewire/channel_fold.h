// How the capture node's channels become the stream's two. The node takes the default sink's
// layout (so that the session manager never has to reshape it for the apps it moves in), and the
// layout is folded to stereo here with the usual coefficients: sides as they are, centre and
// surrounds at -3 dB on their side (both sides for the centre), LFE left out. A mono node carries
// the sink's own equal-power downmix, which is brought back to (L+R)/2.
#pragma once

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

// Interleaved frames of `gains.size()` channels to interleaved stereo. `in` and `out` may not
// overlap.
void foldToStereo(const float* in, float* out, std::size_t frames, const std::vector<ChannelGains>& gains) noexcept;

// Whether the layout is plain FL, FR, which needs no fold.
bool isPlainStereo(const std::vector<std::string>& channels);

}  // namespace brevlo::pw
