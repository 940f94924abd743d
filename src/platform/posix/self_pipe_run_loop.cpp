#include "platform/posix/self_pipe_run_loop.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>

namespace brevlo::posix {

hw::RunLoopResult SelfPipeRunLoop::runInMode(double seconds) {
    using Clock = std::chrono::steady_clock;
    // A wait "for ever" must not become a deadline that overflows the clock.
    const bool forever = !(seconds < hw::kRunLoopForever);
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(std::clamp(seconds, 0.0, 1.0e6)));
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd pfd{pipe_.readFd(), POLLIN, 0};
        const int ready = ::poll(&pfd, 1, forever ? -1 : static_cast<int>(std::clamp<long long>(left, 0, INT_MAX)));
        if (ready > 0) {
            pipe_.drain();
            return hw::RunLoopResult::stopped;
        }
        if (ready == 0) return hw::RunLoopResult::timedOut;
        if (errno != EINTR) return hw::RunLoopResult::timedOut;
        // Interrupted by a signal: its handler has written to the pipe if it asked to stop.
    }
}

void SelfPipeRunLoop::stop() noexcept { pipe_.signal(); }

}  // namespace brevlo::posix
