// Writes the PCM stream, raw and unframed, to standard output, and the stream's events as JSON
// lines through the process-wide logger.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "output/audio_output_handler.h"

namespace brevlo {

class BinaryAudioOutputHandler : public AudioOutputHandler {
public:
    using WriteFunction = ssize_t (*)(int fd, const void* bytes, std::size_t count);
    using PollFunction = int (*)(pollfd* fds, nfds_t count, int timeoutMilliseconds);

    BinaryAudioOutputHandler() : BinaryAudioOutputHandler(STDOUT_FILENO) {}
    // The write and poll functions are a seam for tests.
    explicit BinaryAudioOutputHandler(int fd, WriteFunction write = ::write, PollFunction poll = ::poll)
        : fd_(fd), write_(write), poll_(poll) {}

    // Hands the whole chunk to the descriptor, continuing short and interrupted writes. On a
    // non-blocking descriptor it waits until the descriptor takes more rather than cut a frame.
    // Any other failed write drops the rest of this chunk silently. Allocates nothing, takes no
    // lock, logs nothing.
    void handleAudioData(const std::uint8_t* bytes, std::int64_t count) noexcept override;
    void handleMetadata(const AudioStreamMetadata& metadata) override;
    void handleStreamStart() override;
    void handleStreamStop() override;

private:
    bool waitUntilWritable() const noexcept;

    const int fd_;
    const WriteFunction write_;
    const PollFunction poll_;
};

}  // namespace brevlo
