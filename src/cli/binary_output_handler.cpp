#include "cli/binary_output_handler.h"

#include <algorithm>
#include <cerrno>
#include <climits>

#include "utils/brevlo_logger.h"

namespace brevlo {

void BinaryAudioOutputHandler::handleAudioData(const std::uint8_t* bytes, std::int64_t count) noexcept {
    if (count <= 0) return;
    const std::uint8_t* next = bytes;
    std::uint64_t left = static_cast<std::uint64_t>(count);
    while (left > 0) {
        const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(left, SSIZE_MAX));
        const ssize_t written = write_(fd_, next, length);
        if (written >= 0) {
            next += written;
            left -= static_cast<std::uint64_t>(written);
            continue;
        }
        const int error = errno;
        if (error == EINTR) continue;
        if ((error == EAGAIN || error == EWOULDBLOCK) && waitUntilWritable()) continue;
        return;
    }
}

bool BinaryAudioOutputHandler::waitUntilWritable() const noexcept {
    pollfd descriptor{fd_, POLLOUT, 0};
    for (;;) {
        const int ready = poll_(&descriptor, 1, -1);
        // Readiness with POLLERR or POLLHUP is left to the next write to report.
        if (ready > 0) return (descriptor.revents & POLLNVAL) == 0;
        if (ready < 0 && errno != EINTR) return false;
    }
}

void BinaryAudioOutputHandler::handleMetadata(const AudioStreamMetadata& metadata) {
    BrevloLogging::logger()->writeMessage(MessageType::metadata, Payload{metadata});
}

void BinaryAudioOutputHandler::handleStreamStart() {
    BrevloLogging::logger()->writeMessage(MessageType::streamStart, std::nullopt);
}

void BinaryAudioOutputHandler::handleStreamStop() {
    BrevloLogging::logger()->writeMessage(MessageType::streamStop, std::nullopt);
}

}  // namespace brevlo
