#include "core/audio_recorder.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "core/audio_format_manager.h"
#include "core/brevlo_error.h"
#include "log/brevlo_logger.h"
#include "utils/number_text.h"

namespace brevlo {

namespace {

constexpr std::int64_t kMinInterleaveFrames = 4096;

// The same samples with every channel of a frame side by side, as the ring and the output carry them.
hw::AudioStreamBasicDescription interleaved(hw::AudioStreamBasicDescription format) {
    if ((format.mFormatFlags & hw::kAudioFormatFlagIsNonInterleaved) == 0) return format;
    format.mFormatFlags &= ~hw::kAudioFormatFlagIsNonInterleaved;
    format.mBytesPerFrame *= format.mChannelsPerFrame;
    format.mBytesPerPacket = format.mBytesPerFrame * format.mFramesPerPacket;
    return format;
}

}  // namespace

AudioRecorder::AudioRecorder(hw::AudioHardware& hardware, hw::AudioObjectID deviceID,
                             std::shared_ptr<AudioOutputHandler> outputHandler,
                             std::optional<double> convertToSampleRate, double chunkDuration)
    : hardware_(hardware), deviceID_(deviceID), outputHandler_(std::move(outputHandler)) {
    const hw::AudioStreamBasicDescription deviceFormat =
        interleaved(AudioFormatManager::getDeviceFormat(hardware_, deviceID_));
    audioBuffer_ = std::make_unique<AudioBuffer>(deviceFormat, chunkDuration);

    channelsPerFrame_ = deviceFormat.mChannelsPerFrame;
    bytesPerSample_ = channelsPerFrame_ == 0 ? 0 : deviceFormat.mBytesPerFrame / channelsPerFrame_;
    interleaveFrames_ = std::max(kMinInterleaveFrames, static_cast<std::int64_t>(deviceFormat.mSampleRate));
    interleaveBuffer_ =
        std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(interleaveFrames_) * deviceFormat.mBytesPerFrame);

    finalFormat_ = deviceFormat;
    if (!convertToSampleRate) return;

    const double rate = *convertToSampleRate;
    if (!AudioFormatConverter::isValidSampleRate(rate)) {
        log()->error("Invalid sample rate", LogContext{{"sample_rate", formatDouble(rate)}});
        return;
    }
    try {
        converter_ = AudioFormatConverter::toSampleRate(rate, deviceFormat);
    } catch (const AudioConverterError& error) {
        log()->error("Failed to create audio converter, using original format", LogContext{{"error", error.text()}});
        return;
    }
    finalFormat_ = converter_->targetFormatDescription();
    log()->info("Audio conversion enabled", LogContext{{"target_sample_rate", formatDouble(rate)}});
}

AudioRecorder::~AudioRecorder() {
    // Only a caller that skipped stopRecording gets here with an IO proc; it must not outlive us.
    if (ioProcID_) {
        hardware_.deviceStop(deviceID_, *ioProcID_);
        hardware_.deviceDestroyIOProcID(deviceID_, *ioProcID_);
        ioProcID_.reset();
    }
    audioBuffer_.reset();
    outputHandler_.reset();
    converter_.reset();
}

void AudioRecorder::startRecording() {
    log()->debug("Starting audio recording");
    AudioFormatManager::logFormatInfo(*finalFormat_);
    outputHandler_->handleMetadata(AudioFormatManager::createMetadata(*finalFormat_));
    outputHandler_->handleStreamStart();
    setupAndStartIOProc();
    log()->info("Audio device started successfully");
}

void AudioRecorder::setupAndStartIOProc() {
    log()->debug("Creating IO proc");
    hw::AudioDeviceIOProcID procID = nullptr;
    const hw::OSStatus createStatus = hardware_.deviceCreateIOProcID(deviceID_, &AudioRecorder::ioProc, this, &procID);
    if (createStatus != hw::noErr) throw BrevloError::ioProcCreationFailed(createStatus);
    ioProcID_ = procID;

    log()->debug("Starting audio device");
    const hw::OSStatus startStatus = hardware_.deviceStart(deviceID_, *ioProcID_);
    if (startStatus == hw::noErr) return;

    hardware_.deviceStop(deviceID_, *ioProcID_);
    hardware_.deviceDestroyIOProcID(deviceID_, *ioProcID_);
    ioProcID_.reset();
    throw BrevloError::deviceStartFailed(startStatus);
}

