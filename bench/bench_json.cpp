// One log line's JSON, as the logger encodes it for every report.
#include <benchmark/benchmark.h>

#include <string>

#include "log/message.h"

namespace {

void BM_EncodeInfoLine(benchmark::State& state) {
    // Built once outside the loop, so only the encoding is timed.
    const brevlo::Message message(
        brevlo::MessageType::info,
        brevlo::LogData{"Audio converter created", brevlo::LogContext{{"source_sample_rate", "48000.0"},
                                                                      {"target_sample_rate", "16000.0"},
                                                                      {"source_channels", "2"}}});
    std::string line;
    for (auto _ : state) {
        // Clearing keeps the string's capacity in practice, so later passes reuse the first one's
        // memory.
        line.clear();
        brevlo::encodeJSON(message, line);
        benchmark::DoNotOptimize(line.data());
    }
    // Every pass encodes the same message, so the last line's length stands for all of them.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_EncodeInfoLine);

}  // namespace

BENCHMARK_MAIN();
