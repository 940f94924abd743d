// Console output plus, at the end, the ratio of one benchmark's time to another's against its goal:
// the comparisons that matter are relative, since absolute times on a shared machine are not.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace brevlo::bench {

struct RatioGoal {
    enum class Clock { real, cpu };
    std::string measured;  // full benchmark names, arguments included
    std::string baseline;
    double limit;
    // CPU time for work that runs on one thread: on a shared machine the wall clock also counts
    // the time other processes held the core.
    Clock clock = Clock::real;
};

class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(std::vector<RatioGoal> goals)
        : benchmark::ConsoleReporter(OO_Tabular), goals_(std::move(goals)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        benchmark::ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const std::string name = run.run_name.str();
            // With repetitions the median stands for the benchmark; without, its only run.
            const Times times{run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                medians_[name] = times;
            } else if (run.run_type == Run::RT_Iteration) {
                singles_[name] = times;
            }
        }
    }

    void Finalize() override {
        benchmark::ConsoleReporter::Finalize();
        for (const RatioGoal& goal : goals_) {
            const Times* measured = find(goal.measured);
            const Times* baseline = find(goal.baseline);
            if (measured == nullptr || baseline == nullptr) continue;
            const bool cpu = goal.clock == RatioGoal::Clock::cpu;
            const double ratio = cpu ? measured->cpu / baseline->cpu : measured->real / baseline->real;
            std::printf("ratio %s / %s = %.3f in %s time (goal <= %.2f: %s)\n", goal.measured.c_str(),
                        goal.baseline.c_str(), ratio, cpu ? "CPU" : "real", goal.limit,
                        ratio <= goal.limit ? "met" : "MISSED");
        }
        std::fflush(stdout);
    }

private:
    struct Times {
        double real;
        double cpu;
    };

    const Times* find(const std::string& name) const {
        if (auto it = medians_.find(name); it != medians_.end()) return &it->second;
        if (auto it = singles_.find(name); it != singles_.end()) return &it->second;
        return nullptr;
    }

    std::vector<RatioGoal> goals_;
    std::map<std::string, Times> medians_;
    std::map<std::string, Times> singles_;
};

// main() for a benchmark file with ratio goals.
inline int runWithRatios(int argc, char** argv, std::vector<RatioGoal> goals) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter(std::move(goals));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace brevlo::bench
