// Keeps a capture's frame count on the host's clock: frames handed on = time since the first
// cycle × rate, for every platform, from the host time each IO call carries. An audio service may
// run a cycle that covers time already delivered (PipeWire: a node moved to a new driver runs once
// more on the old one's clock, and the new driver starts its own schedule at once) or leave time
// without one (a missed deadline, a driver that stops, a device that was rebuilt): a consumer that
// counts frames as time would drift by each. Pure; the pipeline tells it each call's host time
// and how the call's audio begins and ends, and applies the correction it returns. Nothing
// allocates or blocks: it runs on the audio thread.
//
// The trade: corrections inside sound are audible (a dropout or a cut), corrections inside
// silence are not. So silence takes any correction above the jitter dead band at once: a cycle
// that begins with silence, and time missing after a cycle that ended in silence (silence put
// there lengthens that silence, and the sound that follows starts when it did). But a gap or an
// overlap that lands in sound, and a slow creep (a device's crystal against the host clock,
// tens of ppm), are carried as debt up to a bound, and only what exceeds the bound is paid in
// sound (a creep a few frames at a time). The stream may therefore run up to the bound ahead of
// or behind the wall clock while sound plays without a pause; any silence brings it back to
// within the dead band.
#pragma once

#include <cstddef>
#include <cstdint>

#include "utils/function_ref.h"

namespace brevlo {

class StreamClock {
public:
    struct Settings {
        std::uint32_t rate = 48000;     // frames per second of the stream
        std::uint32_t deadBand = 0;     // frames: below this, nothing is corrected (timer jitter)
        std::uint32_t debtBound = 0;    // frames: the most that sound may run ahead or behind
        std::uint32_t maxSilence = 0;   // frames of silence added in one cycle, at most
    };
    // The settings for `rate`: 2 ms dead band, 50 ms debt, 0.5 s of silence a cycle.
    static Settings settingsFor(std::uint32_t rate);

    // What to do with a cycle: first add `silenceBefore` frames of silence, then skip the first
    // `dropFront` frames of the cycle's audio and hand on the rest.
    struct Correction {
        std::uint32_t silenceBefore = 0;
        std::uint32_t dropFront = 0;
        bool operator==(const Correction&) const = default;
    };

    explicit StreamClock(Settings settings) : settings_(settings) {}

    // A cycle that starts at `nsec` (the host time of its first frame, in nanoseconds) and brings
    // `frames`, of which the first `silentLead()` are silence and, when `endsSilent`, the last
    // millisecond too (silentTail).
    // The first cycle sets the origin. The lead is asked for at most once, and only when the
    // cycle needs a correction: finding it reads every sample of a silent cycle, which a steady
    // stream has no use for.
    Correction onCycle(std::uint64_t nsec, std::uint32_t frames, FunctionRef<std::uint32_t()> silentLead,
                       bool endsSilent) noexcept;
    // Frames handed on with no time of their own (a call whose host time is not valid), the last
    // millisecond of them silence when `endsSilent`.
    void passed(std::uint32_t frames, bool endsSilent) noexcept {
        written_ += frames;
        if (frames > 0) endedSilent_ = endsSilent;
    }
    std::uint32_t rate() const noexcept { return settings_.rate; }
    // Frames handed on so far, corrections included.
    std::int64_t written() const noexcept { return written_; }

    // How many frames, from the first, of `frames` interleaved frames are silence: every sample
    // below half the step of 16-bit audio, which no integer output can tell from zero.
    static std::uint32_t silentLead(const float* samples, std::size_t frames, std::uint32_t channels) noexcept;
    // Whether the last millisecond at `rate` of `frames` interleaved frames (all of them when
    // fewer) is silence in the same sense; no frames end in no silence. Reads at most a
    // millisecond of samples, so that it may be asked of every cycle.
    static bool silentTail(const float* samples, std::size_t frames, std::uint32_t channels, std::uint32_t rate) noexcept;

private:
    std::int64_t framesIn(std::uint64_t nanoseconds) const noexcept;

    Settings settings_;
    bool started_ = false;
    std::uint64_t origin_ = 0;
    std::int64_t base_ = 0;     // written_ at the origin
    std::int64_t written_ = 0;
    bool endedSilent_ = false;  // the audio handed on last ended in a millisecond of silence
};

}  // namespace brevlo
