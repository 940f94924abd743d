// A process table and a list of playing processes set by the test, with a count of the listings.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "platform/audio_processes.h"

namespace brevlo::test {

// Holds the table and the list it was given; the test's thread only.
class ScriptedProcessDirectory : public hw::AudioProcessDirectory {
public:
    ScriptedProcessDirectory(std::vector<hw::ProcessInfo> table, std::vector<hw::AudioProcess> playing,
                             bool listingWorks = true)
        : table_(std::move(table)), playing_(std::move(playing)), listingWorks_(listingWorks) {}

    bool listAudioProcesses(std::vector<hw::AudioProcess>* outProcesses) override {
        ++listings;
        if (listingWorks_) *outProcesses = playing_;
        return listingWorks_;
    }
    std::optional<hw::ProcessInfo> describeProcess(pid_t pid) override {
        for (const hw::ProcessInfo& process : table_)
            if (process.pid == pid) return process;
        return std::nullopt;
    }
    std::vector<hw::ProcessInfo> listProcesses() override { return table_; }

    int listings = 0;

private:
    std::vector<hw::ProcessInfo> table_;
    std::vector<hw::AudioProcess> playing_;
    bool listingWorks_;
};

}  // namespace brevlo::test
