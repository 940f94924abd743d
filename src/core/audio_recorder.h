// Owns the device's IO proc and drives ring, converter and output. The IO proc holds the
// recorder's address: stopRecording() must have run before the recorder is destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/audio_buffer.h"
#include "core/audio_format_converter.h"
#include "output/audio_output_handler.h"
#include "platform/audio_hardware.h"

namespace brevlo {

class AudioRecorder {
public:
    // Throws what AudioFormatManager::getDeviceFormat or AudioBuffer throw. An unusable target
    // rate or converter is logged and recording goes on in the device format.
    AudioRecorder(hw::AudioHardware& hardware, hw::AudioObjectID deviceID,
                  std::shared_ptr<AudioOutputHandler> outputHandler, std::optional<double> convertToSampleRate,
                  double chunkDuration);
    ~AudioRecorder();

    AudioRecorder(const AudioRecorder&) = delete;
    AudioRecorder& operator=(const AudioRecorder&) = delete;

    const hw::AudioStreamBasicDescription& outputFormat() const { return *finalFormat_; }
    bool isConverting() const { return converter_ != nullptr; }

    // Throws BrevloError::ioProcCreationFailed or deviceStartFailed.
    void startRecording();
    void stopRecording();

private:
    static hw::OSStatus ioProc(hw::AudioObjectID device, const hw::AudioBufferList* input, void* clientData) noexcept;
    hw::OSStatus processAudio(const hw::AudioBufferList* input) noexcept;
    void appendInterleaved(const hw::AudioBufferList& input) noexcept;
    void dropMismatchedCycle(const hw::AudioBufferList& input, std::uint32_t channels) noexcept;
    void processAudioBuffer() noexcept;
    void setupAndStartIOProc();

    hw::AudioHardware& hardware_;
    hw::AudioObjectID deviceID_;
    std::optional<hw::AudioDeviceIOProcID> ioProcID_;  // main thread
    std::optional<hw::AudioStreamBasicDescription> finalFormat_;
    std::unique_ptr<AudioBuffer> audioBuffer_;  // IO thread while recording
    std::shared_ptr<AudioOutputHandler> outputHandler_;
    std::unique_ptr<AudioFormatConverter> converter_;  // IO thread while recording
    // Where a cycle delivered as several buffers is interleaved before it enters the ring; sized
    // at creation so that the IO thread never allocates.
    std::unique_ptr<std::uint8_t[]> interleaveBuffer_;  // IO thread while recording
    std::int64_t interleaveFrames_ = 0;
    std::uint32_t channelsPerFrame_ = 0;
    std::uint32_t bytesPerSample_ = 0;  // one channel of one frame
    // A device that refuses to stop keeps calling the IO proc: stopRecording closes this gate
    // and waits out a callback in flight, so that the final drain has the ring to itself.
    std::atomic<bool> acceptingCycles_{true};
    std::atomic<bool> inCallback_{false};
    // Cycles dropped because their buffers' channels did not add up to the format's: the first
    // is logged as it happens, the count at stopRecording, so a device that keeps sending the
    // wrong layout does not flood the log.
    std::atomic<std::uint64_t> mismatchedCycles_{0};
};

}  // namespace brevlo
