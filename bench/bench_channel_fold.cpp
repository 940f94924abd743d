// The PipeWire capture node's channel fold on one graph cycle (2048 frames, the default quantum):
// per layout shape, the loop that apply() picks for the shape against the loop for any shape; and
// from the node's port buffers (applyPlanar), against a plain copy of the fed ports. It runs on
// PipeWire's data thread once a cycle, for every cycle of the run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/pipewire/channel_fold.h"
#include "ratio_reporter.h"

namespace {

constexpr std::size_t kFrames = 2048;

const std::vector<std::string>& layout(std::int64_t channels) {
    static const std::vector<std::string> mono = {"MONO"};
    static const std::vector<std::string> stereo = {"FL", "FR"};
    static const std::vector<std::string> surround51 = {"FL", "FR", "FC", "LFE", "RL", "RR"};
    static const std::vector<std::string> surround71 = {"FL", "FR", "FC", "LFE", "RL", "RR", "SL", "SR"};
    switch (channels) {
        case 1: return mono;
        case 2: return stereo;
        case 6: return surround51;
        default: return surround71;
    }
}

// Arguments: the sink's channels, the stream's channels, and whether apply() (1) or the loop for
// any shape (0) folds.
void BM_Fold(benchmark::State& state) {
    const brevlo::pw::ChannelFold fold(layout(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
    std::vector<float> in(kFrames * fold.inputChannels());
    std::mt19937 random(1);
    std::uniform_real_distribution<float> sample(-1, 1);
    for (float& v : in) v = sample(random);
    std::vector<float> out(kFrames * fold.outputChannels());
    const bool picked = state.range(2) == 1;
    for (auto _ : state) {
        if (picked) fold.apply(in.data(), out.data(), kFrames);
        else fold.applyAnyShape(in.data(), out.data(), kFrames);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Fold)
    ->ArgsProduct({{2, 6, 8}, {1, 2}, {0, 1}})
    ->ArgNames({"sink", "out", "own"})
    ->Unit(benchmark::kMicrosecond);

// The capture node's ports: its eight inputs (FL FR FC LFE RL RR SL SR), of which `fed` carry
// sound this cycle (2: the stereo apps the usual tap sees), folded to the stream's channels from
// one buffer per port, against copying the fed ports' samples once: what the least capture
// client does with a cycle.
void BM_FoldPorts(benchmark::State& state) {
    const brevlo::pw::ChannelFold fold(layout(8), static_cast<std::uint32_t>(state.range(1)));
    const auto fed = static_cast<std::size_t>(state.range(0));
    std::vector<std::vector<float>> ports(8, std::vector<float>(kFrames));
    std::mt19937 random(1);
    std::uniform_real_distribution<float> sample(-1, 1);
    for (auto& port : ports)
        for (float& v : port) v = sample(random);
    std::vector<const float*> in(8, nullptr);
    for (std::size_t c = 0; c < fed; ++c) in[c] = ports[c].data();
    std::vector<float> out(kFrames * 8);
    const bool fold_ = state.range(2) == 1;
    for (auto _ : state) {
        if (fold_) {
            fold.applyPlanar(in.data(), out.data(), kFrames);
        } else {
            for (std::size_t c = 0; c < fed; ++c) std::memcpy(out.data() + c * kFrames, in[c], kFrames * sizeof(float));
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FoldPorts)
    ->ArgsProduct({{2, 8}, {1, 2}, {0, 1}})
    ->ArgNames({"fed", "out", "fold"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    using Clock = brevlo::bench::RatioGoal::Clock;
    std::vector<brevlo::bench::RatioGoal> goals;
    for (const char* shape : {"sink:2/out:1", "sink:6/out:1", "sink:6/out:2", "sink:8/out:2"})
        goals.push_back({std::string("BM_Fold/") + shape + "/own:1", std::string("BM_Fold/") + shape + "/own:0",
                         0.75, Clock::cpu});
    // Two fed ports folded to mono, the usual cycle: at most three times their plain copy.
    goals.push_back({"BM_FoldPorts/fed:2/out:1/fold:1", "BM_FoldPorts/fed:2/out:1/fold:0", 3.0, Clock::cpu});
    return brevlo::bench::runWithRatios(argc, argv, goals);
}
