// The entry point: every outcome of a run, and every error, becomes an exit status here.
#include "cli/brevlo.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cli/standard_descriptors.h"
#include "core/brevlo_error.h"
#include "utils/brevlo_logger.h"
#include "utils/write_all.h"

namespace brevlo {

namespace {

// The whole line in one write, so that it cannot interleave with a log line of another thread.
void writeErrorLine(const std::string& text) { writeAll(STDERR_FILENO, "Error: " + text + "\n"); }

int report(const ArgumentParserError& error, const SimpleArgumentParser& parser) {
    switch (error.kind()) {
        case ArgumentParserError::Case::helpRequested: parser.printHelp(); return 0;
        case ArgumentParserError::Case::validationFailed: writeErrorLine(error.description()); return 1;
        case ArgumentParserError::Case::unknownOption:
        case ArgumentParserError::Case::missingValue:
        case ArgumentParserError::Case::invalidValue: break;
    }
    writeErrorLine(error.description());
    parser.printHelp();
    return 1;
}

}  // namespace

int Brevlo::main(int argc, char** argv) {
    if (!reserveStandardDescriptors()) {
        log()->error("Standard output is closed",
                     LogContext{{"suggestion", "Run brevlo with its standard output on a pipe or a file"}});
        writeErrorLine(ExitCode::failure().text());
        return 1;
    }
    int status = 0;
    try {
        SimpleArgumentParser parser = makeArgumentParser();
        try {
            const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + std::max(argc, 0));
            const Brevlo brevlo = fromArguments(parser, arguments);
            // Made only now, so that help and a bad command line never touch the audio system.
            hw::Platform platform = hw::makePlatform();
            brevlo.run(platform);
        } catch (const ArgumentParserError& error) {
            status = report(error, parser);
        }
    } catch (const Error& error) {
        // Leaving the try block has released the platform, so this line is the last one.
        writeErrorLine(error.text());
        status = 1;
    } catch (const std::exception& error) {
        writeErrorLine(error.what());
        status = 1;
    } catch (...) {
        writeErrorLine("unknown error");
        status = 1;
    }
    std::fflush(stdout);
    return status;
}

}  // namespace brevlo
