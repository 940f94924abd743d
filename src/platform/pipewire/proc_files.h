// What /proc tells of the host's processes: which exist, and what they run. Any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace brevlo::pw {

// The PIDs in /proc now; a process may end before it is read.
std::vector<pid_t> procPIDs();

// The path of the process's executable; empty when it is gone or another user's.
std::string executablePath(pid_t pid);

}  // namespace brevlo::pw
