// The monitor's timed rules, look by look: what a capture that never starts, stalls, turns to
// zeros or loses its output device gets, and what a capture that merely plays silence does not.
#include "platform/coreaudio/capture_monitor_policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace brevlo::coreaudio {
namespace {

using Policy = CaptureMonitorPolicy;
using Action = Policy::Action;

// One call of decide. The expected action holds only for this place in its case: the same look can
// give a rebuild first and nothing later, because earlier steps have changed the State.
struct Step {
    Policy::Look look;
    Action expected;
};

// Builds a look at a capture whose cycles have begun. sinceStart stays at 10 so that time since
// the start is never what holds a rule back. The defaults describe sound heard once but not since
// the last baseline, which is the state a rebuild leaves until sound returns.
Policy::Look cycles(double sinceCycle, double sinceSound, bool playing, bool soundSinceBaseline = false,
                    bool everSound = true) {
    Policy::Look look;
    look.everSound = everSound;
    look.sinceStart = 10;
    look.anyCycle = true;
    look.sinceCycle = sinceCycle;
    look.sinceSound = sinceSound;
    look.playing = playing;
    look.soundSinceBaseline = soundSinceBaseline;
    return look;
}

// Sets only the time since the start. The rest stays at Look's own defaults, which these tests
// rely on to mean that no cycle has come yet.
Policy::Look noCycles(double sinceStart) {
    Policy::Look look;
    look.sinceStart = sinceStart;
    return look;
}

// Sound flows and both times are zero, so neither silence nor a stall can explain the rebuild
// expected here; only the flag can.
Policy::Look outputChanged() {
    Policy::Look look = cycles(0, 0, true, true);
    look.outputChanged = true;
    return look;
}

// Looks on both sides of a limit bracket it without naming it: with sound heard before, 0.4 s of
// silence does nothing and 0.6 s rebuilds, while zeros from the start pass at 0.6 s and warn at
// 2.1 s.
TEST(CoreAudioCaptureMonitorPolicy, ActsOnceForEachRuleInItsOrder) {
    const struct {
        const char* label;
        std::vector<Step> steps;
    } cases[] = {
        {"sound flows: nothing to do", {{cycles(0.01, 0.01, true, true), Action::none}}},
        {"IO that never starts is said once, after its time",
         {{noCycles(1.0), Action::none}, {noCycles(2.6), Action::warnNoIO}, {noCycles(5.0), Action::none}}},
        {"silence nobody plays is no fault",
         {{cycles(0.01, 5.0, false), Action::none}, {cycles(0.01, 9.0, false), Action::none}}},
        {"zeros from the start while processes play: the permission, once, and no rebuild",
         {{cycles(0.01, 0.6, true, false, false), Action::none},
          {cycles(0.01, 2.1, true, false, false), Action::warnPermission},
          {cycles(0.01, 4.0, true, false, false), Action::none}}},
        {"zeros after sound while processes play: one rebuild, and no word of the permission",
         {{cycles(0.01, 0.4, true), Action::none},
          {cycles(0.01, 0.6, true), Action::rebuildForSilence},
          // Times count from the rebuild now.
          {cycles(0.01, 0.1, true), Action::none},
          {cycles(0.01, 2.1, true), Action::none},
          {cycles(0.01, 4.0, true), Action::none}}},
        {"no sound and then no cycle at all: a stall is rebuilt",
         {{cycles(0.6, 0.6, true, false, false), Action::rebuildForStall}}},
        {"a stall while processes play: one rebuild per spell",
         {{cycles(0.6, 0.6, true), Action::rebuildForStall},
          {cycles(0.7, 0.7, true), Action::none},
          {cycles(3.0, 3.0, true), Action::none}}},
        {"sound after a rebuild ends the spell; the next one is rebuilt again",
         {{cycles(0.6, 0.6, true), Action::rebuildForStall},
          {cycles(0.01, 0.01, true, true), Action::none},
          {cycles(0.6, 0.6, true), Action::rebuildForStall}}},
        {"the grace after a rebuild does not end the spell",
         {{cycles(0.01, 0.6, true), Action::rebuildForSilence},
          {cycles(0.01, 0.1, true, false), Action::none},
          {cycles(0.01, 0.6, true), Action::none}}},
        {"a new output device is rebuilt at once, every time",
         {{outputChanged(), Action::rebuildForOutput}, {outputChanged(), Action::rebuildForOutput}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // One State lasts through all steps of a case, since it carries what was already said or
        // rebuilt. Made anew for each step, the 0.7 s stall look would rebuild again; shared
        // between cases, one case's warning could silence the next.
        Policy::State state;
        for (std::size_t i = 0; i < c.steps.size(); ++i)
            EXPECT_EQ(Policy::decide(c.steps[i].look, state), c.steps[i].expected) << "look " << i;
    }
}

// Sound 0.01 s ago, no cycle yet or a changed output needs no check. After 0.6 s without sound the
// answer matters, whether cycles still come (0.01) or have stopped too (0.6).
TEST(CoreAudioCaptureMonitorPolicy, AsksWhetherProcessesPlayOnlyWhenItMatters) {
    EXPECT_FALSE(Policy::needsPlayCheck(cycles(0.01, 0.01, false)));
    EXPECT_FALSE(Policy::needsPlayCheck(noCycles(5)));
    EXPECT_FALSE(Policy::needsPlayCheck(outputChanged()));
    EXPECT_TRUE(Policy::needsPlayCheck(cycles(0.01, 0.6, false)));
    EXPECT_TRUE(Policy::needsPlayCheck(cycles(0.6, 0.6, false)));
}

}  // namespace
}  // namespace brevlo::coreaudio
