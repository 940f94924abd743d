// Runs the device's IO proc for the length of a recording and owns the pipeline behind it: the
// stream's announcement (metadata, stream_start), the IO proc's creation, start, stop and
// destruction, and the last words (lost cycles, stream_stop). Main thread only; the IO proc
// itself runs on the platform's audio thread and only hands each cycle to the pipeline.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/capture_pipeline.h"
#include "output/audio_output_handler.h"
#include "platform/audio_hardware.h"
#include "utils/callback_gate.h"

namespace brevlo {

class AudioRecorder {
public:
    using Clock = CapturePipeline::Clock;

    // Throws what AudioFormatManager::getDeviceFormat or AudioBuffer throw. An unusable target
    // rate or converter is logged and recording goes on in the device format.
    AudioRecorder(hw::AudioHardware& hardware, hw::AudioObjectID deviceID,
                  std::shared_ptr<AudioOutputHandler> outputHandler, std::optional<double> convertToSampleRate,
                  double chunkDuration);
    // Ends an IO proc that stopRecording did not; the writer hands out what it holds as it ends.
    ~AudioRecorder();

    AudioRecorder(const AudioRecorder&) = delete;
    AudioRecorder& operator=(const AudioRecorder&) = delete;

    const hw::AudioStreamBasicDescription& outputFormat() const { return pipeline_->streamFormat(); }
    bool isConverting() const { return converting_; }

    // Called on the audio thread when audio starts being lost (see CapturePipeline). Set before
    // startRecording().
    void setLossObserver(std::function<void()> observer) { pipeline_->setLossObserver(std::move(observer)); }

    // Throws BrevloError::ioProcCreationFailed or deviceStartFailed.
    void startRecording();
    // Stops the device, lets the writer hand out all the audio still held until `deadline`,
    // reports what was lost and announces stream_stop. Returns false when the writer had not
    // finished by the deadline (its output was blocked); the stream is stopped all the same.
    bool stopRecording(Clock::time_point deadline = Clock::time_point::max());

    CapturePipeline& pipeline() { return *pipeline_; }

private:
    static hw::OSStatus ioProc(hw::AudioObjectID device, const hw::AudioBufferList* input,
                               const hw::AudioTimeStamp* inputTime, void* clientData) noexcept;
    void setupAndStartIOProc();
    // Stops the device and waits out a callback in flight; no cycle reaches the pipeline after.
    void stopCycles() noexcept;
    void releaseIOProc();

    hw::AudioHardware& hardware_;
    hw::AudioObjectID deviceID_;
    std::optional<hw::AudioDeviceIOProcID> ioProcID_;
    bool converting_ = false;
    std::shared_ptr<AudioOutputHandler> outputHandler_;
    std::shared_ptr<CapturePipeline> pipeline_;
    // A device that refuses to stop keeps calling the IO proc: stopRecording closes this gate
    // and waits out a callback in flight, so that the writer's final drain has the ring to itself.
    CallbackGate cycles_;
};

}  // namespace brevlo
