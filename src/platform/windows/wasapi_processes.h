// brevlo-ps on Windows: the processes with an audio session on some render endpoint
// (IAudioSessionManager2's sessions), and the process table (the system's snapshot of it).
// Main thread.
#pragma once

#include <memory>

#include "platform/audio_processes.h"
#include "platform/windows/wasapi_system.h"

namespace brevlo::windows {

class WasapiProcesses final : public hw::AudioProcessDirectory {
public:
    explicit WasapiProcesses(std::shared_ptr<WasapiSystem> system);
    ~WasapiProcesses() override;

    WasapiProcesses(const WasapiProcesses&) = delete;
    WasapiProcesses& operator=(const WasapiProcesses&) = delete;

    bool listAudioProcesses(std::vector<hw::AudioProcess>* outProcesses) override;
    std::optional<hw::ProcessInfo> describeProcess(pid_t pid) override;
    std::vector<hw::ProcessInfo> listProcesses() override;

private:
    std::shared_ptr<WasapiSystem> system_;
    const bool comJoined_;
};

}  // namespace brevlo::windows
