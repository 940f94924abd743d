// What a run of the model is made of, read from BREVLO_CA_MODEL: comma-separated key=value pairs.
//   proc=PID:HZ:AMPLITUDE[:EXIT_AFTER_S]  a process that plays a tone (repeatable)
//   tap_rate=HZ          the rate the tap, the aggregate's input stream and its nominal rate announce
//   deliver_rate=HZ      the rate frames really arrive at (default: tap_rate)
//   permission=granted|refused           the answer to the System Audio Recording request
//   prompt=S             the request's dialog holds the first IO-proc creation this long
//   fail=CALL[@N][:STATUS]  the Nth call (default the first) named CALL fails with STATUS (a
//                        number or four characters; default 'what'). CALL: create_tap,
//                        destroy_tap, create_aggregate, destroy_aggregate, create_ioproc,
//                        destroy_ioproc, start, stop, get.XXXX, set.XXXX, size.XXXX, listen.XXXX
//                        (XXXX: the selector's four characters)
//   die_after=S          the aggregate dies S seconds after the first start
//   restart_after=S      the audio service restarts ('srst')
//   rate_change=S:HZ     the nominal rate, the tap's format and the delivered rate change to HZ
//   in_flight_listener=during|after   an 'srst' call already under way when its listener is
//                        removed: delivered inside the removal, or 50 ms after it returned
// Times count from the first AudioDeviceStart.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brevlo::coreaudio_model {

struct ScriptedProcess {
    int pid = 0;
    double frequency = 0;
    double amplitude = 0;
    double exitAfter = -1;
};

struct InjectedFailure {
    std::string call;
    int nth = 1;
    std::int32_t status = 0;
};

enum class InFlight { none, duringRemoval, afterRemoval };

struct Scenario {
    std::vector<ScriptedProcess> processes;
    double tapRate = 48000;
    double deliverRate = 0;
    bool permissionGranted = true;
    double promptSeconds = 0;
    std::vector<InjectedFailure> failures;
    double dieAfter = -1;
    double restartAfter = -1;
    double rateChangeAfter = -1;
    double newRate = 0;
    InFlight inFlightListener = InFlight::none;

    // Breaches (aborts) on anything it does not know: a test's typo must not pass for a scenario.
    static Scenario parse(const std::string& text);
};

}  // namespace brevlo::coreaudio_model
