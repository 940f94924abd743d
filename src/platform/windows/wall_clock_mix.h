// The stream's time line, kept equal to wall time. Every packet of a process-loopback client
// carries the performance-counter time of its first frame (IAudioCaptureClient::GetBuffer's
// QPC position, in 100 ns units), so each packet is placed where it belongs on one time line that
// starts when the device starts; the packets of several clients are summed there. Whatever no
// packet covers (silence that came as no packets, a gap, a target that exited, a device change,
// frames lost before a discontinuity) reads as zeros. Frames are handed out a fixed hold-back
// behind now, which leaves every client that much time to deliver: the stream's length is always
// the time since the start, less the hold-back.
//
// Packets whose position lies within kSnapSeconds of where the same client's previous packet
// ended continue it exactly: counter readings jitter by a few frames, and a client's own frames
// must neither overlap nor leave a hair-thin gap.
//
// A source can take over others (handOver): a client whose tree holds theirs, which replaces them.
// Where its first packet lands, or where the latest of theirs ended if that is later, is the
// cut: they keep their frames before it and lose the rest, the new source its frames before it,
// so that what their trees play is on the line once, without a hole. Those that have not yet
// delivered up to the cut go on until they have, and are retired then (retired()).
//
// Capture thread only, apart from construction; nothing here allocates or locks after that.
#pragma once

#include <cstdint>
#include <memory>

namespace brevlo::windows {

class WallClockMix {
public:
    static constexpr std::int64_t kTicksPerSecond = 10'000'000;
    static constexpr double kSnapSeconds = 0.002;
    // A packet whose position is not valid (AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR): it continues
    // its client, or starts at the first frame not handed out yet.
    static constexpr std::int64_t kNoPosition = INT64_MIN;
    // A position further than this from the time the packet is read is no reading of the
    // counter at all (an unset or broken timestamp), and is treated as kNoPosition: packets come
    // within a buffer's length of their time.
    static constexpr double kPlausibleSeconds = 1.0;
    // `positionTicks`, or kNoPosition when it cannot be the time of a packet read at `nowTicks`.
    static std::int64_t plausiblePosition(std::int64_t positionTicks, std::int64_t nowTicks) noexcept;

    // `capacityFrames`: how far ahead of the frames handed out a packet may be placed (the
    // hold-back plus the longest a wake may be late).
    WallClockMix(std::uint32_t channels, std::uint32_t rate, std::uint32_t sources, std::int64_t capacityFrames,
                 std::int64_t holdBackFrames);

    // Frame 0 of the stream is at `startTicks`; forgets every source's position.
    void start(std::int64_t startTicks) noexcept;
    // Forgets where `source` ended: its next packet is placed by its own position alone, as a new
    // client's first one is. A handover it was part of is forgotten too.
    void forget(std::uint32_t source) noexcept;
    // The most sources a handover names: one bit each of a mask.
    static constexpr std::uint32_t kMaxHandedOver = 64;
    // `to`, a source new to the line, takes over the sources in the bits of `from` from its first
    // packet on.
    void handOver(std::uint32_t to, std::uint64_t from) noexcept;
    // Whether `source` was taken over and holds every frame it keeps (or never delivered any,
    // or the stream has passed the cut): its client can go.
    bool retired(std::uint32_t source) const noexcept;

    struct Placed {
        std::int64_t frames = 0;  // frames summed into the time line
        std::int64_t late = 0;    // frames of the stream that were handed out already: dropped
        std::int64_t early = 0;   // frames beyond the capacity: dropped
    };
    // One packet of `source`: `count` interleaved frames whose first one was heard at
    // `positionTicks`. A silent packet (`frames` null) moves the source on and adds nothing.
    Placed addPacket(std::uint32_t source, const float* frames, std::int64_t count,
                     std::int64_t positionTicks) noexcept;

    // Hands out, into `out`, the frames up to the hold-back behind `nowTicks`, at most `maxFrames`;
    // returns how many. Call again while it returns `maxFrames`.
    std::int64_t takeReady(std::int64_t nowTicks, float* out, std::int64_t maxFrames) noexcept;

    std::int64_t framesHandedOut() const noexcept { return handedOut_; }
    // The stream frame heard at `ticks`.
    std::int64_t frameAt(std::int64_t ticks) const noexcept;
    // When the stream frame `frame` (0 or later) was heard: the first tick frameAt reads as it.
    std::int64_t ticksAt(std::int64_t frame) const noexcept;

private:
    const std::uint32_t channels_;
    const std::uint32_t rate_;
    const std::uint32_t sources_;
    const std::int64_t capacity_;
    const std::int64_t holdBack_;
    const std::int64_t snapFrames_;
    std::unique_ptr<float[]> line_;              // capacity_ frames, frame f at f % capacity_
    std::unique_ptr<std::int64_t[]> nextFrame_;  // per source; kNone until its first packet
    // Per source: the frames it keeps, [keepFrom_, keepUntil_); what it takes over, until its
    // first packet.
    std::unique_ptr<std::int64_t[]> keepFrom_;
    std::unique_ptr<std::int64_t[]> keepUntil_;
    std::unique_ptr<std::uint64_t[]> takesOver_;
    std::int64_t startTicks_ = 0;
    std::int64_t handedOut_ = 0;
};

}  // namespace brevlo::windows
