#include "platform/pipewire/process_identity.h"

#include <string_view>

#include "platform/pipewire/proc_files.h"

namespace brevlo::pw {

namespace {

// The NSpid line lists the PID in every namespace from the reader's (here: the host's, as we run
// there) to the process's own.
std::optional<pid_t> innermostPid(pid_t pid) { return lastNumberOfLine(readProcFile(pid, "status"), "NSpid:"); }

}  // namespace

std::string executableName(pid_t pid) {
    const std::string path = executablePath(pid);
    if (!path.empty()) {
        std::string_view name = std::string_view(path).substr(path.find_last_of('/') + 1);
        // A replaced executable still runs under its old name.
        if (name.ends_with(" (deleted)")) name.remove_suffix(10);
        return std::string(name);
    }
    std::string name = readProcFile(pid, "comm");
    return name.substr(0, name.find('\n'));
}

ProcessIdentity identifyProcess(pid_t pid) {
    const std::optional<pid_t> inner = innermostPid(pid);
    if (!inner || *inner == pid) return ProcessIdentity(pid);
    const std::string binary = executableName(pid);
    // Every sandbox numbers its processes from 1: an inner PID names one process only when no
    // other sandbox has a process with the same number and executable.
    for (const pid_t other : procPIDs())
        if (other != pid && innermostPid(other) == inner && executableName(other) == binary) return ProcessIdentity(pid);
    return ProcessIdentity(pid, *inner, binary);
}

}  // namespace brevlo::pw
