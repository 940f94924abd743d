// The seam between the core and wherever the stream goes.
#pragma once

#include <cstdint>

#include "log/message.h"

namespace brevlo {

// Where the recorder hands its audio and stream events. The core knows nothing of where they go.
// handleAudioData runs on the recorder's writer thread, never on the platform's audio thread, so
// it may wait for a slow reader; the stream events come on the main thread.
class AudioOutputHandler {
public:
    virtual ~AudioOutputHandler() = default;

    // One chunk in the stream's final format. Called on the writer thread, whose work from the
    // first cycle on allocates nothing, takes no lock and logs nothing. The bytes are the
    // caller's and valid only during the call.
    virtual void handleAudioData(const std::uint8_t* bytes, std::int64_t count) noexcept = 0;
    virtual void handleMetadata(const AudioStreamMetadata& metadata) = 0;
    virtual void handleStreamStart() = 0;
    virtual void handleStreamStop() = 0;
};

}  // namespace brevlo
