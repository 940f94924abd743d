// What every executable of the project does with its outcome: help on standard output, every
// error as one "Error: " line on standard error, and the exit status. Main thread.
#pragma once

#include <string>
#include <vector>

#include "cli/argument_parser.h"
#include "utils/function_ref.h"

namespace brevlo {

// Runs `body` with the arguments (without the program's path). Returns 0 when it returns or
// help was asked for, 1 after any error, whose "Error: " line it has written (followed by the
// help for a bad command line).
int runEntryPoint(const SimpleArgumentParser& parser, int argc, char** argv,
                  FunctionRef<void(const std::vector<std::string>&)> body);

}  // namespace brevlo
