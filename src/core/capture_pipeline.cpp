#include "core/capture_pipeline.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "log/brevlo_logger.h"
#include "utils/number_text.h"
#include "utils/prefault.h"
#include "utils/stop_signals_blocked.h"

namespace brevlo {

namespace {

// Frames woven at a time from a cycle that comes in several buffers; a longer cycle is woven and
// pushed in pieces of this size.
constexpr std::int64_t kInterleaveFrames = 4096;

bool isFloat32(const hw::AudioStreamBasicDescription& format) {
    return format.mFormatID == hw::kAudioFormatLinearPCM && (format.mFormatFlags & hw::kAudioFormatFlagIsFloat) != 0 &&
           (format.mFormatFlags & hw::kAudioFormatFlagIsBigEndian) == 0 && format.mBitsPerChannel == 32 &&
           format.mChannelsPerFrame > 0 && format.mBytesPerFrame == 4 * format.mChannelsPerFrame;
}

// Whole frames, so that a block that fits is never refused for a part of a frame.
std::size_t ringBytes(const hw::AudioStreamBasicDescription& format) {
    const double frames = std::min(std::max(1.0, format.mSampleRate) * CapturePipeline::kRingSeconds, 1.0e8);
    return static_cast<std::size_t>(frames) * std::max<std::uint32_t>(format.mBytesPerFrame, 1);
}

}  // namespace

CapturePipeline::CapturePipeline(const hw::AudioStreamBasicDescription& format, double chunkDuration,
                                 std::shared_ptr<AudioOutputHandler> output, hw::AudioObjectID device)
    : device_(device),
      deviceFormat_(format),
      chunkDuration_(chunkDuration),
      channelsPerFrame_(format.mChannelsPerFrame),
      bytesPerSample_(format.mChannelsPerFrame == 0 ? 0 : format.mBytesPerFrame / format.mChannelsPerFrame),
      bytesPerFrame_(format.mBytesPerFrame),
      chunker_(std::make_unique<AudioBuffer>(format, chunkDuration)),
      wakeBytes_(static_cast<std::uint64_t>(chunker_->bytesPerChunk())),
      ring_(ringBytes(format)),
      interleaveFrames_(kInterleaveFrames),
      float32_(isFloat32(format)),
      output_(std::move(output)),
      streamFormat_(format),
      inputRate_(format.mSampleRate) {
    const auto interleaveBytes = static_cast<std::size_t>(interleaveFrames_) * bytesPerFrame_;
    interleaveBuffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(interleaveBytes);
    prefault(interleaveBuffer_.get(), interleaveBytes);
    // Zero bytes are silence in every linear PCM format but unsigned integers, which the core
    // never carries; written here, so that every page is resident before the first cycle.
    silence_ = std::make_unique<std::uint8_t[]>(interleaveBytes);
    startClock(format.mSampleRate);
}

void CapturePipeline::setConverter(std::unique_ptr<AudioFormatConverter> converter) {
    converter_ = std::move(converter);
    streamFormat_ = converter_ ? converter_->targetFormatDescription() : deviceFormat_;
}

void CapturePipeline::start() {
    if (writer_.joinable()) return;
    const StopSignalsBlocked blocked;
    started_ = true;
    // The thread shares ownership, so that a writer stuck past finish()'s deadline never touches
    // a destroyed pipeline.
    writer_ = std::thread([self = shared_from_this()] { self->writerMain(); });
}

bool CapturePipeline::finish(Clock::time_point deadline) {
    // Never started (no cycle reached the ring), or already finished: joined, or detached and
    // still stuck in its write.
    if (!writer_.joinable()) return !started_ || writerDone_.load(std::memory_order_acquire);
    finishRequested_.store(true, std::memory_order_release);
    writerWake_.signal();
    while (!writerDone_.load(std::memory_order_acquire)) {
        const Clock::duration left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            writer_.detach();
            return false;
        }
        writerEnded_.wait(std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    }
    writer_.join();
    return true;
}

// --- audio thread -------------------------------------------------------------------------------

hw::OSStatus CapturePipeline::acceptCycle(const hw::AudioBufferList* input,
                                          const hw::AudioTimeStamp* inputTime) noexcept {
    if (input == nullptr || input->mNumberBuffers == 0 || input->mBuffers == nullptr ||
        input->mBuffers[0].mData == nullptr || input->mBuffers[0].mDataByteSize == 0) {
        countEmpty();
        return hw::noErr;
    }
    if (input->mNumberBuffers == 1) {
        const hw::AudioBuffer& buffer = input->mBuffers[0];
        // Read as the format's interleaved frames, a buffer of another layout would be noise.
        if (buffer.mNumberChannels != channelsPerFrame_) {
            countMismatch(*input, buffer.mNumberChannels);
            return hw::noErr;
        }
        const std::int64_t frames = buffer.mDataByteSize / bytesPerFrame_;
        const StreamClock::Correction correction = keepTime(*input, frames, inputTime);
        pushSilence(correction.silenceBefore);
        push(static_cast<const std::uint8_t*>(buffer.mData) + std::int64_t{correction.dropFront} * bytesPerFrame_,
             (frames - correction.dropFront) * bytesPerFrame_);
    } else {
        appendInterleaved(*input, inputTime);
    }
    return hw::noErr;
}

// What the clock makes of a cycle. Its samples are read only in one interleaved buffer; a cycle
// in several buffers counts as sound, which the clock corrects only beyond its debt bound.
StreamClock::Correction CapturePipeline::keepTime(const hw::AudioBufferList& input, std::int64_t frames,
                                                  const hw::AudioTimeStamp* inputTime) noexcept {
    if (!clock_ || frames <= 0) return {};
    const auto count = static_cast<std::uint32_t>(std::min<std::int64_t>(frames, UINT32_MAX));
    const bool readable = input.mNumberBuffers == 1;
    const auto* samples = static_cast<const float*>(input.mBuffers[0].mData);
    const bool endsSilent = readable && StreamClock::silentTail(samples, count, channelsPerFrame_, clock_->rate());
    if (inputTime == nullptr || !inputTime->hasHostTime()) {
        clock_->passed(count, endsSilent);
        return {};
    }
    return clock_->onCycle(
        inputTime->mHostTime, count,
        [&] { return readable ? StreamClock::silentLead(samples, count, channelsPerFrame_) : 0U; }, endsSilent);
}

// A cycle whose channels arrive in several buffers (one channel each, or a few interleaved
// channels each) is woven into whole frames, in buffer order, before it reaches the ring.
void CapturePipeline::appendInterleaved(const hw::AudioBufferList& input,
                                        const hw::AudioTimeStamp* inputTime) noexcept {
    std::uint32_t channels = 0;
    std::int64_t frames = std::numeric_limits<std::int64_t>::max();
    for (std::uint32_t b = 0; b < input.mNumberBuffers; ++b) {
        const hw::AudioBuffer& buffer = input.mBuffers[b];
        if (buffer.mData == nullptr || buffer.mDataByteSize == 0) {
            countEmpty();
            return;
        }
        channels += buffer.mNumberChannels;
        const std::int64_t stride = static_cast<std::int64_t>(buffer.mNumberChannels) * bytesPerSample_;
        frames = stride == 0 ? 0 : std::min<std::int64_t>(frames, buffer.mDataByteSize / stride);
    }
    if (channels != channelsPerFrame_ || bytesPerSample_ == 0) {
        countMismatch(input, channels);
        return;
    }

    const StreamClock::Correction correction = keepTime(input, frames, inputTime);
    pushSilence(correction.silenceBefore);
    const std::int64_t frameBytes = static_cast<std::int64_t>(channelsPerFrame_) * bytesPerSample_;
    for (std::int64_t first = correction.dropFront; first < frames; first += interleaveFrames_) {
        const std::int64_t count = std::min(interleaveFrames_, frames - first);
        std::int64_t channelOffset = 0;
        for (std::uint32_t b = 0; b < input.mNumberBuffers; ++b) {
            const hw::AudioBuffer& buffer = input.mBuffers[b];
            const std::int64_t stride = static_cast<std::int64_t>(buffer.mNumberChannels) * bytesPerSample_;
            const auto* from = static_cast<const std::uint8_t*>(buffer.mData) + first * stride;
            std::uint8_t* to = interleaveBuffer_.get() + channelOffset;
            for (std::int64_t f = 0; f < count; ++f) {
                std::memcpy(to, from, static_cast<std::size_t>(stride));
                from += stride;
                to += frameBytes;
            }
            channelOffset += stride;
        }
        push(interleaveBuffer_.get(), count * frameBytes);
    }
}

void CapturePipeline::pushSilence(std::int64_t frames) noexcept {
    for (std::int64_t first = 0; first < frames; first += interleaveFrames_)
        push(silence_.get(), std::min(interleaveFrames_, frames - first) * bytesPerFrame_);
}

void CapturePipeline::startClock(double rate) noexcept {
    // Rates past a few MHz are no audio device's; the clock's frames per second are whole.
    if (float32_ && rate >= 1 && rate <= 1.0e7)
        clock_.emplace(StreamClock::settingsFor(static_cast<std::uint32_t>(std::lround(rate))));
    else
        clock_.reset();
}

void CapturePipeline::push(const std::uint8_t* bytes, std::int64_t count) noexcept {
    if (count <= 0) return;
    const auto size = static_cast<std::size_t>(count);
    const std::size_t filledBefore = ring_.readable();
    const std::uint64_t writtenBefore = ring_.totalWritten();
    if (!ring_.tryWrite(bytes, size)) {
        noteLoss(count);
        return;
    }
    // One wake per chunk's worth, on the cycle that completes a chunk, so that the chunk leaves
    // at once; and one when the ring passes half full, for chunks longer than half the ring.
    const std::uint64_t chunk = wakeBytes_;
    const std::size_t half = ring_.capacity() / 2;
    if ((writtenBefore + size) / chunk != writtenBefore / chunk || (filledBefore < half && filledBefore + size >= half))
        writerWake_.signal();
}

void CapturePipeline::noteInputRate(double rate) noexcept {
    if (!(rate > 0) || rate == inputRate_) return;
    const std::uint32_t noted = rateChangesNoted_.load(std::memory_order_relaxed);
    // Eight changes between two passes of the writer would be a device in a loop; the latest
    // ones wait for a free entry.
    if (noted - rateChangesFollowed_.load(std::memory_order_acquire) >= kRateChanges) return;
    RateChange& change = rateChanges_[noted % kRateChanges];
    change.at.store(ring_.totalWritten(), std::memory_order_relaxed);
    change.rate.store(rate, std::memory_order_relaxed);
    rateChangesNoted_.store(noted + 1, std::memory_order_release);
    inputRate_ = rate;
    // Frames at the new rate cover other time: the clock counts from the next cycle on.
    startClock(rate);
    writerWake_.signal();
}

void CapturePipeline::noteLoss(std::int64_t bytes) noexcept {
    framesLost_.fetch_add(static_cast<std::uint64_t>(bytes) / bytesPerFrame_, std::memory_order_relaxed);
    if (losing_.exchange(true)) return;
    // The first block of a spell: whoever reports loss learns of it now, not at its next look.
    lossWake_.store(true);
    if (lossObserver_) lossObserver_();
    writerWake_.signal();
}

// The first of each kind wakes the writer, so that it is reported as it happens; later ones are
// reported at the writer's next pass.
void CapturePipeline::countEmpty() noexcept {
    if (emptyCycles_.fetch_add(1, std::memory_order_relaxed) == 0) writerWake_.signal();
}

void CapturePipeline::countMismatch(const hw::AudioBufferList& input, std::uint32_t channels) noexcept {
    const bool first = mismatchedCycles_.load(std::memory_order_relaxed) == 0;
    if (first) {
        firstMismatchBuffers_.store(input.mNumberBuffers, std::memory_order_relaxed);
        firstMismatchChannels_.store(channels, std::memory_order_relaxed);
    }
    mismatchedCycles_.fetch_add(1, std::memory_order_release);
    if (first) writerWake_.signal();
}

// --- writer thread ------------------------------------------------------------------------------

void CapturePipeline::writerMain() noexcept {
    for (;;) {
        writerWake_.wait();
        const bool last = finishRequested_.load(std::memory_order_acquire);
        drain(last);
        if (last) break;
    }
    handOutTail();
    writerDone_.store(true, std::memory_order_release);
    writerEnded_.signal();
}

void CapturePipeline::handOut(const std::uint8_t* chunk, std::int64_t count) noexcept {
    if (!converter_) {
        output_->handleAudioData(chunk, count);
        return;
    }
    // A chunk that yields nothing (the filter still filling, or a failed conversion) writes
    // nothing: device-format bytes must never enter a converted stream.
    converter_->transform(chunk, count, [this](const std::uint8_t* converted, std::int64_t convertedCount) {
        output_->handleAudioData(converted, convertedCount);
    });
}

void CapturePipeline::drain(bool final) noexcept {
    logCountedErrors();
    const auto handOutChunk = [this](const std::uint8_t* chunk, std::int64_t count) { handOut(chunk, count); };
    for (;;) {
        // The fill is read once, and before the pending changes: the audio thread notes a change
        // before it writes the frames that follow it, and publishes those frames after the note,
        // so a fill read first holds no frame beyond a change that the test below does not see.
        // Read the other way round, a change noted in between would let a chunk straddle it.
        const std::uint64_t held = ring_.readable();
        if (afterFillRead_) afterFillRead_();
        // Up to where the next rate change begins, the ring's audio is at the rate being followed.
        std::uint64_t until = UINT64_MAX;
        const std::uint32_t followed = rateChangesFollowed_.load(std::memory_order_relaxed);
        if (followed != rateChangesNoted_.load(std::memory_order_acquire)) {
            const RateChange& change = rateChanges_[followed % kRateChanges];
            until = change.at.load(std::memory_order_relaxed);
            if (bytesTaken_ == until) {
                followRate(change.rate.load(std::memory_order_relaxed));
                rateChangesFollowed_.store(followed + 1, std::memory_order_release);
                continue;
            }
        }
        const std::uint64_t available = std::min<std::uint64_t>(held, until - bytesTaken_);
        if (!followingRate_) {
            // Audio at a rate that could not be followed: neither converted from the wrong rate
            // nor passed on under the announced one. It leaves the ring unheard until the next
            // change.
            if (available == 0) return;
            ring_.consume(static_cast<std::size_t>(available));
            bytesTaken_ += available;
            continue;
        }
        // Audio leaves the ring a whole chunk at a time, so the ring stays the one place where
        // audio waits for a slow reader (loss starts, and is told, when it is full). Only the
        // old rate's last frames before a change leave short, into the chunker's remainder.
        // The chunker is empty here: it only ever holds one wrapped chunk, or the old rate's last
        // frames until followRate takes them.
        const auto chunk = static_cast<std::uint64_t>(chunker_->bytesPerChunk());
        std::uint64_t take = chunk;
        if (available < chunk) {
            // Short only before a change, or at the end: no cycle comes after the final pass, so
            // its last frames leave too, into the chunker's remainder.
            const bool beforeChange = until != UINT64_MAX && available == until - bytesTaken_;
            if (available == 0 || !(beforeChange || final)) return;
            take = available;
        }
        const SpscRing::Readable piece = ring_.peek(static_cast<std::size_t>(take));
        if (piece.secondSize == 0 && take == chunk) {
            // In place, the usual case: the chunk lies in one piece of the ring. It stays there,
            // out of the producer's reach, until it has been handed out.
            handOut(reinterpret_cast<const std::uint8_t*>(piece.first), static_cast<std::int64_t>(take));
        } else {
            // A chunk that wraps around the ring's end is made contiguous by the chunker.
            chunker_->append(reinterpret_cast<const std::uint8_t*>(piece.first),
                             static_cast<std::int64_t>(piece.firstSize));
            chunker_->append(reinterpret_cast<const std::uint8_t*>(piece.second),
                             static_cast<std::int64_t>(piece.secondSize));
            chunker_->processChunks(handOutChunk);
        }
        ring_.consume(piece.size());
        bytesTaken_ += piece.size();
    }
}

// After the final pass: what the chunker still holds (the stream's last frames, less than a chunk)
// and what the converter's filter still holds, so that a stop keeps all that was captured.
void CapturePipeline::handOutTail() noexcept {
    if (!followingRate_) return;
    chunker_->takeRemainder([this](const std::uint8_t* rest, std::int64_t count) { handOut(rest, count); });
    if (converter_)
        converter_->flush([this](const std::uint8_t* tail, std::int64_t count) { output_->handleAudioData(tail, count); });
}

// The device's frames now come at `rate`: what is held at the old rate goes out in full (the
// chunker's remainder, the filter's tail), and what follows is converted from the new rate to the
// stream's, in chunks of the same duration. Rare and not on the audio thread, so it may allocate.
// The new chunker and converter are made before the old ones go: when either cannot be made, the
// audio at the new rate is dropped rather than sent out under the wrong rate.
void CapturePipeline::followRate(double rate) noexcept {
    handOutTail();
    hw::AudioStreamBasicDescription source = deviceFormat_;
    source.mSampleRate = rate;
    try {
        auto chunker = std::make_unique<AudioBuffer>(source, chunkDuration_);
        std::unique_ptr<AudioFormatConverter> converter;
        if (!(source == streamFormat_))
            converter = std::make_unique<AudioFormatConverter>(
                source, streamFormat_, static_cast<std::size_t>(chunker->bytesPerChunk() / source.mBytesPerFrame));
        chunker_ = std::move(chunker);
        converter_ = std::move(converter);
        followingRate_ = true;
    } catch (const std::exception& error) {
        followingRate_ = false;
        log()->error("Failed to follow the input rate",
                     LogContext{{"sample_rate", formatDouble(rate)}, {"error", error.what()}});
    }
}

void CapturePipeline::logCountedErrors() noexcept {
    if (const std::uint64_t empty = emptyCycles_.load(std::memory_order_relaxed); empty != emptyCyclesLogged_) {
        emptyCyclesLogged_ = empty;
        log()->error("Received empty audio buffer");
    }
    if (!mismatchLogged_ && mismatchedCycles_.load(std::memory_order_acquire) > 0) {
        mismatchLogged_ = true;
        log()->error("Audio buffers do not match the device format",
                     LogContext{{"buffers", std::to_string(firstMismatchBuffers_.load(std::memory_order_relaxed))},
                                {"channels", std::to_string(firstMismatchChannels_.load(std::memory_order_relaxed))},
                                {"channels_per_frame", std::to_string(channelsPerFrame_)}});
    }
}

// --- main thread --------------------------------------------------------------------------------

std::optional<CapturePipeline::Clock::duration> CapturePipeline::reportLoss(bool final) {
    const Clock::time_point now = Clock::now();
    if (!final && lastLossReport_ && now - *lastLossReport_ < kLossReportInterval)
        return *lastLossReport_ + kLossReportInterval - now;
    const std::uint64_t lost = framesLost_.load(std::memory_order_relaxed);
    if (lost == framesReported_) {
        // A quiet interval ends the spell; a block lost while we looked starts the next one.
        losing_.store(false);
        if (framesLost_.load(std::memory_order_relaxed) == lost) {
            lastLossReport_.reset();
            return std::nullopt;
        }
        losing_.store(true);
        return Clock::duration::zero();
    }
    log()->error("Audio dropped: the capture ring was full",
                 LogContext{{"frames_lost", std::to_string(lost - framesReported_)},
                            {"device_id", std::to_string(device_)}});
    framesReported_ = lost;
    lastLossReport_ = now;
    return kLossReportInterval;
}

}  // namespace brevlo
