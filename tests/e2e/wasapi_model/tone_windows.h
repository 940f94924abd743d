// How both tables of the Windows layer read a captured stream back: a tone's amplitude and phase
// in a window of stream time, and the rows' expected windows held to it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <optional>
#include <vector>

namespace brevlo {

// A tone expected at `hz` with `amplitude` (0: absent) between two stream times, in seconds.
struct Window {
    double from;
    double to;
    double hz;
    double amplitude;
};

// The tone at `hz` in channel 0 of interleaved `samples` between two stream times: its amplitude,
// and its phase against the stream's own frame count (equal in every window while the stream
// keeps time).
inline std::complex<double> toneIn(const std::vector<float>& samples, std::uint32_t channels, double rate, double hz,
                                   double from, double to) {
    const auto first = static_cast<std::size_t>(from * rate);
    const auto last = std::min(static_cast<std::size_t>(to * rate), samples.size() / std::max(channels, 1U));
    std::complex<double> sum = 0;
    for (std::size_t frame = first; frame < last; ++frame)
        sum += static_cast<double>(samples[frame * channels]) *
               std::polar(1.0, -2 * std::numbers::pi * hz * static_cast<double>(frame) / rate);
    return last > first ? sum * (2.0 / static_cast<double>(last - first)) : 0.0;
}

// Each window's tone at its level, and every window of the first window's tone at one phase:
// nothing shifted it in time. `tone(hz, from, to)` reads the stream.
template <class ToneOf>
void expectToneWindows(const std::vector<Window>& windows, ToneOf tone) {
    std::optional<std::complex<double>> firstPhase;
    for (const Window& w : windows) {
        const std::complex<double> heard = tone(w.hz, w.from, w.to);
        if (w.amplitude == 0) {
            EXPECT_LT(std::abs(heard), 0.01) << w.hz << " Hz in " << w.from << "-" << w.to;
            continue;
        }
        EXPECT_NEAR(std::abs(heard), w.amplitude, 0.02) << w.hz << " Hz in " << w.from << "-" << w.to;
        if (w.hz != windows.front().hz) continue;
        if (!firstPhase) {
            firstPhase = heard;
        } else {
            EXPECT_LT(std::abs(std::arg(heard / *firstPhase)), 0.05) << "phase in " << w.from << "-" << w.to;
        }
    }
}

}  // namespace brevlo
