#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "utils/nonblocking_descriptor.h"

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

int systemPoll(pollfd* fds, nfds_t count, int timeoutMilliseconds) { return ::poll(fds, count, timeoutMilliseconds); }

NonBlockingTarget::NonBlockingTarget(int fd) : fd_(fd), write_(::write) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return;
    if (S_ISSOCK(status.st_mode)) {
        write_ = sendWithoutWaiting;
    } else if (S_ISFIFO(status.st_mode)) {
        if (const int own = openPipeWithoutBlocking(fd); own >= 0) {
            fd_ = own;
            own_ = true;
        }
    }
}

NonBlockingTarget::~NonBlockingTarget() {
    if (own_) ::close(fd_);
}

}  // namespace brevlo
