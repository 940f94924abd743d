#include "core/audio_recorder.h"

#include <string>

#include "core/audio_format_manager.h"
#include "core/brevlo_error.h"
#include "log/brevlo_logger.h"
#include "utils/number_text.h"

namespace brevlo {

namespace {

// The same samples with every channel of a frame side by side, as the ring and the output carry them.
hw::AudioStreamBasicDescription interleaved(hw::AudioStreamBasicDescription format) {
    if ((format.mFormatFlags & hw::kAudioFormatFlagIsNonInterleaved) == 0) return format;
    format.mFormatFlags &= ~hw::kAudioFormatFlagIsNonInterleaved;
    format.mBytesPerFrame *= format.mChannelsPerFrame;
    format.mBytesPerPacket = format.mBytesPerFrame * format.mFramesPerPacket;
    return format;
}

// The converter for `rate`, or none (logged) when the rate or the conversion is unusable.
std::unique_ptr<AudioFormatConverter> makeConverter(const std::optional<double>& rate,
                                                    const hw::AudioStreamBasicDescription& deviceFormat,
                                                    std::int64_t chunkBytes) {
    if (!rate) return nullptr;
    if (!AudioFormatConverter::isValidSampleRate(*rate)) {
        log()->error("Invalid sample rate", LogContext{{"sample_rate", formatDouble(*rate)}});
        return nullptr;
    }
    try {
        // Sized for the chunks it will be given, so that it never allocates once audio flows.
        auto converter = AudioFormatConverter::toSampleRate(
            *rate, deviceFormat, static_cast<std::size_t>(chunkBytes / deviceFormat.mBytesPerFrame));
        log()->info("Audio conversion enabled", LogContext{{"target_sample_rate", formatDouble(*rate)}});
        return converter;
    } catch (const AudioConverterError& error) {
        log()->error("Failed to create audio converter, using original format", LogContext{{"error", error.text()}});
        return nullptr;
    }
}

}  // namespace

AudioRecorder::AudioRecorder(hw::AudioHardware& hardware, hw::AudioObjectID deviceID,
                             std::shared_ptr<AudioOutputHandler> outputHandler,
                             std::optional<double> convertToSampleRate, double chunkDuration)
    : hardware_(hardware), deviceID_(deviceID), outputHandler_(std::move(outputHandler)) {
    const hw::AudioStreamBasicDescription deviceFormat =
        interleaved(AudioFormatManager::getDeviceFormat(hardware_, deviceID_));
    // The pipeline's chunker comes first: a format or duration it refuses is reported before
    // any converter is made.
    pipeline_ = std::make_shared<CapturePipeline>(deviceFormat, chunkDuration, outputHandler_, deviceID_);
    std::unique_ptr<AudioFormatConverter> converter =
        makeConverter(convertToSampleRate, deviceFormat, pipeline_->bytesPerChunk());
    converting_ = converter != nullptr;
    pipeline_->setConverter(std::move(converter));
}

AudioRecorder::~AudioRecorder() {
    // Only a caller that skipped stopRecording gets here with an IO proc; it must not outlive us.
    stopCycles();
    releaseIOProc();
    // The writer holds the pipeline too; without this it would wait for audio for ever.
    pipeline_->finish(Clock::now() + std::chrono::seconds(2));
}

void AudioRecorder::startRecording() {
    log()->debug("Starting audio recording");
    AudioFormatManager::logFormatInfo(outputFormat());
    outputHandler_->handleMetadata(AudioFormatManager::createMetadata(outputFormat()));
    outputHandler_->handleStreamStart();
    pipeline_->start();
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
    releaseIOProc();
    throw BrevloError::deviceStartFailed(startStatus);
}

void AudioRecorder::releaseIOProc() {
    if (!ioProcID_) return;
    hardware_.deviceDestroyIOProcID(deviceID_, *ioProcID_);
    ioProcID_.reset();
}

void AudioRecorder::stopCycles() noexcept {
    // Once the device has stopped no IO callback runs; should it refuse to stop, the closed gate
    // turns its callbacks away. Either way the writer's final drain has the ring to itself.
    if (ioProcID_) hardware_.deviceStop(deviceID_, *ioProcID_);
    cycles_.close();
}

bool AudioRecorder::stopRecording(Clock::time_point deadline) {
    stopCycles();
    const bool finished = pipeline_->finish(deadline);
    pipeline_->reportLoss(/*final=*/true);
    if (const std::uint64_t dropped = pipeline_->mismatchedCycles(); dropped > 0)
        log()->error("Audio cycles that did not match the device format were dropped",
                     LogContext{{"cycles", std::to_string(dropped)}});
    outputHandler_->handleStreamStop();
    releaseIOProc();
    return finished;
}

hw::OSStatus AudioRecorder::ioProc(hw::AudioObjectID, const hw::AudioBufferList* input,
                                   const hw::AudioTimeStamp* inputTime, void* clientData) noexcept {
    auto* recorder = static_cast<AudioRecorder*>(clientData);
    const CallbackGate::Pass pass(recorder->cycles_);
    if (!pass.open()) return hw::noErr;
    recorder->pipeline_->noteInputRate(recorder->hardware_.currentInputSampleRate(recorder->deviceID_));
    return recorder->pipeline_->acceptCycle(input, inputTime);
}

}  // namespace brevlo
