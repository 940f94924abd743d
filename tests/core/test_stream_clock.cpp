#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/stream_clock.h"

namespace brevlo {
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
    // Cycles as a real session reported them: their starts in nanoseconds from the first of them,
    // which lands where the schedule stands; the schedule goes on after the last one's frames.
    Schedule& recorded(std::initializer_list<Cycle> cycles) {
        const double at = now_;
        for (Cycle c : cycles) {
            c.nsec += static_cast<std::uint64_t>(at);
            cycles_.push_back(c);
            now_ = static_cast<double>(c.nsec) + c.frames * 1e9 / kRate;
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
    std::int64_t silenceInSound = 0;  // frames of silence put between sound and sound
    std::int64_t largestInSound = 0;  // the largest single correction in sound
    int corrections = 0;
};

Outcome run(const std::vector<Cycle>& cycles) {
    StreamClock clock(StreamClock::settingsFor(kRate));
    Outcome outcome;
    bool afterSound = false;  // the audio handed on last ended in sound
    for (const Cycle& c : cycles) {
        const auto correction = clock.onCycle(c.nsec, c.frames, [&] { return c.sound ? 0U : c.frames; }, !c.sound);
        if (correction.silenceBefore || correction.dropFront) ++outcome.corrections;
        if (c.sound) {
            // Silence between silence and sound lengthens a pause; between sound and sound it is a hole.
            const std::int64_t hole = afterSound ? correction.silenceBefore : 0;
            outcome.soundCut += correction.dropFront;
            outcome.silenceInSound += hole;
            outcome.largestInSound = std::max<std::int64_t>({outcome.largestInSound, correction.dropFront, hole});
        }
        if (c.frames > correction.dropFront) afterSound = c.sound;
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
        // A lone player starts (recorded, pw-play into an idle null sink): the node's first cycle
        // on the sink's driver still reads the idle driver's position, so it repeats the last
        // cycle's start with that driver's 1024 frames, silent; the sink's next cycle, already
        // sound, comes 67 ms after the repeated start. The 46 ms that no audio covered lie
        // between the silence and the sound: filled there at once, not carried through the
        // player (before, the stream ran 46 ms behind for the whole player).
        {"a lone player starts on a new driver: the gap before its sound is filled in the silence",
         Schedule()
             .recorded({{0, 1024, false},
                        {21333333, 1024, false},
                        {42666666, 1024, false},
                        {63999999, 1024, false},
                        {85333332, 1024, false},
                        {106666665, 1024, false},
                        {106666665, 1024, false},
                        {174079516, 2048, true},
                        {216746182, 2048, true}})
             .play(56, 2048, true)
             .repeatLast(false)
             .play(20, 1024, false),
         2 * kMs, 2 * kMs, 0, 0},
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
    clock.onCycle(1'000'000'000, 1024, lead(0), false);
    clock.onCycle(1'000'000'000 + period, 1024, lead(0), false);
    // The same cycle again: 1024 frames ahead. A lead of 20 frames is a zero crossing in sound,
    // and stays. The next cycle's first 300 frames are silence (a player starts within it): only
    // those go.
    clock.onCycle(1'000'000'000 + period, 1024, lead(0), false);
    EXPECT_EQ(clock.onCycle(1'000'000'000 + 2 * period, 1024, lead(20), false), (StreamClock::Correction{}));
    EXPECT_EQ(clock.onCycle(1'000'000'000 + 3 * period, 1024, lead(300), false), (StreamClock::Correction{0, 300}));
    // A fully silent cycle pays the rest.
    EXPECT_EQ(clock.onCycle(1'000'000'000 + 4 * period, 1024, lead(1024), true), (StreamClock::Correction{0, 724}));
    EXPECT_EQ(clock.onCycle(1'000'000'000 + 5 * period, 1024, lead(1024), true), (StreamClock::Correction{}));
}

TEST(StreamClock, AsksForTheSilentLeadOnlyWhenACycleNeedsACorrection) {
    StreamClock clock(StreamClock::settingsFor(kRate));
    const std::uint64_t period = 1024ULL * 1'000'000'000 / kRate;
    int asked = 0;
    const auto counted = [&] {
        ++asked;
        return 1024U;
    };
    clock.onCycle(1'000'000'000, 1024, counted, true);
    clock.onCycle(1'000'000'000 + period, 1024, counted, true);
    EXPECT_EQ(asked, 0) << "a steady stream reads no sample for it";
    clock.onCycle(1'000'000'000 + period, 1024, counted, true);  // the same cycle again: a correction
    EXPECT_EQ(asked, 1);
}

// Time that no audio covered, found at a cycle that begins with sound: filled at once when the
// audio before it ended in silence (a player starting, also within a cycle), carried when it
// ended in sound (a hole there would be heard).
TEST(StreamClock, FillsAGapAtOnceOnlyWhereTheAudioBeforeItEndedInSilence) {
    const std::uint64_t period = 1024ULL * 1'000'000'000 / kRate;
    const std::uint64_t late = 30 * 1'000'000;  // 30 ms: above the dead band, below the bound
    const struct {
        const char* name;
        bool endsSilent;  // the cycle before the late one
        std::uint32_t filled;
    } cases[] = {
        {"sound that ends in silence", true, static_cast<std::uint32_t>(30 * kMs)},
        {"sound to the end", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamClock clock(StreamClock::settingsFor(kRate));
        clock.onCycle(1'000'000'000, 1024, lead(0), false);
        clock.onCycle(1'000'000'000 + period, 1024, lead(0), c.endsSilent);
        EXPECT_EQ(clock.onCycle(1'000'000'000 + 2 * period + late, 1024, lead(0), false),
                  (StreamClock::Correction{c.filled, 0}));
    }
    // A cycle dropped whole hands nothing on: the audio before it still decides. Here a silent
    // repeat of a cycle that ended in sound, then a late cycle of sound: the gap is carried.
    StreamClock clock(StreamClock::settingsFor(kRate));
    clock.onCycle(1'000'000'000, 1024, lead(0), false);
    EXPECT_EQ(clock.onCycle(1'000'000'000, 1024, lead(1024), true), (StreamClock::Correction{0, 1024}));
    EXPECT_EQ(clock.onCycle(1'000'000'000 + period + late, 1024, lead(0), false), (StreamClock::Correction{}));
}

TEST(StreamClock, AClockThatGoesBackStartsANewOrigin) {
    StreamClock clock(StreamClock::settingsFor(kRate));
    clock.onCycle(9'000'000'000, 1024, lead(0), false);
    EXPECT_EQ(clock.onCycle(1'000'000'000, 1024, lead(0), false), (StreamClock::Correction{}));
    EXPECT_EQ(clock.onCycle(1'000'000'000 + 1024ULL * 1'000'000'000 / kRate, 1024, lead(0), false), (StreamClock::Correction{}));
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

TEST(StreamClock, SilentTailLooksAtTheLastMillisecondOnly) {
    const float step = 1.0F / 32768.0F;
    std::vector<float> stereo(2 * 1024, 0.0F);
    const auto tail = [&](std::size_t frames, std::uint32_t channels) {
        return StreamClock::silentTail(stereo.data(), frames, channels, kRate);
    };
    EXPECT_TRUE(tail(1024, 2)) << "all zero";
    stereo[2 * (1024 - 49)] = 0.5F;  // a frame just before the last millisecond (48 frames)
    EXPECT_TRUE(tail(1024, 2));
    stereo[2 * (1024 - 48) + 1] = 0.6F * step;  // the second channel of its first frame
    EXPECT_FALSE(tail(1024, 2));
    stereo[2 * (1024 - 48) + 1] = 0.4F * step;  // below half a 16-bit step is silence
    EXPECT_TRUE(tail(1024, 2));
    EXPECT_FALSE(tail(1024 - 48, 2)) << "ends on the sound";
    EXPECT_FALSE(tail(1951, 1)) << "mono: its last 48 samples end on the sound";
    EXPECT_TRUE(tail(2048, 1)) << "mono: its last 48 samples lie beyond it";
    EXPECT_TRUE(tail(20, 2)) << "a cycle shorter than a millisecond, all of it";
    EXPECT_FALSE(tail(0, 2)) << "no frames end in no silence";
}

}  // namespace
}  // namespace brevlo
