// What the layer's monitor does about the capture's IO, decided apart from the calls that do it,
// so that its timed rules can be tested without Core Audio. The monitor looks every 50 ms while a
// capture runs, on a thread of its own (core_audio_hardware.cpp acts on the decision).
//
// The rules, in order of precedence:
// | trigger                                                  | action                          |
// |----------------------------------------------------------|---------------------------------|
// | the default output device changed ('dOut')               | say so once, rebuild            |
// | no IO cycle at all kNoIOWarningSeconds after the start    | say so once (a rebuild would    |
// |                                                          | meet the same device)           |
// | no cycle for kQuietSeconds since the start or the last    | rebuild once per quiet spell,   |
// | rebuild, or only zeros that long after sound was heard,   | saying why                      |
// | while tapped processes play                               |                                 |
// | only zeros from the start, for kPermissionSeconds, while  | warn once of the permission     |
// | tapped processes play                                     |                                 |
// A quiet spell ends with sound after the start or the last rebuild. Zeros from the very start are
// what a missing permission gives (a new tap would give the same), zeros after sound what a
// switched output gives; an app that plays silence looks like either, hence warnings, not errors.
// Whether tapped processes play is asked only when it matters (needsPlayCheck), at most every
// kPlayCheckSeconds.
// Reports: pasrom/meeting-transcriber PR #698 ("start != running"), issue #693 (zeros after an
// A2DP->HFP switch), PR #682 (zeros while 'piro' says a process plays: the permission); Chromium
// rebuilds its tap when the default output device changes (catap_audio_input_stream.mm).
#pragma once

namespace brevlo::coreaudio {

struct CaptureMonitorPolicy {
    static constexpr double kNoIOWarningSeconds = 2.5;
    static constexpr double kQuietSeconds = 0.5;
    static constexpr double kPermissionSeconds = 2.0;
    static constexpr double kPlayCheckSeconds = 0.25;

    // What the monitor saw; times in seconds.
    struct Look {
        bool outputChanged = false;
        double sinceStart = 0;
        bool anyCycle = false;
        double sinceCycle = 0;      // since the last cycle, or the start or last rebuild if later
        double sinceSound = 0;      // since the last cycle with sound, likewise
        bool soundSinceBaseline = false;
        bool everSound = false;     // any cycle with sound since the capture started
        bool playing = false;       // tapped processes play (as last asked)
    };

    // What it remembers between looks.
    struct State {
        bool noIOWarned = false;
        bool permissionWarned = false;
        bool spellRebuilt = false;
    };

    enum class Action { none, warnNoIO, rebuildForOutput, rebuildForStall, rebuildForSilence, warnPermission };

    // Whether `look.playing` matters for this look (asked before decide()).
    static bool needsPlayCheck(const Look& look) {
        return !look.outputChanged && look.anyCycle && (look.sinceCycle >= kQuietSeconds || look.sinceSound >= kQuietSeconds);
    }

    static Action decide(const Look& look, State& state) {
        if (look.outputChanged) {
            state.spellRebuilt = false;
            return Action::rebuildForOutput;
        }
        if (!look.anyCycle) {
            if (state.noIOWarned || look.sinceStart <= kNoIOWarningSeconds) return Action::none;
            state.noIOWarned = true;
            return Action::warnNoIO;
        }
        const bool stalled = look.sinceCycle >= kQuietSeconds;
        if (!stalled && look.sinceSound < kQuietSeconds) {
            if (look.soundSinceBaseline) state.spellRebuilt = false;
            return Action::none;
        }
        if (!look.playing) return Action::none;
        if (!look.everSound && !stalled) {
            if (state.permissionWarned || look.sinceSound <= kPermissionSeconds) return Action::none;
            state.permissionWarned = true;
            return Action::warnPermission;
        }
        if (state.spellRebuilt) return Action::none;
        state.spellRebuilt = true;
        return stalled ? Action::rebuildForStall : Action::rebuildForSilence;
    }
};

}  // namespace brevlo::coreaudio
