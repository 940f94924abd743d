// What a run of the model is made of, read from BREVLO_CA_MODEL: comma-separated key=value pairs.
//   proc=PID:HZ:AMPLITUDE[:EXIT_AFTER_S[:START_AFTER_S]]  a process that plays a tone (repeatable);
//                        EXIT_AFTER_S -1: never exits; START_AFTER_S: it appears then (a 'prs#'
//                        notification), and a global tap made before hears it only once its
//                        description has been set again
//   tap_rate=HZ          the rate the tap's format announces (and, by default, the aggregate's)
//   nsrt_rate=HZ         the aggregate's nominal rate and its input stream's rate (default: tap_rate)
//   deliver_rate=HZ      the rate frames really arrive at (default: tap_rate)
//   deliver_change=S:HZ  the delivered rate alone changes to HZ at S, nothing notified
//   sfmt_ready_after=S   an aggregate has its input stream only S seconds after a tap joins it
//                        ('stm#' notified when it appears)
//   permission=granted|refused|undetermined|refused_at_set|zeros   the System Audio Recording
//                        permission: answered at the first IO-proc creation (granted, refused);
//                        not answered yet (undetermined: the description's read and write answer
//                        '!hog' until the dialog is answered, granted); refused only at the
//                        description's write (refused_at_set); never asked, every call succeeds
//                        and every buffer is zeros (zeros)
//   prompt=S             the request's dialog holds the first IO-proc creation this long
//   prompt_timeout=S     the dialog gives up after S: the creation returns, every later call fails
//   output_switch=S:HZ:zeros|stall|mono  at S the default output device changes ('dOut' on the
//                        system object); objects made from then on run at HZ, the live aggregate
//                        gets zeros, no cycle at all, or one channel at HZ
//   no_io=1              a started device never calls its IO procs
//   tap_list_notify=1    'tps#' is notified when a tap is created
//   tfmt_ready_after=S   a tap's 'tfmt' read fails ('!obj') until S after its creation
//   private_listed=1     private taps are in the system's tap list of their creator
//   tap_in_use_destroy=notify|nope  destroying a tap that a live aggregate holds notifies the
//                        aggregate ('nsrt', 'livn', 'stm#') or is refused with 'nope'
//   strict_aggregate=1   the aggregate's creation refuses a key whose value has another type
//                        than the header gives ('nope')
//   create_tap_result=unknown  tap creation answers noErr with kAudioObjectUnknown
//   null_buffers=every:N every Nth IO cycle's buffer has NULL data (its byte size kept)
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
    double startAfter = 0;
};

struct InjectedFailure {
    std::string call;
    int nth = 1;
    std::int32_t status = 0;
};

enum class InFlight { none, duringRemoval, afterRemoval };
enum class PermissionScript { granted, refused, undetermined, refusedAtSet, zeros };
enum class SwitchMode { zeros, stall, mono };
enum class TapInUseDestroy { allowed, notify, nope };

struct Scenario {
    std::vector<ScriptedProcess> processes;
    double tapRate = 48000;
    double nsrtRate = 0;  // 0: tap_rate
    double deliverRate = 0;
    double deliverChangeAfter = -1;
    double deliverChangeRate = 0;
    double sfmtReadyAfter = 0;
    PermissionScript permission = PermissionScript::granted;
    double promptSeconds = 0;
    double promptTimeout = -1;
    double outputSwitchAfter = -1;
    double outputSwitchRate = 0;
    SwitchMode outputSwitchMode = SwitchMode::zeros;
    bool noIO = false;
    bool tapListNotify = false;
    double tfmtReadyAfter = 0;
    bool privateListed = false;
    TapInUseDestroy tapInUseDestroy = TapInUseDestroy::allowed;
    bool strictAggregate = false;
    bool createTapUnknown = false;
    int nullBuffersEvery = 0;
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
