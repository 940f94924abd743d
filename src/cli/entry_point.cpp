#include "cli/entry_point.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>

#include "cli/standard_descriptors.h"
#include "core/brevlo_error.h"
#include "log/brevlo_logger.h"
#include "utils/line_writer.h"
#include "utils/process_shutdown.h"

namespace brevlo {

namespace {

// Through the writer of the log lines, so that it cannot interleave with one, nor wait for a
// reader who has stopped reading for longer than the shutdown allows.
void writeErrorLine(const std::string& text) {
    ProcessShutdown::begin();
    LineWriter::standardError().writeLine("Error: " + text + "\n");
}

// Lines lost to a reader who stopped reading are counted; should the reader come back, it
// learns how many.
void reportDroppedLines() {
    if (const std::uint64_t dropped = LineWriter::standardError().linesDropped(); dropped > 0)
        log()->error("Standard error was not read during shutdown; log lines were dropped",
                     LogContext{{"lines_dropped", std::to_string(dropped)}});
}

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
    if (!reserveStandardDescriptors()) {
        log()->error("Standard output is closed",
                     LogContext{{"suggestion", "Run it with its standard output on a pipe or a file"}});
        writeErrorLine(ExitCode::failure().text());
        return 1;
    }
    int status = 0;
    std::optional<std::string> failure;
    try {
        try {
            const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + std::max(argc, 0));
            body(arguments);
        } catch (const ArgumentParserError& error) {
            status = report(error, parser);
        }
    } catch (const Error& error) {
        failure = error.text();
    } catch (const std::exception& error) {
        failure = error.what();
    } catch (...) {
        failure = "unknown error";
    }
    reportDroppedLines();
    if (failure) {
        // Leaving the body has released the platform, so this line is the last one.
        writeErrorLine(*failure);
        status = 1;
    }
    std::fflush(stdout);
    return status;
}

}  // namespace brevlo
