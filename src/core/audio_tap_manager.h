// Owns the process tap and the private aggregate device that contains it; destroying the manager
// destroys both, whatever state a failed set-up left. Main thread only.
#pragma once

#include <optional>

#include "core/tap_configuration.h"
#include "platform/audio_hardware.h"

namespace brevlo {

class AudioTapManager {
public:
    explicit AudioTapManager(hw::AudioHardware& hardware);
    ~AudioTapManager();

    AudioTapManager(const AudioTapManager&) = delete;
    AudioTapManager& operator=(const AudioTapManager&) = delete;

    // Throws BrevloError.
    void setupAudioTap(const TapConfiguration& configuration);
    std::optional<hw::AudioObjectID> getDeviceID() const { return deviceID_; }

private:
    hw::AudioObjectID createSystemAudioTap(const TapConfiguration& configuration);
    hw::AudioObjectID createAggregateDevice();
    void addTapToAggregateDevice(hw::AudioObjectID tapID, hw::AudioObjectID deviceID);

    hw::AudioHardware& hardware_;
    std::optional<hw::AudioObjectID> tapID_;
    std::optional<hw::AudioObjectID> deviceID_;
};

}  // namespace brevlo
