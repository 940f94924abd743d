// A process as the user names it (its PID as `ps` on the host shows it) and as a sandboxed audio
// client names itself. A PulseAudio client reports its own PID, which inside a PID namespace (every
// Flatpak app) is the namespace's PID, not the host's; the server only knows its own PID for such
// clients. So a requested PID also carries the PID that the process sees for itself, and the name
// of its executable, which together name the client.
//
// A PID alone does not name a process for long: once it ends, the kernel hands its number to the
// next process that starts (soon, where pid_max is 32768). A tap here matches clients by number,
// so a requested PID also carries its process's start time, and a number whose process has ended
// never matches again. A Core Audio tap names process objects instead, which the HAL lists while
// their process plays (kAudioHardwarePropertyProcessObjectList) and drops with it; a process that
// starts again gets a new object (reported by users, not written in the headers): a tap there
// never follows a reused PID.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brevlo::pw {

// A value, read from /proc on the main thread when a PID is named.
struct ProcessIdentity {
    ProcessIdentity(pid_t hostPid) : pid(hostPid) {}  // NOLINT(google-explicit-constructor): a PID is an identity
    ProcessIdentity(pid_t hostPid, pid_t pidInNamespace, std::string binaryName)
        : pid(hostPid), namespacedPid(pidInNamespace), binary(std::move(binaryName)) {}

    pid_t pid;
    // Set only for a process in another PID namespace that no other process on the host can be
    // confused with (the only one with this inner PID and this executable).
    std::optional<pid_t> namespacedPid;
    std::string binary;
    // When the process started, in clock ticks since boot: unknown when /proc would not tell.
    std::optional<std::uint64_t> startTime;
};

// The start time in a /proc/PID/stat line (its 22nd field). The second field is the executable's
// name in parentheses, which may itself hold spaces and parentheses: the fields are counted
// after the last ')'. Nothing for a line that is cut short or malformed.
std::optional<std::uint64_t> parseStartTime(std::string_view stat);

// The start time of the process that holds `pid` now; nothing when no process does.
std::optional<std::uint64_t> processStartTime(pid_t pid);

// Whether the named process still runs, given the start time of whatever holds its PID now
// (nothing: no process does). A process whose start time was never known is taken at its PID's
// word.
bool stillRuns(const ProcessIdentity& process, std::optional<std::uint64_t> startTimeNow);

// Reads /proc: the process's innermost PID (the last of the kernel's NSpid list) and its
// executable's name, and its start time. A process in the host's own namespace gives no inner
// PID; one that is gone gives the PID alone.
ProcessIdentity identifyProcess(pid_t pid);

// The base name of the process's executable (what a PulseAudio client reports as its binary);
// empty when the process is gone.
std::string executableName(pid_t pid);

}  // namespace brevlo::pw
