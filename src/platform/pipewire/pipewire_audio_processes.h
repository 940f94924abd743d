// The processes that play through PipeWire, from the graph, and the process tree from /proc.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/audio_processes.h"
#include "platform/pipewire/graph_model.h"

namespace brevlo::pw {

class PipeWireConnection;

// One entry per process behind a playback stream ("Stream/Output/Audio" node), in PID order.
// Nodes whose client is unknown, or names no process, are left out: nobody could tap them by PID.
std::vector<hw::AudioProcess> audioProcessesOf(const GraphModel& graph);

// Reads /proc/<pid>/stat and /proc/<pid>/exe.
std::optional<hw::ProcessInfo> describeLinuxProcess(pid_t pid);
std::vector<hw::ProcessInfo> listLinuxProcesses();

// Owns a connection of its own, made on the first listing, so that a listing never disturbs a
// capture. Main thread; the connection's loop thread only keeps the graph current.
class PipeWireAudioProcesses : public hw::AudioProcessDirectory {
public:
    PipeWireAudioProcesses();
    ~PipeWireAudioProcesses() override;

    bool listAudioProcesses(std::vector<hw::AudioProcess>* outProcesses) override;
    std::optional<hw::ProcessInfo> describeProcess(pid_t pid) override { return describeLinuxProcess(pid); }
    std::vector<hw::ProcessInfo> listProcesses() override { return listLinuxProcesses(); }

private:
    std::unique_ptr<PipeWireConnection> connection_;
};

}  // namespace brevlo::pw
