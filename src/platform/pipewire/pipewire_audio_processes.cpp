/*
 * Turns the PipeWire graph into one record per process that plays audio, and reads process names
 * and parents from /proc. A listing creates its connection on first use, waits until the graph is
 * known, then holds the loop's lock while it walks the model from stream node to client to PID.
 * The /proc functions need no connection and work from a PID alone.
 */
#include "platform/pipewire/pipewire_audio_processes.h"

#include <charconv>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include "platform/pipewire/pipewire_connection.h"
#include "platform/pipewire/proc_files.h"

namespace brevlo::pw {

std::vector<hw::AudioProcess> audioProcessesOf(const GraphModel& graph) {
    std::map<pid_t, hw::AudioProcess> byPID;
    for (const auto& [id, node] : graph.nodes) {
        if (node.mediaClass != "Stream/Output/Audio" || !node.clientID) continue;
        const auto client = graph.clients.find(*node.clientID);
        if (client == graph.clients.end()) continue;
        const std::optional<pid_t> pid = client->second.processID();
        if (!pid) continue;
        // The first stream of a PID creates the entry and later ones merge into it, even from
        // another client of the same process: two nodes of PID 500, one of them running, give one
        // entry that counts as running, with streamCount raised twice.
        hw::AudioProcess& process = byPID[*pid];
        process.pid = *pid;
        if (process.applicationName.empty()) process.applicationName = client->second.applicationName;
        process.isRunningOutput = process.isRunningOutput || node.running;
        ++process.streamCount;
    }
    std::vector<hw::AudioProcess> result;
    result.reserve(byPID.size());
    for (auto& [pid, process] : byPID) result.push_back(std::move(process));
    return result;
}

namespace {

// /proc/<pid>/stat is "pid (comm) state ppid ...", and comm may itself hold spaces and ")".
std::optional<hw::ProcessInfo> readStat(pid_t pid) {
    const std::string stat = readProcFile(pid, "stat");
    const std::size_t open = stat.find('(');
    // Searching from the end skips a ")" inside the name: "42 (a) b) S 7" gives "a) b".
    const std::size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    hw::ProcessInfo info;
    info.pid = pid;
    info.name = stat.substr(open + 1, close - open - 1);
    // After ") " come the state (one character), a space and the parent's PID.
    const std::size_t ppidStart = close + 4;
    // In "42 (sh) S 7 42" close is 6, so ppidStart is 10, where the "7" stands. A text cut short
    // just leaves parentPID as it was.
    if (ppidStart < stat.size()) {
        const std::size_t ppidEnd = stat.find(' ', ppidStart);
        const std::string_view ppid = std::string_view(stat).substr(ppidStart, ppidEnd - ppidStart);
        pid_t parent = 0;
        if (std::from_chars(ppid.data(), ppid.data() + ppid.size(), parent).ec == std::errc()) info.parentPID = parent;
    }
    return info;
}

}  // namespace

std::optional<hw::ProcessInfo> describeLinuxProcess(pid_t pid) {
    std::optional<hw::ProcessInfo> info = readStat(pid);
    if (!info) return std::nullopt;
    // Another user's process hides its executable from us; the rest stays readable.
    info->executable = executablePath(pid);
    return info;
}

std::vector<hw::ProcessInfo> listLinuxProcesses() {
    std::vector<hw::ProcessInfo> result;
    for (const pid_t pid : procPIDs())
        // A process that ended since the directory was read is simply not there.
        if (std::optional<hw::ProcessInfo> info = readStat(pid)) result.push_back(std::move(*info));
    return result;
}

PipeWireAudioProcesses::PipeWireAudioProcesses() = default;
PipeWireAudioProcesses::~PipeWireAudioProcesses() = default;

bool PipeWireAudioProcesses::listAudioProcesses(std::vector<hw::AudioProcess>* outProcesses) {
    if (!connection_) connection_ = std::make_unique<PipeWireConnection>();
    if (connection_->ensureConnected() != hw::noErr) return false;
    // Taken only now, because ensureConnected must be called without the lock. From here on the
    // loop thread cannot change the graph under the walk.
    const PipeWireConnection::Lock lock(*connection_);
    *outProcesses = audioProcessesOf(connection_->graph());
    return true;
}

}  // namespace brevlo::pw
