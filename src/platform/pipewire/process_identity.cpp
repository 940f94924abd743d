#include "platform/pipewire/process_identity.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace brevlo::pw {

namespace {

// The NSpid line lists the PID in every namespace from the reader's (here: the host's, as we run
// there) to the process's own.
std::optional<pid_t> innermostPid(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("NSpid:")) continue;
        std::istringstream fields(line.substr(6));
        pid_t value = 0;
        std::optional<pid_t> last;
        while (fields >> value) last = value;
        return last;
    }
    return std::nullopt;
}

std::vector<pid_t> allProcesses() {
    std::vector<pid_t> pids;
    DIR* proc = ::opendir("/proc");
    if (!proc) return pids;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string_view name(entry->d_name);
        pid_t pid = 0;
        const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (error == std::errc() && end == name.data() + name.size()) pids.push_back(pid);
    }
    ::closedir(proc);
    return pids;
}

}  // namespace

std::string executableName(pid_t pid) {
    char target[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    if (length > 0) {
        const std::string_view path(target, static_cast<std::size_t>(length));
        std::string_view name = path.substr(path.find_last_of('/') + 1);
        // A replaced executable still runs under its old name.
        if (name.ends_with(" (deleted)")) name.remove_suffix(10);
        return std::string(name);
    }
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}


ProcessIdentity identifyProcess(pid_t pid) {
    const std::optional<pid_t> inner = innermostPid(pid);
    if (!inner || *inner == pid) return ProcessIdentity(pid);
    const std::string binary = executableName(pid);
    // Every sandbox numbers its processes from 1: an inner PID names one process only when no
    // other sandbox has a process with the same number and executable.
    for (const pid_t other : allProcesses())
        if (other != pid && innermostPid(other) == inner && executableName(other) == binary) return ProcessIdentity(pid);
    return ProcessIdentity(pid, *inner, binary);
}

}  // namespace brevlo::pw
