#include "platform/posix/self_pipe_run_loop.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace brevlo::posix {

hw::RunLoopResult SelfPipeRunLoop::runInMode(double seconds) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(std::max(0.0, seconds)));
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd pfd{pipe_.readFd(), POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(std::max<long long>(0, left)));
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
