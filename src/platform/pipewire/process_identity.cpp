#include "platform/pipewire/process_identity.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "platform/pipewire/proc_files.h"

namespace brevlo::pw {

namespace {

// The NSpid line lists the PID in every namespace from the reader's (here: the host's, as we run
// there) to the process's own.
std::optional<pid_t> innermostPid(pid_t pid) { return lastNumberOfLine(readProcFile(pid, "status"), "NSpid:"); }

}  // namespace

std::optional<std::uint64_t> parseStartTime(std::string_view stat) {
    // proc(5): pid (comm) state ppid ... starttime is field 22, the 20th after the name.
    constexpr int kFieldsAfterName = 20;
    const std::size_t close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    std::string_view field;
    for (int n = 0; n < kFieldsAfterName; ++n) {
        const std::size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(start);
        const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
        field = rest.substr(0, end);
        rest.remove_prefix(end);
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> processStartTime(pid_t pid) {
    const std::string stat = readProcFile(pid, "stat");
    if (stat.empty()) return std::nullopt;
    return parseStartTime(stat);
}

bool stillRuns(const ProcessIdentity& process, std::optional<std::uint64_t> startTimeNow) {
    if (!process.startTime) return true;
    return startTimeNow == process.startTime;
}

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
    ProcessIdentity process(pid);
    process.startTime = processStartTime(pid);
    const std::optional<pid_t> inner = innermostPid(pid);
    if (!inner || *inner == pid) return process;
    std::string binary = executableName(pid);
    // Every sandbox numbers its processes from 1: an inner PID names one process only when no
    // other sandbox has a process with the same number and executable.
    for (const pid_t other : procPIDs())
        if (other != pid && innermostPid(other) == inner && executableName(other) == binary) return process;
    process.namespacedPid = *inner;
    process.binary = std::move(binary);
    return process;
}

}  // namespace brevlo::pw
