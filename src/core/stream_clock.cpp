#include "core/stream_clock.h"

#include <algorithm>
#include <cmath>

namespace brevlo {

namespace {
constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
// Half a step of 16-bit audio.
constexpr float kSilence = 0.5F / 32768.0F;

std::uint32_t framesOfMillis(std::uint32_t rate, std::uint32_t millis) {
    return static_cast<std::uint32_t>(std::uint64_t{rate} * millis / 1000);
}
}  // namespace

// The dead band only ever holds back corrections in silence (sound waits for the debt bound):
// 2 ms lets a timer's wake-up jitter be and keeps what a silence leaves within the 4 ms the README
// promises, with room for measuring it.
StreamClock::Settings StreamClock::settingsFor(std::uint32_t rate) {
    return {rate, framesOfMillis(rate, 2), framesOfMillis(rate, 50), framesOfMillis(rate, 500)};
}

std::int64_t StreamClock::framesIn(std::uint64_t nanoseconds) const noexcept {
    // In two parts, so that a long run's product cannot overflow; to the nearest frame, since
    // clocks in whole nanoseconds land a hair before a frame's edge as often as after it.
    const std::uint64_t whole = nanoseconds / kNanosPerSecond * settings_.rate;
    const std::uint64_t part = (nanoseconds % kNanosPerSecond * settings_.rate + kNanosPerSecond / 2) / kNanosPerSecond;
    return static_cast<std::int64_t>(whole + part);
}

StreamClock::Correction StreamClock::onCycle(std::uint64_t nsec, std::uint32_t frames,
                                             FunctionRef<std::uint32_t()> silentLead, bool endsSilent) noexcept {
    const auto lead = [&]() -> std::uint32_t {
        const std::uint32_t silent = std::min(silentLead(), frames);
        // Sound passes near zero too: a lead shorter than a millisecond is a zero crossing, not silence.
        return silent < std::min(frames, settings_.rate / 1000) ? 0 : silent;
    };
    if (!started_ || nsec < origin_) {
        // A clock before our origin is none we can measure against: count from here.
        started_ = true;
        origin_ = nsec;
        base_ = written_;
        written_ += frames;
        endedSilent_ = frames > 0 && endsSilent;
        return {};
    }
    const std::int64_t behind = framesIn(nsec - origin_) - (written_ - base_);
    const std::int64_t deadBand = settings_.deadBand;
    const std::int64_t debtBound = settings_.debtBound;
    Correction correction;
    if (behind > deadBand) {
        // Time passed that no audio covered. Silence fills it where the audio is silent anyway:
        // where this cycle begins with silence, or where the audio before it ended in silence
        // (a lone player starting: the node's first cycle on the new driver still reads the old
        // driver's position, so it comes as a silent repeat of the old cycle with the old
        // quantum's frames, and the new driver's next cycle, already sound, starts up to 50 ms
        // later than those frames cover; the silence goes before that sound, which then starts
        // when it did). Inside sound it waits for the bound, even when it opened in one cycle: at
        // a handover between two muted runs a cycle comes late while every tapped app plays on,
        // and silence put there was a hole of a whole cycle in sound that had none.
        std::int64_t silence = 0;
        if (endedSilent_ || lead() > 0)
            silence = behind;
        else if (behind > debtBound)
            silence = behind - debtBound;
        correction.silenceBefore = static_cast<std::uint32_t>(std::min<std::int64_t>(silence, settings_.maxSilence));
    } else if (-behind > deadBand) {
        // Audio for time already delivered: paid back from the cycle's leading silence, and from
        // its sound only beyond the bound.
        const std::int64_t ahead = -behind;
        std::int64_t drop = std::min<std::int64_t>(ahead, lead());
        if (ahead - drop > debtBound) drop = ahead - debtBound;
        correction.dropFront = static_cast<std::uint32_t>(std::min<std::int64_t>(drop, frames));
    }
    written_ += std::int64_t{correction.silenceBefore} + frames - correction.dropFront;
    // A cycle dropped whole leaves the audio before it as the last handed on, unless silence
    // was put in its place.
    if (frames > correction.dropFront)
        endedSilent_ = endsSilent;
    else if (correction.silenceBefore > 0)
        endedSilent_ = true;
    return correction;
}

std::uint32_t StreamClock::silentLead(const float* samples, std::size_t frames, std::uint32_t channels) noexcept {
    const std::size_t count = frames * channels;
    std::size_t i = 0;
    while (i < count && std::fabs(samples[i]) < kSilence) ++i;
    return static_cast<std::uint32_t>(i / std::max<std::uint32_t>(channels, 1));
}

bool StreamClock::silentTail(const float* samples, std::size_t frames, std::uint32_t channels,
                             std::uint32_t rate) noexcept {
    if (frames == 0) return false;
    const std::size_t tail = std::min<std::size_t>(frames, std::max<std::uint32_t>(rate / 1000, 1));
    const std::size_t count = tail * channels;
    const float* last = samples + (frames - tail) * channels;
    for (std::size_t i = 0; i < count; ++i)
        if (std::fabs(last[i]) >= kSilence) return false;
    return true;
}

}  // namespace brevlo
