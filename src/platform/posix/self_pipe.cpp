/*
 * Turns a pipe into a wake-up flag: signal() makes the read end readable and drain() empties it,
 * so several signals before one drain count as a single wake-up.
 */
#include "platform/posix/self_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace brevlo::posix {

namespace {

bool makeNonBlockingCloexec(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags != -1 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != -1 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) != -1;
}

}  // namespace

SelfPipe::SelfPipe() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    readFd_ = fds[0];
    writeFd_ = fds[1];
    if (!makeNonBlockingCloexec(readFd_) || !makeNonBlockingCloexec(writeFd_)) {
        // A constructor that throws gets no destructor call, so both ends are closed here, with
        // errno saved first because close() may overwrite it.
        const int error = errno;
        ::close(readFd_);
        ::close(writeFd_);
        throw std::system_error(error, std::generic_category(), "fcntl");
    }
}

SelfPipe::~SelfPipe() {
    ::close(readFd_);
    ::close(writeFd_);
}

void SelfPipe::signal() noexcept {
    const int saved = errno;
    const char byte = 1;
    // Only an interrupted write is retried; EAGAIN from a full pipe ends the loop.
    while (::write(writeFd_, &byte, 1) == -1 && errno == EINTR) {
    }
    errno = saved;
}

bool SelfPipe::drain() noexcept {
    bool pending = false;
    char bytes[64];
    for (;;) {
        // With 100 bytes pending, reads return 64, then 36, then fail with EAGAIN, which returns
        // true.
        const ssize_t n = ::read(readFd_, bytes, sizeof bytes);
        if (n > 0) {
            pending = true;
        } else if (n == -1 && errno == EINTR) {
            continue;
        } else {
            return pending;
        }
    }
}

}  // namespace brevlo::posix
