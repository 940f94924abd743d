#include "platform/posix/self_pipe_run_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cmath>
#include <system_error>

namespace brevlo::hw {

namespace {

void makeNonBlockingCloexec(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace

SelfPipeRunLoop::SelfPipeRunLoop() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    readFd_ = fds[0];
    writeFd_ = fds[1];
    makeNonBlockingCloexec(readFd_);
    makeNonBlockingCloexec(writeFd_);
}

SelfPipeRunLoop::~SelfPipeRunLoop() {
    ::close(readFd_);
    ::close(writeFd_);
}

RunLoopResult SelfPipeRunLoop::runInMode(double seconds) {
    using Clock = std::chrono::steady_clock;
    // A wait "for ever" must not become a deadline that overflows the clock.
    const bool forever = !(seconds < kRunLoopForever);
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(std::clamp(seconds, 0.0, 1.0e6)));
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd pfd{readFd_, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, forever ? -1 : static_cast<int>(std::clamp<long long>(left, 0, INT_MAX)));
        if (ready > 0) {
            char drain[64];
            while (::read(readFd_, drain, sizeof drain) > 0) {
            }
            return RunLoopResult::stopped;
        }
        if (ready == 0) return RunLoopResult::timedOut;
        if (errno != EINTR) return RunLoopResult::timedOut;
        // Interrupted by a signal: its handler has written to the pipe if it asked to stop.
    }
}

void SelfPipeRunLoop::stop() noexcept {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(writeFd_, &byte, 1);  // a full pipe already holds a stop
    errno = saved;
}

}  // namespace brevlo::hw
