#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/pipewire/channel_fold.h"

namespace brevlo::pw {
namespace {

constexpr float kMinus3dB = 0.70710678F;
constexpr float kLfe = 0.5F * kMinus3dB;  // PipeWire's own LFE on each side of a stereo sink

TEST(ChannelFold, GainsFollowTheUsualDownmix) {
    struct Case {
        const char* channel;
        ChannelGains gains;
    };
    const Case cases[] = {
        {"FL", {1, 0}},   {"FR", {0, 1}},   {"FC", {kMinus3dB, kMinus3dB}}, {"MONO", {kMinus3dB, kMinus3dB}},
        {"LFE", {kLfe, kLfe}},  {"RLFE", {kLfe, kLfe}}, {"RL", {kMinus3dB, 0}},         {"RR", {0, kMinus3dB}},
        {"SL", {kMinus3dB, 0}},             {"SR", {0, kMinus3dB}},         {"FLC", {1, 0}},
        {"AUX0", {1, 0}}, {"AUX1", {0, 1}}, {"AUX6", {1, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(foldGains(c.channel), c.gains) << c.channel;
}

// One frame of a layout, folded: what each speaker contributes to the two sides.
std::vector<float> foldFrame(const std::vector<std::string>& layout, const std::vector<float>& frame) {
    const ChannelFold fold(layout, 2);
    std::vector<float> out(2);
    fold.apply(frame.data(), out.data(), 1);
    return out;
}

TEST(ChannelFold, KeepsSidesAndFoldsCentreAndSurroundsAtMinus3dB) {
    const std::vector<std::string> surround = {"FL", "FR", "FC", "LFE", "RL", "RR"};
    struct Case {
        const char* name;
        std::vector<std::string> layout;
        std::vector<float> frame;
        std::vector<float> expected;
    };
    const Case cases[] = {
        {"left only, 5.1", surround, {0.5F, 0, 0, 0, 0, 0}, {0.5F, 0}},
        {"centre only", surround, {0, 0, 0.5F, 0, 0, 0}, {0.5F * kMinus3dB, 0.5F * kMinus3dB}},
        {"LFE at -9 dB on both sides", surround, {0, 0, 0, 1, 0, 0}, {kLfe, kLfe}},
        {"rear right", surround, {0, 0, 0, 0, 0, 0.5F}, {0, 0.5F * kMinus3dB}},
        // A mono sink carries PipeWire's equal-power downmix: 0.707 for a centred 0.5 tone.
        {"mono sink", {"MONO"}, {0.5F / kMinus3dB}, {0.5F, 0.5F}},
    };
    for (const Case& c : cases) {
        const std::vector<float> out = foldFrame(c.layout, c.frame);
        EXPECT_NEAR(out[0], c.expected[0], 1e-6) << c.name;
        EXPECT_NEAR(out[1], c.expected[1], 1e-6) << c.name;
    }
    EXPECT_TRUE(isPlainStereo({"FL", "FR"}));
    EXPECT_FALSE(isPlainStereo({"FR", "FL"}));
    EXPECT_FALSE(isPlainStereo({"MONO"}));
}

TEST(ChannelFold, MonoIsTheMeanOfTheFoldedSides) {
    const std::vector<std::string> surround = {"FL", "FR", "FC", "LFE", "RL", "RR"};
    const float centre = 0.5F * kMinus3dB;
    struct Case {
        const char* name;
        std::vector<std::string> layout;
        std::vector<float> frames;  // two frames
        std::vector<float> expected;
    };
    const Case cases[] = {
        // FL 0.25, FR -0.25 cancel; FC and LFE count on both sides.
        {"5.1", surround, {0.25F, -0.25F, 0.5F, 1, 0, 0, 0, 0, 0, 0, 0.5F, 0}, {centre + kLfe, 0.25F * kMinus3dB}},
        {"stereo", {"FL", "FR"}, {0.5F, 0.25F, -1, 1}, {0.375F, 0}},
        {"mono sink", {"MONO"}, {0.5F / kMinus3dB, 0.25F / kMinus3dB}, {0.5F, 0.25F}},
    };
    for (const Case& c : cases) {
        const ChannelFold fold(c.layout, 1);
        EXPECT_FALSE(fold.isIdentity()) << c.name;
        std::vector<float> out(2);
        fold.apply(c.frames.data(), out.data(), 2);
        EXPECT_NEAR(out[0], c.expected[0], 1e-6) << c.name;
        EXPECT_NEAR(out[1], c.expected[1], 1e-6) << c.name;
    }
    EXPECT_TRUE(ChannelFold({"FL", "FR"}, 2).isIdentity());
    EXPECT_FALSE(ChannelFold({"FR", "FL"}, 2).isIdentity());
}

// Every layout shape goes through the same sums, whether it has a loop of its own or takes the
// general one, interleaved or one buffer per channel: bit for bit the fold written out by hand,
// on random frames with signed zeros and large values among them.
TEST(ChannelFold, EveryShapeGivesTheSameBitsAsTheFoldWrittenOut) {
    const std::vector<std::vector<std::string>> layouts = {
        {"MONO"},
        {"FL", "FR"},
        {"FL", "FR", "FC"},
        {"FL", "FR", "FC", "LFE", "RL", "RR"},
        {"FL", "FR", "FC", "LFE", "RL", "RR", "SL", "SR"},
        {"AUX0", "AUX1", "AUX2", "AUX3", "AUX4", "AUX5", "AUX6", "AUX7", "AUX8", "AUX9"},
    };
    std::mt19937 random(7);
    std::uniform_real_distribution<float> sample(-2.0F, 2.0F);
    for (const auto& layout : layouts) {
        for (const std::uint32_t outputs : {1U, 2U}) {
            SCOPED_TRACE(std::to_string(layout.size()) + " channels to " + std::to_string(outputs));
            constexpr std::size_t kFrames = 20000;
            std::vector<float> in(kFrames * layout.size());
            for (float& v : in) v = sample(random);
            in[0] = -0.0F;
            in[layout.size()] = 1e30F;
            std::vector<float> expected(kFrames * outputs);
            for (std::size_t i = 0; i < kFrames; ++i) {
                for (std::uint32_t o = 0; o < outputs; ++o) {
                    float sum = 0;
                    for (std::size_t c = 0; c < layout.size(); ++c) {
                        const ChannelGains g = foldGains(layout[c]);
                        const float gain = outputs == 1 ? (g.left + g.right) / 2 : (o == 0 ? g.left : g.right);
                        sum += in[i * layout.size() + c] * gain;
                    }
                    expected[i * outputs + o] = sum;
                }
            }
            const ChannelFold fold(layout, outputs);
            std::vector<float> out(kFrames * outputs);
            fold.apply(in.data(), out.data(), kFrames);
            EXPECT_EQ(std::memcmp(out.data(), expected.data(), out.size() * sizeof(float)), 0);

            // The capture node's ports hold one buffer per channel: the same bits from them.
            std::vector<std::vector<float>> planes(layout.size(), std::vector<float>(kFrames));
            for (std::size_t i = 0; i < kFrames; ++i)
                for (std::size_t c = 0; c < layout.size(); ++c) planes[c][i] = in[i * layout.size() + c];
            std::vector<const float*> ports;
            for (const auto& plane : planes) ports.push_back(plane.data());
            std::vector<float> planar(kFrames * outputs, 99.0F);
            fold.applyPlanar(ports.data(), planar.data(), kFrames);
            EXPECT_EQ(std::memcmp(planar.data(), expected.data(), planar.size() * sizeof(float)), 0);

            // A port no app feeds is null: heard as silence, not as whatever its memory holds.
            std::vector<float> withSilence = in;
            for (std::size_t c = 0; c < layout.size(); c += 2) {
                ports[c] = nullptr;
                for (std::size_t i = 0; i < kFrames; ++i) withSilence[i * layout.size() + c] = 0;
            }
            fold.apply(withSilence.data(), out.data(), kFrames);
            fold.applyPlanar(ports.data(), planar.data(), kFrames);
            for (std::size_t i = 0; i < out.size(); ++i) ASSERT_FLOAT_EQ(planar[i], out[i]) << i;
        }
    }
}

}  // namespace
}  // namespace brevlo::pw
