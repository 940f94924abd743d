#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/pipewire/channel_fold.h"

namespace brevlo::pw {
namespace {

constexpr float kMinus3dB = 0.70710678F;

TEST(ChannelFold, GainsFollowTheUsualDownmix) {
    struct Case {
        const char* channel;
        ChannelGains gains;
    };
    const Case cases[] = {
        {"FL", {1, 0}},   {"FR", {0, 1}},   {"FC", {kMinus3dB, kMinus3dB}}, {"MONO", {kMinus3dB, kMinus3dB}},
        {"LFE", {0, 0}},  {"RLFE", {0, 0}}, {"RL", {kMinus3dB, 0}},         {"RR", {0, kMinus3dB}},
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
        {"LFE is left out", surround, {0, 0, 0, 1, 0, 0}, {0, 0}},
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
        // FL 0.25, FR -0.25 cancel; FC counts on both sides; LFE is left out.
        {"5.1", surround, {0.25F, -0.25F, 0.5F, 1, 0, 0, 0, 0, 0, 0, 0.5F, 0}, {centre, 0.25F * kMinus3dB}},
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

}  // namespace
}  // namespace brevlo::pw
