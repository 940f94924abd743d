// The command line: the option table, its help text and the application record it yields.
#include "cli/brevlo.h"

namespace brevlo {

namespace {

// The first line names the audio system that this build captures from. On Windows a session's
// mute silences its process-loopback capture too, so the layer refuses --mute there.
#if defined(__APPLE__)
#define BREVLO_DESCRIPTION "Brevlo captures system audio using Core Audio taps and streams it as structured output.\n"
#elif defined(_WIN32)
#define BREVLO_DESCRIPTION \
    "Brevlo captures system audio using WASAPI process loopback and streams it as structured output.\n"
#define BREVLO_MUTE_HELP "Not available on Windows: a muted process is silent in its capture too"
#else
#define BREVLO_DESCRIPTION "Brevlo captures system audio using PipeWire and streams it as structured output.\n"
#endif
#ifndef BREVLO_MUTE_HELP
#define BREVLO_MUTE_HELP "Mute processes being tapped"
#endif

constexpr const char* kDiscussion = BREVLO_DESCRIPTION
    "\n"
    "Process filtering:\n"
    "\u2022 include-processes: Only tap specified process IDs (empty = all processes)\n"
    "\u2022 exclude-processes: Tap all processes except specified ones\n"
    "\u2022 mute: How to handle processes being tapped\n"
    "\n"
    "Examples:\n"
    "  brevlo                              # Auto format, tap all processes\n"
    "  brevlo --sample-rate 16000          # Convert to 16kHz mono for ASR\n"
    "  brevlo --sample-rate 8000           # Convert to 8kHz for telephony\n"
    "  brevlo --include-processes 1234     # Only tap process 1234\n"
    "  brevlo --include-processes 1234 5678 9012  # Tap only these processes\n"
    "  brevlo --exclude-processes 1234 5678       # Tap everything except these\n"
    "  brevlo --mute                       # Mute processes being tapped";

}  // namespace

SimpleArgumentParser Brevlo::makeArgumentParser() {
    SimpleArgumentParser parser("brevlo", "Capture system audio and stream to stdout", kDiscussion);
    parser.addArrayOption("include-processes", std::nullopt,
                          "Process IDs to include (space-separated, empty = all processes)");
    parser.addArrayOption("exclude-processes", std::nullopt, "Process IDs to exclude (space-separated)");
    parser.addFlag("mute", std::nullopt, BREVLO_MUTE_HELP);
    parser.addFlag("stereo", std::nullopt, "Records in stereo");
    parser.addOption("sample-rate", std::nullopt,
                     "Target sample rate (8000, 16000, 22050, 24000, 32000, 44100, 48000)");
    parser.addOption("chunk-duration", std::nullopt, "Audio chunk duration in seconds", "0.2");
    return parser;
}

Brevlo Brevlo::fromArguments(SimpleArgumentParser& parser, const std::vector<std::string>& arguments) {
    parser.parse(arguments);
    Brevlo brevlo;
    brevlo.includeProcesses = parser.getArrayValue<std::int32_t>("include-processes");
    brevlo.excludeProcesses = parser.getArrayValue<std::int32_t>("exclude-processes");
    brevlo.mute = parser.getFlag("mute");
    brevlo.stereo = parser.getFlag("stereo");
    brevlo.sampleRate = parser.getOptionalValue<double>("sample-rate");
    brevlo.chunkDuration = parser.getValue<double>("chunk-duration");
    if (!brevlo.includeProcesses.empty() && !brevlo.excludeProcesses.empty()) {
        throw ArgumentParserError::validationFailed("Cannot specify both --include-processes and --exclude-processes");
    }
    return brevlo;
}

}  // namespace brevlo
