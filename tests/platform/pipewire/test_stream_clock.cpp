#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/pipewire/stream_clock.h"

namespace brevlo::pw {
namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::int64_t kMs = kRate / 1000;  // frames in a millisecond

// A cycle whose first `frames` are silence.
auto lead(std::uint32_t frames) {
    return [frames] { return frames; };
}

// One cycle as the server reports it: its start on the monotonic clock and its audio.
struct Cycle {
    std::uint64_t nsec;
    std::uint32_t frames;
    bool sound;  // all sound; otherwise all silence
};

// Builds a run of cycles on a driver whose own clock may run fast or slow against the monotonic
// one, with the odd disturbance put in by hand.
class Schedule {
public:
    Schedule& play(int cycles, std::uint32_t frames, bool sound, double periodScale = 1.0,
                   std::function<std::int64_t(int)> jitterNs = nullptr) {
        for (int i = 0; i < cycles; ++i) {
            const std::int64_t jitter = jitterNs ? jitterNs(i) : 0;
            cycles_.push_back({static_cast<std::uint64_t>(static_cast<std::int64_t>(now_) + jitter), frames, sound});
            now_ += static_cast<double>(frames) * 1e9 / kRate * periodScale;
        }
        return *this;
    }
    // A resampled stream: cycles of `graphFrames` at `graphRate` bring ours in uneven counts.
    Schedule& resampled(int cycles, std::uint32_t graphFrames, std::uint32_t graphRate, bool sound) {
        const double period = graphFrames * 1e9 / graphRate;
        for (int i = 0; i < cycles; ++i) {
            const auto before = static_cast<std::uint64_t>(i) * graphFrames * kRate / graphRate;
            const auto after = static_cast<std::uint64_t>(i + 1) * graphFrames * kRate / graphRate;
            cycles_.push_back({static_cast<std::uint64_t>(now_), static_cast<std::uint32_t>(after - before), sound});
            now_ += period;
        }
        return *this;
    }
    // The last cycle once more on the same clock: a node moved to a new driver runs on the old
    // one's position again.
    Schedule& repeatLast(bool sound) {
        Cycle again = cycles_.back();
        again.sound = sound;
        cycles_.push_back(again);
        return *this;
    }
    // The clock moves on with no cycle for us (a missed cycle, a suspended driver).
    Schedule& skip(double milliseconds) {
        now_ += milliseconds * 1e6;
        return *this;
    }
    // A new driver starts its schedule at once instead of at the old one's next cycle.
    Schedule& restartEarly(double milliseconds) {
        now_ -= milliseconds * 1e6;
        return *this;
    }
    const std::vector<Cycle>& cycles() const { return cycles_; }

private:
    std::vector<Cycle> cycles_;
    double now_ = 5e9;
};

struct Outcome {
    std::int64_t endError = 0;        // frames written minus the time since the first cycle, at the end
    std::int64_t worstError = 0;      // the largest such difference at any cycle's end
    std::int64_t soundCut = 0;        // frames of sound dropped
    std::int64_t silenceInSound = 0;  // frames of silence put before a cycle that starts with sound
    std::int64_t largestInSound = 0;  // the largest single correction in sound
    int corrections = 0;
};

Outcome run(const std::vector<Cycle>& cycles) {
    StreamClock clock(StreamClock::settingsFor(kRate));
    Outcome outcome;
    for (const Cycle& c : cycles) {
        const auto correction = clock.onCycle(c.nsec, c.frames, [&] { return c.sound ? 0U : c.frames; });
        if (correction.silenceBefore || correction.dropFront) ++outcome.corrections;
        if (c.sound) {
            outcome.soundCut += correction.dropFront;
            outcome.silenceInSound += correction.silenceBefore;
            outcome.largestInSound =
                std::max<std::int64_t>({outcome.largestInSound, correction.dropFront, correction.silenceBefore});
        }
        const auto elapsed = static_cast<double>(c.nsec - cycles.front().nsec) * kRate / 1e9 + c.frames;
        outcome.endError = clock.written() - static_cast<std::int64_t>(elapsed + 0.5);
        if (std::llabs(outcome.endError) > std::llabs(outcome.worstError)) outcome.worstError = outcome.endError;
    }
    return outcome;
}

// Timer wake-ups a little early or late, never more than the bound given.
std::function<std::int64_t(int)> jitter(std::int64_t boundNs) {
    return [boundNs](int i) { return static_cast<std::int64_t>((i * 7919) % 201 - 100) * boundNs / 100; };
}

TEST(StreamClock, KeepsFramesOnTheMonotonicClock) {
    const struct {
        std::string name;
        Schedule schedule;
        std::int64_t endWithin;       // |end error| at most
        std::int64_t worstWithin;     // |error| at any cycle's end at most
        std::int64_t changedInSound;  // frames of sound cut or of silence put into it, at most
        std::int64_t largestInSound;  // the largest single correction in sound, at most
    } cases[] = {
        {"steady", Schedule().play(400, 1024, true), 0, 0, 0, 0},
        {"timer jitter of 1.5 ms in sound is left alone", Schedule().play(2000, 1024, true, 1.0, jitter(1'500'000)),
         4 * kMs, 4 * kMs, 0, 0},
        {"quantum changes from 1024 to 2048 and to 256",
         Schedule().play(50, 1024, false).play(50, 2048, true).play(50, 256, false), 0, 0, 0, 0},
        // A player starts with nothing else playing: the old driver's cycle runs again and the
        // new driver starts 20 ms early; the overlap lands in silence and is paid from it.
        {"overlap at a driver change, in silence",
         Schedule().play(40, 2048, false).repeatLast(false).restartEarly(20).play(100, 1024, false), 4 * kMs,
         2048 + 20 * kMs, 0, 0},
        // The same under sound: carried as debt (no cut) until the silence that follows.
        {"overlap at a driver change, in sound, paid in the next silence",
         Schedule().play(40, 2048, true).repeatLast(true).play(200, 1024, true).play(20, 1024, false), 4 * kMs,
         2048, 0, 0},
        // Far more than the bound at once: sound is cut down to the bound, no further.
        {"an overlap above the bound is cut to the bound",
         Schedule().play(20, 1024, true).restartEarly(200).play(100, 1024, true), 50 * kMs, 200 * kMs,
         150 * kMs, 150 * kMs},
        // The graph ran a cycle without us: its time is lost. Inside sound it is carried (silence
        // there would be a hole in a tone that has none) and filled in the silence that follows;
        // a gap beyond the bound is filled down to the bound at once.
        {"a missed cycle in sound is filled in the next silence",
         Schedule().play(20, 1024, true).skip(1024 * 1000.0 / kRate).play(100, 1024, true).play(20, 1024, false),
         4 * kMs, 1024, 0, 0},
        {"a gap above the bound in sound is filled down to the bound",
         Schedule().play(20, 1024, true).skip(200).play(100, 1024, true), 50 * kMs, 200 * kMs + 1024, 150 * kMs + 1024,
         150 * kMs + 1024},
        {"a suspended driver: seconds without cycles, filled half a second a cycle",
         Schedule().play(20, 1024, false).skip(2000).play(100, 1024, false), 4 * kMs, 2000 * kMs, 0, 0},
        // A device 100 ppm slow or fast against the monotonic clock (0.36 s in an hour), an hour
        // of sound without a pause: held within the bound a frame or two at a time, then brought
        // back in the silence that follows.
        {"a slow device in continuous sound", Schedule().play(170000, 1024, true, 1.0001).play(20, 1024, false),
         4 * kMs, 51 * kMs, 320 * kMs, 2},
        {"a fast device in continuous sound", Schedule().play(170000, 1024, true, 0.9999).play(20, 1024, false),
         4 * kMs, 51 * kMs, 320 * kMs, 2},
        {"a resampled stream's uneven cycles", Schedule().resampled(2000, 1024, 44100, true), 1, 1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = run(c.schedule.cycles());
        EXPECT_LE(std::llabs(outcome.endError), c.endWithin) << "end error " << outcome.endError;
        EXPECT_LE(std::llabs(outcome.worstError), c.worstWithin) << "worst error " << outcome.worstError;
        EXPECT_LE(outcome.soundCut + outcome.silenceInSound, c.changedInSound);
        EXPECT_LE(outcome.largestInSound, c.largestInSound);
    }
}

// Without the corrections, the same schedules drift: the cases above measure something.
TEST(StreamClock, TheDisturbancesDriftWhenLeftUncorrected) {
    const Schedule overlap = Schedule().play(40, 2048, false).repeatLast(false).restartEarly(20).play(100, 1024, false);
    const Schedule gap = Schedule().play(20, 1024, false).skip(2000).play(100, 1024, false);
    for (const Schedule* s : {&overlap, &gap}) {
        std::int64_t frames = 0;
        for (const Cycle& c : s->cycles()) frames += c.frames;
        const auto& last = s->cycles().back();
        const auto elapsed = static_cast<std::int64_t>(static_cast<double>(last.nsec - s->cycles().front().nsec) * kRate / 1e9) + last.frames;
        EXPECT_GT(std::llabs(frames - elapsed), 20 * kMs);
    }
}

TEST(StreamClock, PaysAnOverlapFromTheSilenceThatBeginsACycle) {
    StreamClock clock(StreamClock::settingsFor(kRate));
    const std::uint64_t period = 1024ULL * 1'000'000'000 / kRate;
    clock.onCycle(1'000'000'000, 1024, lead(0));
    clock.onCycle(1'000'000'000 + period, 1024, lead(0));
    // The same cycle again: 1024 frames ahead. A lead of 20 frames is a zero crossing in sound,
    // and stays. The next cycle's first 300 frames are silence (a player starts within it): only
    // those go.
    clock.onCycle(1'000'000'000 + period, 1024, lead(0));
    EXPECT_EQ(clock.onCycle(1'000'000'000 + 2 * period, 1024, lead(20)), (StreamClock::Correction{}));
    EXPECT_EQ(clock.onCycle(1'000'000'000 + 3 * period, 1024, lead(300)), (StreamClock::Correction{0, 300}));
    // A fully silent cycle pays the rest.
    EXPECT_EQ(clock.onCycle(1'000'000'000 + 4 * period, 1024, lead(1024)), (StreamClock::Correction{0, 724}));
    EXPECT_EQ(clock.onCycle(1'000'000'000 + 5 * period, 1024, lead(1024)), (StreamClock::Correction{}));
}

TEST(StreamClock, AsksForTheSilentLeadOnlyWhenACycleNeedsACorrection) {
    StreamClock clock(StreamClock::settingsFor(kRate));
    const std::uint64_t period = 1024ULL * 1'000'000'000 / kRate;
    int asked = 0;
    const auto counted = [&] {
        ++asked;
        return 1024U;
    };
    clock.onCycle(1'000'000'000, 1024, counted);
    clock.onCycle(1'000'000'000 + period, 1024, counted);
    EXPECT_EQ(asked, 0) << "a steady stream reads no sample for it";
    clock.onCycle(1'000'000'000 + period, 1024, counted);  // the same cycle again: a correction
    EXPECT_EQ(asked, 1);
}

TEST(StreamClock, AClockThatGoesBackStartsANewOrigin) {
    StreamClock clock(StreamClock::settingsFor(kRate));
    clock.onCycle(9'000'000'000, 1024, lead(0));
    EXPECT_EQ(clock.onCycle(1'000'000'000, 1024, lead(0)), (StreamClock::Correction{}));
    EXPECT_EQ(clock.onCycle(1'000'000'000 + 1024ULL * 1'000'000'000 / kRate, 1024, lead(0)), (StreamClock::Correction{}));
    EXPECT_EQ(clock.written(), 3 * 1024);
}

TEST(StreamClock, SilentLeadCountsWholeFramesBelowHalfASixteenBitStep) {
    const float step = 1.0F / 32768.0F;
    const struct {
        const char* name;
        std::vector<float> samples;
        std::uint32_t channels;
        std::uint32_t lead;
    } cases[] = {
        {"all zero", {0, 0, 0, 0, 0, 0}, 2, 3},
        {"sound from the start", {0.5F, 0, 0, 0}, 2, 0},
        {"sound in the second channel of frame 2", {0, 0, 0, 0, 0, -0.25F, 0, 0}, 2, 2},
        {"below half a step is silence", {0.4F * step, -0.4F * step, 0.6F * step}, 1, 2},
        {"mono", {0, 0, 0, 0.1F}, 1, 3},
        {"empty", {}, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StreamClock::silentLead(c.samples.data(), c.samples.size() / c.channels, c.channels), c.lead);
    }
}

}  // namespace
}  // namespace brevlo::pw
