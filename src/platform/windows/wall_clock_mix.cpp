/*
 * Converts tick positions to frame numbers and sums interleaved packets into a ring, keeping what
 * each source may contribute. addPacket writes inside [handedOut_, handedOut_ + capacity_);
 * takeReady copies frames out, zeroes their slots and advances handedOut_, so a slot is silent
 * again before a later frame is summed into it. handOver just records a mask, which the new
 * source's next addPacket turns into a cut between the old sources and itself. start comes first,
 * since it sets the tick of frame 0 that the conversions count from.
 */
#include "platform/windows/wall_clock_mix.h"

#include <algorithm>
#include <limits>

namespace brevlo::windows {

namespace {

// The two extremes need no special case in addPacket: max with kNone leaves a packet's start as it
// is, and min with kEver leaves its end.
constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kEver = std::numeric_limits<std::int64_t>::max();

}  // namespace

// The snap window is cut to whole frames: 48000 * 0.002 gives 96. The ring starts zeroed because
// addPacket adds to what a slot holds.
WallClockMix::WallClockMix(std::uint32_t channels, std::uint32_t rate, std::uint32_t sources,
                           std::int64_t capacityFrames, std::int64_t holdBackFrames)
    : channels_(channels),
      rate_(rate),
      sources_(sources),
      capacity_(capacityFrames),
      holdBack_(holdBackFrames),
      snapFrames_(static_cast<std::int64_t>(rate * kSnapSeconds)),
      line_(new float[static_cast<std::size_t>(capacityFrames) * channels]()),
      nextFrame_(new std::int64_t[sources]),
      keepFrom_(new std::int64_t[sources]),
      keepUntil_(new std::int64_t[sources]),
      takesOver_(new std::uint64_t[sources]) {
    for (std::uint32_t source = 0; source < sources_; ++source) forget(source);
}

void WallClockMix::start(std::int64_t startTicks) noexcept {
    startTicks_ = startTicks;
    handedOut_ = 0;
    std::fill_n(line_.get(), static_cast<std::size_t>(capacity_) * channels_, 0.0f);
    for (std::uint32_t source = 0; source < sources_; ++source) forget(source);
}

void WallClockMix::forget(std::uint32_t source) noexcept {
    if (source >= sources_) return;
    nextFrame_[source] = kNone;
    keepFrom_[source] = kNone;
    keepUntil_[source] = kEver;
    takesOver_[source] = 0;
    // A handover still waiting for its first packet must not take the source's next client over.
    if (source < kMaxHandedOver)
        for (std::uint32_t other = 0; other < sources_; ++other) takesOver_[other] &= ~(std::uint64_t{1} << source);
}

void WallClockMix::handOver(std::uint32_t to, std::uint64_t from) noexcept {
    if (to >= sources_) return;
    if (to < kMaxHandedOver) from &= ~(std::uint64_t{1} << to);
    takesOver_[to] = from;
}

bool WallClockMix::retired(std::uint32_t source) const noexcept {
    if (source >= sources_ || keepUntil_[source] == kEver) return false;
    // With a cut at 500, a source is done when its own frames reach 500, or when 500 frames were
    // handed out and anything earlier would be dropped as late.
    return nextFrame_[source] == kNone || nextFrame_[source] >= keepUntil_[source] || handedOut_ >= keepUntil_[source];
}

std::int64_t WallClockMix::plausiblePosition(std::int64_t positionTicks, std::int64_t nowTicks) noexcept {
    constexpr auto limit = static_cast<std::int64_t>(kPlausibleSeconds * kTicksPerSecond);
    // The window is one second, 10,000,000 ticks, either way; a position exactly that far off
    // still passes.
    if (positionTicks == kNoPosition || positionTicks < nowTicks - limit || positionTicks > nowTicks + limit)
        return kNoPosition;
    return positionTicks;
}

std::int64_t WallClockMix::ticksAt(std::int64_t frame) const noexcept {
    // The first tick that frameAt reads as this frame (rounded up, since frameAt floors), whole
    // seconds and the rest apart as there. Frames of the stream are never negative.
    const std::int64_t rate = rate_;
    // At 48000, frame 1 gives (10,000,000 + 47,999) / 48,000 = 209 ticks; frameAt(209) is 1 and
    // frameAt(208) is 0.
    return startTicks_ + frame / rate * kTicksPerSecond + (frame % rate * kTicksPerSecond + rate - 1) / rate;
}

std::int64_t WallClockMix::frameAt(std::int64_t ticks) const noexcept {
    const std::int64_t elapsed = ticks - startTicks_;
    // Whole seconds and the rest apart, so that a long run cannot overflow the product.
    const std::int64_t seconds = elapsed / kTicksPerSecond;
    const std::int64_t rest = elapsed % kTicksPerSecond;
    const std::int64_t restFrames = rest * rate_;
    // Floor for positions before the start too.
    std::int64_t restPart = restFrames / kTicksPerSecond;
    // Division truncates toward zero, so one tick before the start would read as frame 0; this
    // makes it -1.
    if (restFrames % kTicksPerSecond != 0 && restFrames < 0) --restPart;
    return seconds * rate_ + restPart;
}

WallClockMix::Placed WallClockMix::addPacket(std::uint32_t source, const float* frames, std::int64_t count,
                                             std::int64_t positionTicks) noexcept {
    Placed placed;
    if (source >= sources_ || count <= 0) return placed;
    const std::int64_t expected = nextFrame_[source];
    std::int64_t first =
        positionTicks == kNoPosition ? (expected != kNone ? expected : handedOut_) : frameAt(positionTicks);
    // The bounds are exclusive. With 1000 expected and a window of 96, a packet at 1050 moves to
    // 1000 and one at 1096 stays.
    if (expected != kNone && first != expected && first > expected - snapFrames_ && first < expected + snapFrames_)
        first = expected;
    // Advances even when the frames are silent or dropped below, so the next packet still
    // continues from here.
    nextFrame_[source] = first + count;
    // A first packet at 900 against an old source that ended at 1000 puts the cut at 1000; had the
    // old one ended at 800, the cut would be 900 and it would go on until then.
    if (takesOver_[source] != 0) {
        std::int64_t cut = first;
        for (std::uint32_t other = 0; other < std::min(sources_, kMaxHandedOver); ++other)
            if ((takesOver_[source] & (std::uint64_t{1} << other)) != 0 && nextFrame_[other] != kNone)
                cut = std::max(cut, nextFrame_[other]);
        // A source already cut by another handover keeps the later cut, so its range does not
        // shrink.
        for (std::uint32_t other = 0; other < std::min(sources_, kMaxHandedOver); ++other)
            if ((takesOver_[source] & (std::uint64_t{1} << other)) != 0)
                keepUntil_[other] = keepUntil_[other] == kEver ? cut : std::max(keepUntil_[other], cut);
        keepFrom_[source] = cut;
        takesOver_[source] = 0;
    }

    // The frames this source keeps, the rest not lost but heard through another source.
    const std::int64_t kept = std::max(first, keepFrom_[source]);
    const std::int64_t keptEnd = std::min(first + count, keepUntil_[source]);
    if (keptEnd <= kept) return placed;
    const std::int64_t begin = std::max(kept, handedOut_);
    const std::int64_t end = std::min(keptEnd, handedOut_ + capacity_);
    // Frames from before the stream's start are no loss: only those after it that came too late.
    placed.late = std::max<std::int64_t>(0, std::min(keptEnd, handedOut_) - std::max<std::int64_t>(kept, 0));
    // With nothing handed out and a capacity of 4800, frames 4700 to 5179 give 100 placed and 380
    // early. The min keeps a packet wholly beyond the ring from counting more than its own frames.
    placed.early = std::min(keptEnd - kept, std::max<std::int64_t>(0, keptEnd - (handedOut_ + capacity_)));
    if (end <= begin) return placed;
    placed.frames = end - begin;
    if (frames == nullptr) return placed;
    for (std::int64_t frame = begin; frame < end; ++frame) {
        float* slot = line_.get() + static_cast<std::size_t>(frame % capacity_) * channels_;
        // Indexed from first, not begin, so a dropped head of the packet is skipped in the input
        // too.
        const float* sample = frames + static_cast<std::size_t>(frame - first) * channels_;
        for (std::uint32_t channel = 0; channel < channels_; ++channel) slot[channel] += sample[channel];
    }
    return placed;
}

std::int64_t WallClockMix::takeReady(std::int64_t nowTicks, float* out, std::int64_t maxFrames) noexcept {
    const std::int64_t ready = frameAt(nowTicks) - holdBack_;
    // Clamping at 0 covers the time before the hold-back has passed. One second in, at 48000 with
    // a hold-back of 4800 and 43000 handed out, 200 frames are ready.
    const std::int64_t count = std::clamp<std::int64_t>(ready - handedOut_, 0, maxFrames);
    for (std::int64_t i = 0; i < count; ++i) {
        float* slot = line_.get() + static_cast<std::size_t>((handedOut_ + i) % capacity_) * channels_;
        std::copy_n(slot, channels_, out + static_cast<std::size_t>(i) * channels_);
        // The slot next serves the frame capacity_ later, which must start from silence.
        std::fill_n(slot, channels_, 0.0f);
    }
    handedOut_ += count;
    return count;
}

}  // namespace brevlo::windows
