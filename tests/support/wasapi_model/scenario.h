// What a run of the WASAPI model plays, read from BREVLO_WASAPI_MODEL: comma-separated key=value
// pairs. Times count from the first IAudioClient::Start.
//   proc=PID:HZ:AMPLITUDE[:EXIT_AFTER_S[:START_AFTER_S]]  a process that plays a tone (repeatable):
//                        it opens its audio session and starts playing at START_AFTER_S (default
//                        0) and exits at EXIT_AFTER_S (-1, the default: never). From then on the
//                        process object that openProcessEnd hands out is signalled (a process
//                        object is signalled when the process ends: Microsoft's documentation of
//                        Process Security and Access Rights, SYNCHRONIZE), the process is gone
//                        from the table, and OpenProcess on it fails with ERROR_INVALID_PARAMETER
//                        (documented for the idle process only: a guess); its session answers
//                        AudioSessionStateExpired (AudioSessionState's documentation: no streams
//                        left) and is no longer listed (a guess); a client of its tree keeps
//                        delivering, silence (a guess); activating a client for it fails (a guess
//                        at the error)
//   parent=CHILD:PARENT  CHILD's parent process is PARENT (repeatable); either may be a process
//                        that plays nothing
//   build=N              the Windows build the kernel reports (default 22631)
//   silence=packets|none what a client gets while none of its targets plays: packets flagged
//                        AUDCLNT_BUFFERFLAGS_SILENT (the default), or no packets at all
//   gap=S:SECONDS        no client gets any packet, nor any event, from S for SECONDS (repeatable)
//   discontinuity=S      the packet at S comes flagged AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY, the
//                        20 ms before it lost (repeatable)
//   device_change=S      the default render device changes at S (repeatable): every registered
//                        IMMNotificationClient hears OnDefaultDeviceChanged for eRender once per
//                        role, and each client loses the 50 ms that follow (a guess)
//   activate_fail=HRESULT  every process-loopback activation completes with this error (decimal,
//                        or hexadecimal with 0x)
//   session_start=PID:S  PID opens its audio session at S (repeatable); a process that plays
//                        starts playing then, one that is not a proc= is a silent session
//   second_endpoint=PID  PID's session on the first render endpoint has a twin on the second
//                        (repeatable): a process that plays to two endpoints has one session on
//                        each (sessions belong to an endpoint: IAudioSessionManager2 is activated
//                        on an IMMDevice)
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brevlo::wasapi_model {

struct ScriptedProcess {
    int pid = 0;
    double frequency = 0;
    double amplitude = 0;
    double exitAfter = -1;
    double startAfter = 0;
};

struct ParentLink {
    int child = 0;
    int parent = 0;
};

struct TimedSpan {
    double at = 0;
    double seconds = 0;
};

struct SessionStart {
    int pid = 0;
    double at = 0;
};

enum class SilenceScript { packets, none };

struct Scenario {
    std::vector<ScriptedProcess> processes;
    std::vector<ParentLink> parents;
    std::uint32_t build = 22631;
    SilenceScript silence = SilenceScript::packets;
    std::vector<TimedSpan> gaps;
    std::vector<double> discontinuities;
    std::vector<double> deviceChanges;
    std::optional<std::int32_t> activateFailure;
    std::vector<SessionStart> sessionStarts;
    std::vector<int> secondEndpoint;

    // Throws ScenarioError, naming the pair, for anything it cannot read: a typo in a test must
    // not pass for a scenario.
    static Scenario parse(const std::string& text);
};

class ScenarioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace brevlo::wasapi_model
