#include "platform/pipewire/pipewire_audio_processes.h"

#include <dirent.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include "platform/pipewire/pipewire_connection.h"

namespace brevlo::pw {

std::vector<hw::AudioProcess> audioProcessesOf(const GraphModel& graph) {
    std::map<pid_t, hw::AudioProcess> byPID;
    for (const auto& [id, node] : graph.nodes) {
        if (node.mediaClass != "Stream/Output/Audio" || !node.clientID) continue;
        const auto client = graph.clients.find(*node.clientID);
        if (client == graph.clients.end()) continue;
        const std::optional<pid_t> pid = client->second.processID();
        if (!pid) continue;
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

std::optional<pid_t> parsePID(std::string_view text) {
    pid_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
    return value;
}

// /proc/<pid>/stat is "pid (comm) state ppid ...", and comm may itself hold spaces and ")".
std::optional<hw::ProcessInfo> readStat(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::size_t open = stat.find('(');
    const std::size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    hw::ProcessInfo info;
    info.pid = pid;
    info.name = stat.substr(open + 1, close - open - 1);
    // After ") " come the state (one character), a space and the parent's PID.
    const std::size_t ppidStart = close + 4;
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
    std::array<char, 4096> path{};
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t length = ::readlink(link.c_str(), path.data(), path.size() - 1);
    if (length > 0) info->executable.assign(path.data(), static_cast<std::size_t>(length));
    return info;
}

std::vector<hw::ProcessInfo> listLinuxProcesses() {
    std::vector<hw::ProcessInfo> result;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return result;
    while (const dirent* entry = ::readdir(proc)) {
        const std::optional<pid_t> pid = parsePID(entry->d_name);
        if (!pid) continue;
        // A process that ended since the directory was read is simply not there.
        if (std::optional<hw::ProcessInfo> info = readStat(*pid)) result.push_back(std::move(*info));
    }
    ::closedir(proc);
    return result;
}

PipeWireAudioProcesses::PipeWireAudioProcesses() = default;
PipeWireAudioProcesses::~PipeWireAudioProcesses() = default;

bool PipeWireAudioProcesses::listAudioProcesses(std::vector<hw::AudioProcess>* outProcesses) {
    if (!connection_) connection_ = std::make_unique<PipeWireConnection>();
    if (connection_->ensureConnected() != hw::noErr) return false;
    const PipeWireConnection::Lock lock(*connection_);
    *outProcesses = audioProcessesOf(connection_->graph());
    return true;
}

}  // namespace brevlo::pw
