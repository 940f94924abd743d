// The seam between the core and wherever the stream goes.
#pragma once

#include <cstdint>

#include "log/message.h"

namespace brevlo {

// Where the recorder hands its audio and stream events. The core knows nothing of where they go.
// handleAudioData runs on the audio IO thread (and on the main thread for the last chunks after
// the device stopped); the stream events come on the main thread.
class AudioOutputHandler {
public:
    virtual ~AudioOutputHandler() = default;

    // One chunk in the stream's final format. Called on the audio IO thread: must not allocate,
    // lock or log. The bytes are the caller's and valid only during the call.
    virtual void handleAudioData(const std::uint8_t* bytes, std::int64_t count) noexcept = 0;
    virtual void handleMetadata(const AudioStreamMetadata& metadata) = 0;
    virtual void handleStreamStart() = 0;
    virtual void handleStreamStop() = 0;
};

}  // namespace brevlo
