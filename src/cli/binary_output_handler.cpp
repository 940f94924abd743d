#include "cli/binary_output_handler.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <string>

#include "utils/brevlo_logger.h"

namespace brevlo {

namespace {

ssize_t sendWithoutWaiting(int fd, const void* bytes, std::size_t count) {
    // Never MSG_NOSIGNAL: a reader that has gone must end us with SIGPIPE, as on a pipe.
    return ::send(fd, bytes, count, MSG_DONTWAIT);
}

// A new open file description of the same pipe, with an O_NONBLOCK of its own: setting the flag
// on the inherited description would change it under the feet of whoever shares it (the reader's
// parent, a shell pipeline). -1 where that cannot be had: where /dev/fd only duplicates the
// descriptor, and when the pipe has no reader left.
int openPipeWithoutBlocking(int fd) {
#if defined(__linux__)
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    return ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
#else
    (void)fd;
    return -1;
#endif
}

}  // namespace

BinaryAudioOutputHandler::Target BinaryAudioOutputHandler::targetFor(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) == 0) {
        if (S_ISSOCK(status.st_mode)) return {fd, sendWithoutWaiting, -1};
        if (S_ISFIFO(status.st_mode))
            if (const int own = openPipeWithoutBlocking(fd); own >= 0) return {own, ::write, own};
    }
    return {fd, ::write, -1};
}

BinaryAudioOutputHandler::BinaryAudioOutputHandler(int fd) : BinaryAudioOutputHandler(targetFor(fd)) {}

BinaryAudioOutputHandler::BinaryAudioOutputHandler(Target target)
    : fd_(target.fd), write_(target.write), poll_(::poll), now_(steadyNow), ownFd_(target.ownFd) {}

BinaryAudioOutputHandler::BinaryAudioOutputHandler(int fd, WriteFunction write, PollFunction poll, ClockFunction now)
    : fd_(fd), write_(write), poll_(poll), now_(now) {}

BinaryAudioOutputHandler::~BinaryAudioOutputHandler() {
    if (ownFd_ >= 0) ::close(ownFd_);
}

void BinaryAudioOutputHandler::beginShutdown(std::chrono::milliseconds stallLimit) noexcept {
    stallLimitNanoseconds_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(stallLimit).count(),
                                 std::memory_order_relaxed);
    shutdownBegan_.store(now_().time_since_epoch().count(), std::memory_order_relaxed);
    shuttingDown_.store(true, std::memory_order_release);
}

void BinaryAudioOutputHandler::handleAudioData(const std::uint8_t* bytes, std::int64_t count) noexcept {
    if (count <= 0) return;
    if (abandoned_.load(std::memory_order_relaxed)) {
        bytesDropped_.fetch_add(static_cast<std::uint64_t>(count), std::memory_order_relaxed);
        return;
    }
    const std::uint8_t* next = bytes;
    std::uint64_t left = static_cast<std::uint64_t>(count);
    // When the descriptor last refused bytes after taking some: a wait that ends without the
    // reader taking anything does not restart the stall.
    std::optional<Clock::time_point> stalledSince;
    while (left > 0) {
        const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(left, SSIZE_MAX));
        const ssize_t written = write_(fd_, next, length);
        if (written >= 0) {
            next += written;
            left -= static_cast<std::uint64_t>(written);
            if (written > 0) stalledSince.reset();
            continue;
        }
        const int error = errno;
        if (error == EINTR) continue;
        if (error != EAGAIN && error != EWOULDBLOCK) return;
        if (!stalledSince) stalledSince = now_();
        switch (waitUntilWritable(*stalledSince)) {
            case Wait::writable: continue;
            case Wait::failed: return;
            case Wait::stalled:
                abandoned_.store(true, std::memory_order_relaxed);
                bytesDropped_.fetch_add(left, std::memory_order_relaxed);
                return;
        }
    }
}

BinaryAudioOutputHandler::Wait BinaryAudioOutputHandler::waitUntilWritable(
    Clock::time_point stalledSince) const noexcept {
    pollfd descriptor{fd_, POLLOUT, 0};
    for (;;) {
        int timeout = static_cast<int>(kWaitSlice.count());
        if (shuttingDown_.load(std::memory_order_acquire)) {
            // A reader that stalled long before shutdown still gets the whole limit from then on.
            const Clock::time_point began{Clock::duration{shutdownBegan_.load(std::memory_order_relaxed)}};
            const Clock::time_point deadline =
                std::max(stalledSince, began) +
                std::chrono::nanoseconds{stallLimitNanoseconds_.load(std::memory_order_relaxed)};
            const Clock::time_point now = now_();
            if (now >= deadline) return Wait::stalled;
            const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            timeout = static_cast<int>(std::min<decltype(remaining)>(remaining, INT_MAX));
        }
        const int ready = poll_(&descriptor, 1, timeout);
        // Readiness with POLLERR or POLLHUP is left to the next write to report.
        if (ready > 0) return (descriptor.revents & POLLNVAL) == 0 ? Wait::writable : Wait::failed;
        if (ready < 0 && errno != EINTR) return Wait::failed;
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
