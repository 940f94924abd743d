#include "cli/entry_point.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>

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

int runEntryPoint(const SimpleArgumentParser& parser, int argc, char** argv,
                  FunctionRef<void(const std::vector<std::string>&)> body) {
    int status = 0;
    try {
        try {
            const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + std::max(argc, 0));
            body(arguments);
        } catch (const ArgumentParserError& error) {
            status = report(error, parser);
        }
    } catch (const Error& error) {
        // Leaving the body has released the platform, so this line is the last one.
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
