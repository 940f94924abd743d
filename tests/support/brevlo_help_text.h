// The program's help text, byte for byte, as -h prints it.
#pragma once

#include <string_view>

namespace brevlo::test {

#if defined(__APPLE__)
// The description is a macro because the compiler joins adjacent string literals, which a
// constexpr variable could not take part in. The text carries its own final newline: the constant
// puts "\n" before and after it, so one blank line stands on each side. Without that newline the
// blank line before "Process filtering:" would be lost.
#define BREVLO_TEST_DESCRIPTION \
    "Brevlo captures system audio using Core Audio taps and streams it as structured output.\n"
#elif defined(_WIN32)
#define BREVLO_TEST_DESCRIPTION \
    "Brevlo captures system audio using WASAPI process loopback and streams it as structured output.\n"
// Unlike the description, this text has no newline at its end, since the --mute line of the
// constant adds one.
#define BREVLO_TEST_MUTE_HELP "Not available on Windows: a muted process is silent in its capture too"
#else
// Every platform that is neither Apple nor Windows gets this line.
#define BREVLO_TEST_DESCRIPTION "Brevlo captures system audio using PipeWire and streams it as structured output.\n"
#endif
#ifndef BREVLO_TEST_MUTE_HELP
// The test has to come after the platform chain. Placed before it, this default would already be
// defined when the Windows branch gives the macro a different text.
#define BREVLO_TEST_MUTE_HELP "Mute processes being tapped"
#endif

// Only the description line and, on Windows, the help of --mute differ between platforms.
inline constexpr std::string_view kBrevloHelpText =
    "Capture system audio and stream to stdout\n"
    "\n" BREVLO_TEST_DESCRIPTION
    "\n"
    "Process filtering:\n"
    "\xE2\x80\xA2 include-processes: Only tap specified process IDs (empty = all processes)\n"
    "\xE2\x80\xA2 exclude-processes: Tap all processes except specified ones\n"
    "\xE2\x80\xA2 mute: How to handle processes being tapped\n"
    "\n"
    "Examples:\n"
    "  brevlo                              # Auto format, tap all processes\n"
    "  brevlo --sample-rate 16000          # Convert to 16kHz mono for ASR\n"
    "  brevlo --sample-rate 8000           # Convert to 8kHz for telephony\n"
    "  brevlo --include-processes 1234     # Only tap process 1234\n"
    "  brevlo --include-processes 1234 5678 9012  # Tap only these processes\n"
    "  brevlo --exclude-processes 1234 5678       # Tap everything except these\n"
    "  brevlo --mute                       # Mute processes being tapped\n"
    "\n"
    "USAGE:\n"
    "    brevlo [OPTIONS]\n"
    "\n"
    "OPTIONS:\n"
    "    --include-processes    Process IDs to include (space-separated, empty = all processes)\n"
    "    --exclude-processes    Process IDs to exclude (space-separated)\n"
    "    --sample-rate    Target sample rate (8000, 16000, 22050, 24000, 32000, 44100, 48000)\n"
    "    --chunk-duration    Audio chunk duration in seconds (default: 0.2)\n"
    "\n"
    "FLAGS:\n"
    "    --mute    " BREVLO_TEST_MUTE_HELP "\n"
    "    --stereo    Records in stereo\n"
    "\n"
    "    -h, --help    Show this help message\n";

}  // namespace brevlo::test
