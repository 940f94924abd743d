#include "output/binary_output_handler.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string>

#include "log/brevlo_logger.h"

namespace brevlo {

namespace {

// The errors that write() and poll() can report, by name, as a reader would look them up.
const char* errnoName(int error) {
    switch (error) {
        case EACCES: return "EACCES";
        case EBADF: return "EBADF";
        case ECONNRESET: return "ECONNRESET";
        case EDESTADDRREQ: return "EDESTADDRREQ";
#ifdef EDQUOT  // not in Windows' C runtime
        case EDQUOT: return "EDQUOT";
#endif
        case EFAULT: return "EFAULT";
        case EFBIG: return "EFBIG";
        case EINVAL: return "EINVAL";
        case EIO: return "EIO";
        case ENETDOWN: return "ENETDOWN";
        case ENETUNREACH: return "ENETUNREACH";
        case ENOBUFS: return "ENOBUFS";
        case ENOMEM: return "ENOMEM";
        case ENOSPC: return "ENOSPC";
        case ENOTCONN: return "ENOTCONN";
        case ENXIO: return "ENXIO";
        case EPERM: return "EPERM";
        case EPIPE: return "EPIPE";
        case ETIMEDOUT: return "ETIMEDOUT";
        default: return nullptr;
    }
}

}  // namespace

BinaryAudioOutputHandler::BinaryAudioOutputHandler(int fd) : target_(fd) {}

BinaryAudioOutputHandler::BinaryAudioOutputHandler(int fd, WriteFunction write, PollFunction poll, ClockFunction now)
    : target_(fd, write), poll_(poll), now_(now) {}

void BinaryAudioOutputHandler::beginShutdown(std::chrono::milliseconds stallLimit) noexcept {
    if (shuttingDown_.load(std::memory_order_acquire)) return;
    stallLimitNanoseconds_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(stallLimit).count(),
                                 std::memory_order_relaxed);
    shutdownBegan_.store(now_().time_since_epoch().count(), std::memory_order_relaxed);
    shuttingDown_.store(true, std::memory_order_release);
}

void BinaryAudioOutputHandler::handleAudioData(const std::uint8_t* bytes, std::int64_t count) noexcept {
    if (count <= 0 || writeFailed()) return;
    if (abandoned_.load(std::memory_order_relaxed)) {
        bytesDropped_.fetch_add(static_cast<std::uint64_t>(count), std::memory_order_relaxed);
        return;
    }
    const std::uint8_t* next = bytes;
    std::uint64_t left = static_cast<std::uint64_t>(count);
    while (left > 0) {
        const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(left, SSIZE_MAX));
        const ssize_t written = target_.write(next, length);
        if (written >= 0) {
            next += written;
            left -= static_cast<std::uint64_t>(written);
            bytesWritten_.fetch_add(static_cast<std::uint64_t>(written), std::memory_order_relaxed);
            continue;
        }
        const int error = errno;
        if (error == EINTR) continue;
        if (error != EAGAIN && error != EWOULDBLOCK) return fail(error);
        switch (waitForReader()) {
            case WritableWait::writable: continue;
            case WritableWait::failed: return fail(errno);
            case WritableWait::stalled:
                abandoned_.store(true, std::memory_order_relaxed);
                bytesDropped_.fetch_add(left, std::memory_order_relaxed);
                return;
        }
    }
}

void BinaryAudioOutputHandler::fail(int error) noexcept {
    // A partial frame at the end of a file can still be taken back; on a pipe or a socket the
    // stream simply ends there.
    const std::uint32_t frame = bytesPerFrame_.load(std::memory_order_relaxed);
    const std::uint64_t written = bytesWritten_.load(std::memory_order_relaxed);
    struct stat status {};
    const int fd = target_.fd();
    if (frame > 0 && written % frame != 0 && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        const auto partial = static_cast<off_t>(written % frame);
        const off_t end = ::lseek(fd, 0, SEEK_CUR);
        if (end >= partial && ::ftruncate(fd, end - partial) == 0) {
            ::lseek(fd, end - partial, SEEK_SET);
            bytesWritten_.fetch_sub(static_cast<std::uint64_t>(partial), std::memory_order_relaxed);
        }
    }
    failedErrno_.store(error != 0 ? error : EIO, std::memory_order_release);
    if (failureHandler_) failureHandler_();
}

WritableWait BinaryAudioOutputHandler::waitForReader() const noexcept {
    return waitUntilWritable(target_.fd(), poll_, now_, [this]() -> std::optional<Clock::time_point> {
        if (!shuttingDown_.load(std::memory_order_acquire)) return std::nullopt;
        // The limit counts from shutdown, progress or not: a reader that reads, but slower than
        // the stream, must not stretch the shutdown to the length of what is still held.
        const Clock::time_point began{Clock::duration{shutdownBegan_.load(std::memory_order_relaxed)}};
        return began + std::chrono::nanoseconds{stallLimitNanoseconds_.load(std::memory_order_relaxed)};
    });
}

void BinaryAudioOutputHandler::handleMetadata(const AudioStreamMetadata& metadata) {
    bytesPerFrame_.store(metadata.channelsPerFrame() * (metadata.bitsPerChannel() / 8), std::memory_order_relaxed);
    BrevloLogging::logger()->writeMessage(MessageType::metadata, Payload{metadata});
}

void BinaryAudioOutputHandler::handleStreamStart() {
    BrevloLogging::logger()->writeMessage(MessageType::streamStart, std::nullopt);
}

void BinaryAudioOutputHandler::handleStreamStop() {
    reportWriteFailure();
    if (const std::uint64_t dropped = bytesDropped(); dropped > 0)
        log()->error("Standard output was not read during shutdown; the rest of the stream was dropped",
                     LogContext{{"bytes_dropped", std::to_string(dropped)}});
    BrevloLogging::logger()->writeMessage(MessageType::streamStop, std::nullopt);
}

void BinaryAudioOutputHandler::reportWriteFailure() {
    const int error = failedErrno_.load(std::memory_order_acquire);
    if (error == 0 || failureReported_.exchange(true)) return;
    const char* name = errnoName(error);
    log()->error("Failed to write audio data", LogContext{{"error", std::strerror(error)},
                                                          {"errno", name != nullptr ? name : std::to_string(error)},
                                                          {"bytes_written", std::to_string(bytesWritten())}});
}

}  // namespace brevlo
