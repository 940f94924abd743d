// The entry point: every outcome of a run, and every error, becomes an exit status here.
#include "cli/brevlo.h"

#include <string>
#include <vector>

#include "cli/entry_point.h"

namespace brevlo {

int Brevlo::main(int argc, char** argv) {
    SimpleArgumentParser parser = makeArgumentParser();
    return runEntryPoint(parser, argc, argv, [&](const std::vector<std::string>& arguments) {
        const Brevlo brevlo = fromArguments(parser, arguments);
        // Made only now, so that help and a bad command line never touch the audio system.
        hw::Platform platform = hw::makePlatform({.mutesProcesses = brevlo.mute});
        brevlo.run(platform);
    });
}

}  // namespace brevlo
