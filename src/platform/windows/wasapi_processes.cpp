/*
 * Folds the audio sessions of the render endpoints into one entry per process, and looks up single
 * processes in the process table. Nothing is cached: each call asks the system afresh, so a
 * process listed by one call may be gone by the next.
 */
#include "platform/windows/wasapi_processes.h"

#include <objbase.h>

#include <map>

#include "platform/windows/audio_sessions.h"

namespace brevlo::windows {

// S_FALSE, for a thread that had already joined, counts as success too and needs its own
// CoUninitialize; after a failure the destructor must not call it.
WasapiProcesses::WasapiProcesses(std::shared_ptr<WasapiSystem> system)
    : system_(std::move(system)), comJoined_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {}

WasapiProcesses::~WasapiProcesses() {
    if (comJoined_) CoUninitialize();
}

bool WasapiProcesses::listAudioProcesses(std::vector<hw::AudioProcess>* outProcesses) {
    std::vector<AudioSession> sessions;
    if (FAILED(listAudioSessions(*system_, &sessions))) return false;
    std::map<pid_t, hw::AudioProcess> byPID;
    for (const AudioSession& session : sessions) {
        // PID 0: the system-sounds session, which no process owns.
        if (session.pid == 0) continue;
        // Sessions of one PID merge here: three of them, one active, give one running entry with
        // three streams counted. The first display name that is not empty stays.
        hw::AudioProcess& process = byPID[static_cast<pid_t>(session.pid)];
        process.pid = static_cast<pid_t>(session.pid);
        if (process.applicationName.empty()) process.applicationName = session.displayName;
        process.isRunningOutput = process.isRunningOutput || session.active;
        ++process.streamCount;
    }
    // A session names itself only when its application set a display name; the executable's
    // name stands in for the rest.
    const std::vector<hw::ProcessInfo> table = system_->listProcesses();
    for (auto& [pid, process] : byPID) {
        if (process.applicationName.empty())
            for (const hw::ProcessInfo& info : table)
                if (info.pid == pid) process.applicationName = info.name;
        outProcesses->push_back(process);
    }
    return true;
}

std::optional<hw::ProcessInfo> WasapiProcesses::describeProcess(pid_t pid) {
    for (hw::ProcessInfo& info : system_->listProcesses())
        if (info.pid == pid) {
            // Looked up for the match alone, since the path means opening the process.
            info.executable = system_->executablePath(pid);
            return info;
        }
    return std::nullopt;
}

std::vector<hw::ProcessInfo> WasapiProcesses::listProcesses() { return system_->listProcesses(); }

}  // namespace brevlo::windows
