// Which processes play audio now, and where they sit in the process tree: what brevlo-ps shows,
// and what points a user from a PID that has no audio to the child that plays.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brevlo::hw {

// One process with at least one audio output stream.
struct AudioProcess {
    pid_t pid = 0;
    // The name the audio system knows the process by: its application name on Linux, its bundle
    // ID on macOS. Empty when the process gave none.
    std::string applicationName;
    // Some stream is moving audio now (not only opened, corked or paused).
    bool isRunningOutput = false;
    // Its output streams; on macOS, where a process object has no streams, the output devices
    // it plays to.
    std::uint32_t streamCount = 0;
};

// One process as the process table shows it.
struct ProcessInfo {
    pid_t pid = 0;
    std::optional<pid_t> parentPID;
    std::string name;        // the short command name (comm)
    std::string executable;  // the executable's path; empty when the system does not tell us
};

// Asks the audio system which processes play, and the process table who they are. Each layer
// opens what it needs on the first call; main thread only.
class AudioProcessDirectory {
public:
    virtual ~AudioProcessDirectory() = default;

    // The processes with audio output streams, one entry per PID, in ascending PID order.
    // False after logging why the audio system cannot be asked (the same connection errors a
    // capture reports).
    virtual bool listAudioProcesses(std::vector<AudioProcess>* outProcesses) = 0;
    // What the system shows of a process; absent when it does not exist (or is hidden from us).
    virtual std::optional<ProcessInfo> describeProcess(pid_t pid) = 0;
    // Every process's PID and parent, for walking the tree.
    virtual std::vector<ProcessInfo> listProcesses() = 0;
};

// The descendants of `ancestor` (children, grandchildren, ...) in `table` that are among
// `playing`, in ascending order.
inline std::vector<pid_t> descendantsAmong(pid_t ancestor, const std::vector<ProcessInfo>& table,
                                           const std::vector<pid_t>& playing) {
    std::multimap<pid_t, pid_t> children;
    for (const ProcessInfo& process : table)
        if (process.parentPID && process.pid != *process.parentPID) children.emplace(*process.parentPID, process.pid);
    std::vector<pid_t> result;
    std::vector<pid_t> pending{ancestor};
    std::vector<pid_t> seen{ancestor};  // a table read while processes come and go may hold a loop
    while (!pending.empty()) {
        const pid_t parent = pending.back();
        pending.pop_back();
        const auto [first, last] = children.equal_range(parent);
        for (auto it = first; it != last; ++it) {
            if (std::find(seen.begin(), seen.end(), it->second) != seen.end()) continue;
            seen.push_back(it->second);
            pending.push_back(it->second);
            if (std::find(playing.begin(), playing.end(), it->second) != playing.end()) result.push_back(it->second);
        }
    }
    std::sort(result.begin(), result.end());
    return result;
}

}  // namespace brevlo::hw