void AudioRecorder::stopRecording() {
    // Once the device has stopped no IO callback runs; should it refuse to stop, the closed gate
    // turns its callbacks away. Either way the final drain has the ring and the converter to itself.
    if (ioProcID_) hardware_.deviceStop(deviceID_, *ioProcID_);
    acceptingCycles_.store(false);
    while (inCallback_.load()) std::this_thread::yield();
    processAudioBuffer();
    if (const std::uint64_t dropped = mismatchedCycles_.load(std::memory_order_relaxed); dropped > 0)
        log()->error("Audio cycles that did not match the device format were dropped",
                     LogContext{{"cycles", std::to_string(dropped)}});
    outputHandler_->handleStreamStop();
    if (ioProcID_) {
        hardware_.deviceDestroyIOProcID(deviceID_, *ioProcID_);
        ioProcID_.reset();
    }
}

hw::OSStatus AudioRecorder::ioProc(hw::AudioObjectID, const hw::AudioBufferList* input, void* clientData) noexcept {
    auto* recorder = static_cast<AudioRecorder*>(clientData);
    // Both sequentially consistent: the callback and stopRecording each announce themselves
    // before looking at the other, so at least one of them sees the other.
    recorder->inCallback_.store(true);
    const hw::OSStatus status = recorder->acceptingCycles_.load() ? recorder->processAudio(input) : hw::noErr;
    recorder->inCallback_.store(false);
    return status;
}

hw::OSStatus AudioRecorder::processAudio(const hw::AudioBufferList* input) noexcept {
    if (input == nullptr || input->mNumberBuffers == 0 || input->mBuffers == nullptr ||
        input->mBuffers[0].mData == nullptr || input->mBuffers[0].mDataByteSize == 0) {
        log()->error("Received empty audio buffer");
        return hw::noErr;
    }
    if (input->mNumberBuffers == 1) {
        const hw::AudioBuffer& buffer = input->mBuffers[0];
        // Read as the format's interleaved frames, a buffer of another layout would be noise.
        if (buffer.mNumberChannels != channelsPerFrame_) {
            dropMismatchedCycle(*input, buffer.mNumberChannels);
            return hw::noErr;
        }
        audioBuffer_->append(static_cast<const std::uint8_t*>(buffer.mData), buffer.mDataByteSize);
        processAudioBuffer();
    } else {
        appendInterleaved(*input);
    }
    return hw::noErr;
}

// A cycle whose channels arrive in several buffers (one channel each, or a few interleaved
// channels each) is woven into whole frames, in buffer order, before it reaches the ring.
void AudioRecorder::appendInterleaved(const hw::AudioBufferList& input) noexcept {
    std::uint32_t channels = 0;
    std::int64_t frames = std::numeric_limits<std::int64_t>::max();
    for (std::uint32_t b = 0; b < input.mNumberBuffers; ++b) {
        const hw::AudioBuffer& buffer = input.mBuffers[b];
        if (buffer.mData == nullptr || buffer.mDataByteSize == 0) {
            log()->error("Received empty audio buffer");
            return;
        }
        channels += buffer.mNumberChannels;
        const std::int64_t stride = static_cast<std::int64_t>(buffer.mNumberChannels) * bytesPerSample_;
        frames = stride == 0 ? 0 : std::min<std::int64_t>(frames, buffer.mDataByteSize / stride);
    }
    if (channels != channelsPerFrame_ || bytesPerSample_ == 0) {
        dropMismatchedCycle(input, channels);
        return;
    }

    const std::int64_t frameBytes = static_cast<std::int64_t>(channelsPerFrame_) * bytesPerSample_;
    for (std::int64_t first = 0; first < frames; first += interleaveFrames_) {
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
        audioBuffer_->append(interleaveBuffer_.get(), count * frameBytes);
        processAudioBuffer();
    }
}

void AudioRecorder::dropMismatchedCycle(const hw::AudioBufferList& input, std::uint32_t channels) noexcept {
    if (mismatchedCycles_.fetch_add(1, std::memory_order_relaxed) > 0) return;
    log()->error("Audio buffers do not match the device format",
                 LogContext{{"buffers", std::to_string(input.mNumberBuffers)},
                            {"channels", std::to_string(channels)},
                            {"channels_per_frame", std::to_string(channelsPerFrame_)}});
}

void AudioRecorder::processAudioBuffer() noexcept {
    audioBuffer_->processChunks([this](const std::uint8_t* chunk, std::int64_t count) {
        if (!converter_) {
            outputHandler_->handleAudioData(chunk, count);
            return;
        }
        // A chunk that yields nothing (the filter still filling, or a failed conversion) writes
        // nothing: device-format bytes must never enter a converted stream.
        converter_->transform(chunk, count, [this](const std::uint8_t* converted, std::int64_t convertedCount) {
            outputHandler_->handleAudioData(converted, convertedCount);
        });
    });
}

}  // namespace brevlo
