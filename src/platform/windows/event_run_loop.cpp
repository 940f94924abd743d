#include "platform/windows/event_run_loop.h"

#include <algorithm>
#include <chrono>

namespace brevlo::windows {

hw::RunLoopResult EventRunLoop::runInMode(double seconds) {
    // A wait "for ever" must not become a timeout that overflows: WaitForSingleObject's INFINITE.
    if (!(seconds < hw::kRunLoopForever)) {
        stopped_.wait();
        return hw::RunLoopResult::stopped;
    }
    const auto timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(std::clamp(seconds, 0.0, 1.0e6)));
    return stopped_.wait(timeout) ? hw::RunLoopResult::stopped : hw::RunLoopResult::timedOut;
}

void EventRunLoop::stop() noexcept { stopped_.signal(); }

}  // namespace brevlo::windows
