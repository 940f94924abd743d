#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/pipewire/channel_fold.h"
#include "platform/pipewire/io_proc_runner.h"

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
    std::vector<ChannelGains> gains;
    for (const std::string& channel : layout) gains.push_back(foldGains(channel));
    std::vector<float> out(2);
    foldToStereo(frame.data(), out.data(), 1, gains);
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

struct Collected {
    std::vector<float> samples;
    std::uint32_t channels = 0;
    static hw::OSStatus proc(hw::AudioObjectID, const hw::AudioBufferList* list, void* data) noexcept {
        auto* self = static_cast<Collected*>(data);
        const hw::AudioBuffer& b = list->mBuffers[0];
        const auto* f = static_cast<const float*>(b.mData);
        self->samples.insert(self->samples.end(), f, f + b.mDataByteSize / sizeof(float));
        self->channels = b.mNumberChannels;
        return hw::noErr;
    }
};

TEST(ChannelFold, TheIOThreadFoldsTheNodesLayoutBeforeItAverages) {
    const std::vector<std::string> layout = {"FL", "FR", "FC", "LFE", "RL", "RR"};
    std::vector<ChannelGains> gains;
    for (const std::string& channel : layout) gains.push_back(foldGains(channel));
    // FL 0.25, FR -0.25 (cancels in mono), FC 0.5, LFE 1 (left out).
    const std::vector<float> frame = {0.25F, -0.25F, 0.5F, 1, 0, 0};
    for (const std::uint32_t outputChannels : {2U, 1U}) {
        IOProcRunner runner(64, 6, gains);
        Collected sink;
        runner.start(&Collected::proc, &sink, 1, outputChannels);
        runner.push(frame.data(), 1);
        runner.stop();
        ASSERT_EQ(sink.channels, outputChannels);
        const float centre = 0.5F * kMinus3dB;
        const std::vector<float> expected =
            outputChannels == 2 ? std::vector<float>{0.25F + centre, -0.25F + centre} : std::vector<float>{centre};
        ASSERT_EQ(sink.samples.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(sink.samples[i], expected[i], 1e-6);
    }
}

}  // namespace
}  // namespace brevlo::pw
