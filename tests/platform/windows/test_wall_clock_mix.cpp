#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/windows/wall_clock_mix.h"

namespace brevlo::windows {
namespace {

// At 1 kHz a frame is 10'000 ticks, so that positions read as frame numbers.
constexpr std::uint32_t kRate = 1000;
constexpr std::int64_t kTicksPerFrame = WallClockMix::kTicksPerSecond / kRate;
constexpr std::int64_t kStart = 5'000'000'000;  // an arbitrary counter reading

std::int64_t at(double frame) { return kStart + static_cast<std::int64_t>(frame * kTicksPerFrame); }

// Mono frames numbered from `first`: sample i is first + i, so that each frame says where it
// came from.
std::vector<float> numbered(int first, int count) {
    std::vector<float> frames;
    for (int i = 0; i < count; ++i) frames.push_back(static_cast<float>(first + i));
    return frames;
}

std::vector<float> takeAll(WallClockMix& mix, double nowFrame) {
    std::vector<float> out;
    float chunk[7];
    for (;;) {
        const std::int64_t n = mix.takeReady(at(nowFrame), chunk, 7);
        out.insert(out.end(), chunk, chunk + n);
        if (n < 7) return out;
    }
}

struct Fixture {
    explicit Fixture(std::int64_t holdBack = 10, std::int64_t capacity = 100, std::uint32_t channels = 1)
        : mix(channels, kRate, 4, capacity, holdBack) {
        mix.start(kStart);
    }
    WallClockMix mix;
};

TEST(WallClockMix, StreamLengthIsTheTimeSinceTheStartLessTheHoldBackWhateverArrives) {
    Fixture f;
    EXPECT_TRUE(takeAll(f.mix, 5).empty()) << "nothing before the hold-back has passed";
    EXPECT_EQ(takeAll(f.mix, 40).size(), 30U);
    EXPECT_EQ(takeAll(f.mix, 40.9).size(), 0U);
    EXPECT_EQ(takeAll(f.mix, 1000).size(), 960U) << "a wake long overdue still hands out every frame";
    EXPECT_EQ(f.mix.framesHandedOut(), 990);
}

// A client's packets, their positions as a jittery counter reads them, and what the stream must
// hold: each frame exactly where the counter says it was heard, zeros where nothing was.
struct PlacementCase {
    const char* name;
    std::vector<std::pair<double, int>> packets;  // position (in frames), frame count
    std::vector<float> expected;                  // the first 30 frames of the stream
};

std::vector<float> sequence(std::initializer_list<std::pair<int, int>> spans) {
    // (first value, count) spans; value 0 with a count is that many zeros.
    std::vector<float> out;
    for (const auto& [first, count] : spans)
        for (int i = 0; i < count; ++i) out.push_back(first == 0 ? 0.0f : static_cast<float>(first + i));
    return out;
}

void PrintTo(const PlacementCase& c, std::ostream* os) { *os << c.name; }

class WallClockMixPlacement : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(WallClockMixPlacement, PutsEveryFrameWhereItWasHeard) {
    const PlacementCase& c = GetParam();
    Fixture f;
    int value = 1;
    for (const auto& [position, count] : c.packets) {
        const std::vector<float> frames = numbered(value, count);
        f.mix.addPacket(0, frames.data(), count, at(position));
        value += count;
    }
    EXPECT_EQ(takeAll(f.mix, 40), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WallClockMixPlacement,
    ::testing::Values(PlacementCase{"contiguous", {{0, 10}, {10, 10}, {20, 10}}, sequence({{1, 30}})},
                      // Counter readings a frame early or late continue the client exactly: no frame twice, no
                      // one-frame hole.
                      PlacementCase{"jitter_within_snap", {{0, 10}, {9.2, 10}, {21, 10}}, sequence({{1, 30}})},
                      PlacementCase{"starts_late", {{5, 10}, {15, 10}}, sequence({{0, 5}, {1, 20}, {0, 5}})},
                      // Time with no packets (silence delivered as nothing, a gap, an exited target) is zeros,
                      // and the packet after it lands at its own time.
                      PlacementCase{"gap", {{0, 10}, {18, 10}}, sequence({{0, 0}, {1, 10}, {0, 8}, {11, 10}, {0, 2}})},
                      // Before the start: only what falls after frame 0 is kept.
                      PlacementCase{"before_start", {{-4, 10}, {6, 10}}, sequence({{5, 16}, {0, 14}})}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(WallClockMix, SumsTheClientsOnOneTimeLine) {
    Fixture f(10, 100, 2);
    const std::vector<float> a{1, 10, 2, 20, 3, 30, 4, 40};  // stereo
    const std::vector<float> b{100, 1000, 200, 2000};
    f.mix.addPacket(0, a.data(), 4, at(0));
    f.mix.addPacket(1, b.data(), 2, at(2));
    std::vector<float> out(12);
    ASSERT_EQ(f.mix.takeReady(at(16), out.data(), 6), 6);
    EXPECT_EQ(out, (std::vector<float>{1, 10, 2, 20, 103, 1030, 204, 2040, 0, 0, 0, 0}));
}

TEST(WallClockMix, DropsWhatComesTooLateOrTooFarAheadAndSaysHowMuch) {
    Fixture f(10, 50);
    takeAll(f.mix, 30);  // frames 0..19 handed out
    std::vector<float> frames = numbered(1, 10);
    const WallClockMix::Placed late = f.mix.addPacket(0, frames.data(), 10, at(15));
    EXPECT_EQ(late.late, 5);
    EXPECT_EQ(late.frames, 5);
    // The time line reaches 50 frames past what was handed out.
    const WallClockMix::Placed early = f.mix.addPacket(1, frames.data(), 10, at(65));
    EXPECT_EQ(early.early, 5);
    EXPECT_EQ(early.frames, 5);
    const std::vector<float> out = takeAll(f.mix, 40);
    EXPECT_EQ(out, sequence({{6, 5}, {0, 5}}));
}

// A client whose tree holds another's takes it over at one frame: the one before it, the new one
// after it, each frame once and none missing, whichever of them is ahead when the new one's first
// packet comes; the old one is retired once it holds every frame it keeps.
TEST(WallClockMix, ATakeOverHearsEachFrameOnceAndRetiresTheOldSource) {
    {
        Fixture f;  // the old one ahead: its frames 15..19 stand, the new one's begin after them
        const std::vector<float> old = numbered(1, 20);
        const std::vector<float> more = numbered(21, 10);
        const std::vector<float> taker = numbered(101, 10);
        f.mix.addPacket(0, old.data(), 20, at(0));
        f.mix.handOver(1, 0b1);
        EXPECT_FALSE(f.mix.retired(0));
        EXPECT_EQ(f.mix.addPacket(1, taker.data(), 10, at(15)).frames, 5);
        EXPECT_TRUE(f.mix.retired(0));
        EXPECT_EQ(f.mix.addPacket(0, more.data(), 10, at(20)).frames, 0) << "heard through the new one";
        EXPECT_EQ(takeAll(f.mix, 40), sequence({{1, 20}, {106, 5}, {0, 5}}));
    }
    {
        Fixture f;  // the old one behind: it fills up to where the new one begins, then retires
        const std::vector<float> old = numbered(1, 10);
        const std::vector<float> more = numbered(11, 10);
        const std::vector<float> taker = numbered(101, 10);
        f.mix.addPacket(0, old.data(), 10, at(0));
        f.mix.handOver(1, 0b1);
        f.mix.addPacket(1, taker.data(), 10, at(15));
        EXPECT_FALSE(f.mix.retired(0));
        const WallClockMix::Placed placed = f.mix.addPacket(0, more.data(), 10, at(10));
        EXPECT_EQ(placed.frames, 5);
        EXPECT_EQ(placed.late + placed.early, 0);
        EXPECT_TRUE(f.mix.retired(0));
        EXPECT_EQ(takeAll(f.mix, 40), sequence({{1, 15}, {101, 10}, {0, 5}}));
    }
    {
        Fixture f;  // an old one that never delivered has nothing to wait for; a forgotten source
                    // keeps nothing of a handover
        const std::vector<float> taker = numbered(101, 10);
        f.mix.handOver(1, 0b1);
        f.mix.addPacket(1, taker.data(), 10, at(0));
        EXPECT_TRUE(f.mix.retired(0));
        f.mix.forget(0);
        EXPECT_FALSE(f.mix.retired(0));
        EXPECT_EQ(f.mix.addPacket(0, taker.data(), 10, at(10)).frames, 10);
    }
    {
        Fixture f;  // a source forgotten before the handover begins is not taken over then
        const std::vector<float> frames = numbered(1, 10);
        f.mix.handOver(1, 0b1);
        f.mix.forget(0);
        f.mix.addPacket(1, frames.data(), 10, at(0));
        EXPECT_EQ(f.mix.addPacket(0, frames.data(), 10, at(0)).frames, 10);
        EXPECT_FALSE(f.mix.retired(0));
    }
}

TEST(WallClockMix, SilentPacketsAddNothingButMoveTheClientOn) {
    Fixture f;
    const std::vector<float> frames = numbered(1, 10);
    f.mix.addPacket(0, nullptr, 10, at(0));
    // Continues the silent packet within the snap, so lands at 10, not 11.
    f.mix.addPacket(0, frames.data(), 10, at(11));
    EXPECT_EQ(takeAll(f.mix, 30), sequence({{0, 10}, {1, 10}}));
}

TEST(WallClockMix, APacketWithoutAValidPositionContinuesItsClient) {
    Fixture f;
    takeAll(f.mix, 13);  // frames 0..2 handed out
    const std::vector<float> first = numbered(1, 5);
    const std::vector<float> second = numbered(6, 5);
    f.mix.addPacket(0, first.data(), 5, WallClockMix::kNoPosition);   // a client's first: at frame 3
    f.mix.addPacket(0, second.data(), 5, WallClockMix::kNoPosition);  // then right after it
    EXPECT_EQ(takeAll(f.mix, 25), sequence({{1, 10}, {0, 2}}));
}

TEST(WallClockMix, APositionNowhereNearNowIsNoPosition) {
    const std::int64_t now = at(0);
    const std::int64_t second = WallClockMix::kTicksPerSecond;
    EXPECT_EQ(WallClockMix::plausiblePosition(now - second / 10, now), now - second / 10);
    EXPECT_EQ(WallClockMix::plausiblePosition(now + second / 10, now), now + second / 10);
    EXPECT_EQ(WallClockMix::plausiblePosition(0, now), WallClockMix::kNoPosition) << "an unset position";
    EXPECT_EQ(WallClockMix::plausiblePosition(now + 2 * second, now), WallClockMix::kNoPosition);
    EXPECT_EQ(WallClockMix::plausiblePosition(WallClockMix::kNoPosition, now), WallClockMix::kNoPosition);
}

TEST(WallClockMix, CountsFramesWithoutOverflowOverMonths) {
    WallClockMix mix(2, 48000, 1, 1000, 0);
    mix.start(0);
    const std::int64_t ninetyDays = 90LL * 86400 * WallClockMix::kTicksPerSecond;
    EXPECT_EQ(mix.frameAt(ninetyDays), 90LL * 86400 * 48000);
    EXPECT_EQ(mix.frameAt(ninetyDays + 104), 90LL * 86400 * 48000) << "104 ticks is not yet half a frame";
    EXPECT_EQ(mix.frameAt(-1), -1) << "floor, also before the start";
}

// The time each IO call carries for its first frame is read back from the time line: it must
// land on that very frame, at rates whose frames are no whole number of ticks, months in too.
TEST(WallClockMix, TheTimeOfAFrameIsWhereThatFrameWasHeard) {
    for (const std::uint32_t rate : {48000U, 44100U, 16000U}) {
        WallClockMix mix(1, rate, 1, 1000, 0);
        mix.start(kStart);
        for (const std::int64_t frame : {0LL, 1LL, 441LL, 47999LL, 90LL * 86400 * 48000 + 7}) {
            EXPECT_EQ(mix.frameAt(mix.ticksAt(frame)), frame) << rate << " Hz, frame " << frame;
            EXPECT_LE(mix.ticksAt(frame), mix.ticksAt(frame + 1));
        }
    }
}

}  // namespace
}  // namespace brevlo::windows
