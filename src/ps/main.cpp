// brevlo-ps's entry point, over the platform layer that brevlo captures with.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/entry_point.h"
#include "core/brevlo_error.h"
#include "log/brevlo_logger.h"
#include "log/stderr_json_logger.h"
#include "platform/audio_hardware.h"
#include "ps/brevlo_ps.h"

namespace brevlo::ps {
namespace {

// Connection failures are reported as JSON error lines, as brevlo reports them; the debug and
// info lines of a capture would only clutter a listing.
class ErrorsOnlyLogger : public BrevloLogger {
public:
    void debug(const std::string&, const std::optional<LogContext>&) override {}
    void info(const std::string&, const std::optional<LogContext>&) override {}
    void error(const std::string& message, const std::optional<LogContext>& context) override {
        stderrLogger_.error(message, context);
    }
    using BrevloLogger::debug;
    using BrevloLogger::error;
    using BrevloLogger::info;

private:
    StderrJSONLogger stderrLogger_;
};

}  // namespace
}  // namespace brevlo::ps

int main(int argc, char** argv) {
    using namespace brevlo;

    BrevloLogging::setLogger(std::make_shared<ps::ErrorsOnlyLogger>());
    SimpleArgumentParser parser = ps::makeArgumentParser();
    return runEntryPoint(parser, argc, argv, [&](const std::vector<std::string>& arguments) {
        parser.parse(arguments);
        const bool json = parser.getFlag("json");
        const hw::Platform platform = hw::makePlatform();
        if (!platform.processes) throw ExitCode::failure();
        std::vector<hw::AudioProcess> processes;
        if (!platform.processes->listAudioProcesses(&processes)) throw ExitCode::failure();
        const std::vector<ps::AudioProcessRow> rows = ps::describeRows(processes, *platform.processes);
        const std::string listing = json ? ps::formatJSONLines(rows) : ps::formatTable(rows);
        std::fwrite(listing.data(), 1, listing.size(), stdout);
    });
}
