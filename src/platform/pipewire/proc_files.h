// What /proc tells of the host's processes: which exist, and what they run. Any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevlo::pw {

// The PIDs in /proc now; a process may end before it is read.
std::vector<pid_t> procPIDs();

// The path of the process's executable; empty when it is gone or another user's.
std::string executablePath(pid_t pid);

// The whole of /proc/PID/<name> (a few kB at most: status, comm); empty when it cannot be read.
std::string readProcFile(pid_t pid, std::string_view name);

// The last number of the first line that starts with `key` ("NSpid:" -> the innermost PID);
// none when no such line, or no number on it.
std::optional<pid_t> lastNumberOfLine(std::string_view text, std::string_view key);

}  // namespace brevlo::pw
