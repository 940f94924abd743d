// The processes that play through Core Audio, from the HAL's process objects, and the process
// tree from libproc.
#pragma once

#include <optional>
#include <vector>

#include "platform/audio_processes.h"

namespace brevlo::coreaudio {

// Holds nothing between calls: each listing reads the HAL's process objects anew. Main thread.
class CoreAudioProcesses : public hw::AudioProcessDirectory {
public:
    bool listAudioProcesses(std::vector<hw::AudioProcess>* outProcesses) override;
    std::optional<hw::ProcessInfo> describeProcess(pid_t pid) override;
    std::vector<hw::ProcessInfo> listProcesses() override;
};

}  // namespace brevlo::coreaudio
