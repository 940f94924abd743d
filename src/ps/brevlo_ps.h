// brevlo-ps: the processes that play audio now, so that a user can pick the PID to capture.
// Main thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/argument_parser.h"
#include "platform/audio_processes.h"

namespace brevlo::ps {

// One line of the listing: the audio system's view of a process joined with the process table's.
struct AudioProcessRow {
    pid_t pid = 0;
    std::string name;
    std::string executable;
    std::string applicationName;
    std::optional<pid_t> parentPID;
    std::string parentName;
    bool running = false;
    std::uint32_t streams = 0;
};

SimpleArgumentParser makeArgumentParser();

// A process that ended since the audio system listed it keeps its row, with empty names.
std::vector<AudioProcessRow> describeRows(const std::vector<hw::AudioProcess>& processes,
                                          hw::AudioProcessDirectory& directory);

// Aligned columns under a header line; "-" stands for what is not known.
std::string formatTable(const std::vector<AudioProcessRow>& rows);
// One JSON object per row and line.
std::string formatJSONLines(const std::vector<AudioProcessRow>& rows);

}  // namespace brevlo::ps
