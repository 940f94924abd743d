// The behavioural model of the Core Audio HAL and of the Core Foundation subset that the macOS
// layer calls, for running that layer on Linux. Shared between the model's own files; the layer
// sees only the stand-in SDK headers (tests/macos_sdk), whose functions the model defines.
//
// Scripted through BREVLO_CA_MODEL (comma-separated key=value; see scenario.cpp), reported
// through the file named by BREVLO_CA_MODEL_REPORT, written at exit or at the first breach.
// A breach of what the headers ask of a caller (a wrong property size, qualifier or type, an
// object destroyed twice or with listeners left on it, an IO proc destroyed while it runs, an
// over-release) is printed to standard error and aborts the process; a leak (a Core Foundation
// object, tap, aggregate device, IO proc or listener left at exit) is printed and ends the
// process with kLeakExitStatus.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brevlo::coreaudio_model {

constexpr int kLeakExitStatus = 86;

// Prints "coreaudio-model: BREACH: <what>" and aborts, after writing the report.
[[noreturn]] void breach(const std::string& what);

// Appends a line to the report's record of events (kept in order).
void note(const std::string& line);

// Core Foundation: the objects alive now, not counting the immortal constants.
long liveCFObjects();
// A one-line description of each live object, for the leak report.
std::string describeLiveCFObjects();

// The main run loop's extra wake-up: the HAL's notifications when its run loop is the main one.
int mainNotificationFd();
void deliverMainNotifications();

// The fields of a CATapDescription, as the layer's sink sets them.
struct TapSpec {
    std::string name;
    std::vector<std::uint32_t> processes;
    bool isPrivate = false;
    std::int64_t muteBehavior = 0;
    bool isMixdown = false;
    bool isMono = false;
    bool isExclusive = false;
    bool hasDeviceUID = false;
    bool hasStream = false;
    std::int64_t stream = 0;
};

// AudioHardwareCreateProcessTap / AudioHardwareDestroyProcessTap of the model.
std::int32_t createProcessTap(const TapSpec& spec, std::uint32_t* outTapID);
std::int32_t destroyProcessTap(std::uint32_t tap);

// Called by the run-loop model when the main run loop loses its last source (its owner is being
// destroyed): a scenario can deliver a notification at that moment.
void mainRunLoopTornDown();

}  // namespace brevlo::coreaudio_model
