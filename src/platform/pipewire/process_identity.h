// A process as the user names it (its PID as `ps` on the host shows it) and as a sandboxed audio
// client names itself. A PulseAudio client reports its own PID, which inside a PID namespace (every
// Flatpak app) is the namespace's PID, not the host's; the server only knows its own PID for such
// clients. So a requested PID also carries the PID that the process sees for itself, and the name
// of its executable, which together name the client.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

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
};

// Reads /proc: the process's innermost PID (the last of the kernel's NSpid list) and its
// executable's name. A process in the host's own namespace, or one that is gone, gives the PID
// alone.
ProcessIdentity identifyProcess(pid_t pid);

// The base name of the process's executable (what a PulseAudio client reports as its binary);
// empty when the process is gone.
std::string executableName(pid_t pid);

}  // namespace brevlo::pw
