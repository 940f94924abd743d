// The application record, the entry point and the run sequence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/argument_parser.h"
#include "platform/audio_hardware.h"

namespace brevlo {

// What the command line asked for, and the program around it: main() parses it with the
// parser of brevlo_arguments.cpp, and run() (run_sequence.cpp) captures with it until a stop
// signal or a lost device. Owns nothing beyond the record's values; run() owns the tap manager,
// the recorder and the output handler for the length of the run. Main thread.
struct Brevlo {
    std::vector<std::int32_t> includeProcesses;
    std::vector<std::int32_t> excludeProcesses;
    bool mute = false;
    bool stereo = false;
    std::optional<double> sampleRate;
    double chunkDuration = 0.2;

    // The entry point: parses argv, runs, and turns every error into an exit status (0 after
    // help or a signal-ended run, 1 after any error, with one "Error: " line on stderr).
    // The platform is made only once the command line is known to be valid.
    static int main(int argc, char** argv);

    // The parser with the program's six options declared.
    static SimpleArgumentParser makeArgumentParser();
    // Parses the arguments (without the program's path), reads the record and checks that at most
    // one process list is given. Throws ArgumentParserError.
    static Brevlo fromArguments(SimpleArgumentParser& parser, const std::vector<std::string>& arguments);

    // The run sequence, on the main thread. Throws ExitCode after a logged failure, or the
    // recorder's error unchanged.
    void run(hw::Platform& platform) const;
};

}  // namespace brevlo
