// How much of a tone that the target rate cannot carry leaks through the converter's filter as an
// alias or an image, in the float domain: the product's resampler settings with float output, so
// that the filter is measured and not the 16-bit quantisation of the product's output (whose floor,
// about -101 dBFS for white noise, hides everything below it).
//
// Prints one JSON object per case: {"from", "to", "tone_hz", "probe_hz", "level_dbfs", "goal_dbfs",
// "passband_dbfs"}. The level is the probe frequency's amplitude relative to a full-scale sine,
// from a Kaiser-windowed DFT of one second of output after the filter has settled; the passband
// level, of a full-scale 1 kHz tone measured the same way, shows that the measurement sees a
// signal that is there (about 0 dB).
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "core/resampler_settings.h"

namespace {

struct Case {
    double from;
    double to;
    double tone;   // full scale, above the target's band
    double probe;  // where its alias or image lands
};

constexpr Case kCases[] = {
    {48000, 16000, 10000, 6000},   // downsampling: 10 kHz folds to 16 - 10 kHz
    {48000, 8000, 6000, 2000},     // downsampling: 6 kHz folds to 8 - 6 kHz
    {48000, 44100, 23000, 21100},  // downsampling: 23 kHz folds to 44.1 - 23 kHz
    {44100, 48000, 21000, 23100},  // upsampling: the image of 21 kHz at 44.1 - 21 kHz
};
constexpr double kGoalDb = -130;
constexpr double kControlTone = 1000;
constexpr double kChunkSeconds = 0.2;
constexpr double kSettleSeconds = 0.5;
constexpr double kInputSeconds = 2.5;

double besselI0(double x) {
    double sum = 1;
    double term = 1;
    for (int k = 1; k < 60; ++k) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
    }
    return sum;
}

// Sidelobes near -190 dB, so that the tone itself, a few hundred bins away, cannot mask the probe.
std::vector<double> kaiserWindow(std::size_t n) {
    constexpr double kBeta = 20;
    std::vector<double> w(n);
    const double denominator = besselI0(kBeta);
    for (std::size_t i = 0; i < n; ++i) {
        const double r = 2.0 * static_cast<double>(i) / static_cast<double>(n - 1) - 1;
        w[i] = besselI0(kBeta * std::sqrt(std::max(0.0, 1 - r * r))) / denominator;
    }
    return w;
}

// Amplitude of the sine at `frequency` in `samples`, relative to 1.0.
double amplitude(const std::vector<float>& samples, double frequency, double rate) {
    const std::vector<double> w = kaiserWindow(samples.size());
    double re = 0;
    double im = 0;
    double gain = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double phase = 2 * std::numbers::pi * frequency * static_cast<double>(i) / rate;
        re += w[i] * samples[i] * std::cos(phase);
        im -= w[i] * samples[i] * std::sin(phase);
        gain += w[i];
    }
    return 2 * std::hypot(re, im) / gain;
}

// The converter's resampler in mono, fed in chunks as the recorder feeds it, with float output.
// Returns the output after the filter has settled, one second long; empty on failure.
std::vector<float> resampledTone(const Case& c, double tone) {
    soxr_error_t error = nullptr;
    soxr_t resampler = brevlo::createResampler(c.from, c.to, 1, SOXR_FLOAT32_I, SOXR_FLOAT32_I, &error);
    if (resampler == nullptr || error != nullptr) return {};

    const auto inputFrames = static_cast<std::size_t>(kInputSeconds * c.from);
    std::vector<float> input(inputFrames);
    for (std::size_t i = 0; i < inputFrames; ++i) {
        input[i] = static_cast<float>(std::sin(2 * std::numbers::pi * tone * static_cast<double>(i) / c.from));
    }
    const auto chunk = static_cast<std::size_t>(kChunkSeconds * c.from);
    std::vector<float> output;
    std::vector<float> block(static_cast<std::size_t>(std::ceil(c.to / c.from * static_cast<double>(chunk))) + 65536);
    for (std::size_t first = 0; first + chunk <= inputFrames && error == nullptr; first += chunk) {
        std::size_t consumed = 0;
        while (consumed < chunk && error == nullptr) {
            std::size_t taken = 0;
            std::size_t released = 0;
            error = soxr_process(resampler, input.data() + first + consumed, chunk - consumed, &taken, block.data(),
                                 block.size(), &released);
            consumed += taken;
            output.insert(output.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(released));
            if (taken == 0 && released == 0) break;
        }
    }
    soxr_delete(resampler);

    const auto skip = static_cast<std::size_t>(kSettleSeconds * c.to);
    const auto length = static_cast<std::size_t>(c.to);
    if (error != nullptr || output.size() < skip + length) return {};
    return {output.begin() + static_cast<std::ptrdiff_t>(skip),
            output.begin() + static_cast<std::ptrdiff_t>(skip + length)};
}

}  // namespace

int main() {
    int missed = 0;
    for (const Case& c : kCases) {
        const std::vector<float> output = resampledTone(c, c.tone);
        const std::vector<float> control = resampledTone(c, kControlTone);
        if (output.empty() || control.empty()) {
            std::fprintf(stderr, "resampler_quality: %.0f -> %.0f Hz failed\n", c.from, c.to);
            return 1;
        }
        const double level = std::max(amplitude(output, c.probe, c.to), 1e-15);
        const double db = 20 * std::log10(level);
        const double passbandDb = 20 * std::log10(amplitude(control, kControlTone, c.to));
        if (db > kGoalDb) ++missed;
        std::printf(
            "{\"from\": %.0f, \"to\": %.0f, \"tone_hz\": %.0f, \"probe_hz\": %.0f, \"level_dbfs\": %.1f, "
            "\"goal_dbfs\": %.0f, \"passband_dbfs\": %.3f}\n",
            c.from, c.to, c.tone, c.probe, db, kGoalDb, passbandDb);
    }
    return missed == 0 ? 0 : 3;
}
