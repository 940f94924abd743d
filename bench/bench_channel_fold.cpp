// The PipeWire capture stream's channel fold on one graph cycle (2048 frames, the default
// quantum), per layout shape: the loop that apply() picks for the shape against the loop for any
// shape. It runs on PipeWire's data thread once a cycle, for every cycle of the run.
#include <benchmark/benchmark.h>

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

}  // namespace

int main(int argc, char** argv) {
    using Clock = brevlo::bench::RatioGoal::Clock;
    std::vector<brevlo::bench::RatioGoal> goals;
    for (const char* shape : {"sink:2/out:1", "sink:6/out:1", "sink:6/out:2", "sink:8/out:2"})
        goals.push_back({std::string("BM_Fold/") + shape + "/own:1", std::string("BM_Fold/") + shape + "/own:0",
                         0.75, Clock::cpu});
    return brevlo::bench::runWithRatios(argc, argv, goals);
}
