/*
 * Waits in poll() round by round, asking for the deadline anew each time, so that a shutdown
 * beginning mid-wait is noticed after about one slice.
 */
#include "utils/nonblocking_descriptor.h"

#include <algorithm>
#include <cerrno>
#include <climits>

namespace brevlo {

WritableWait waitUntilWritable(int fd, PollFunction poll, ClockFunction now,
                               FunctionRef<std::optional<SteadyClock::time_point>()> deadline) noexcept {
    pollfd descriptor{fd, POLLOUT, 0};
    for (;;) {
        int timeout = static_cast<int>(kWritableWaitSlice.count());
        if (const std::optional<SteadyClock::time_point> end = deadline()) {
            const SteadyClock::time_point current = now();
            if (current >= *end) return WritableWait::stalled;
            // Rounded up: 0.4 ms left gives a timeout of 1, where 0 would make poll() return at
            // once and this loop spin until the deadline.
            const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(*end - current).count();
            timeout = static_cast<int>(std::min<decltype(remaining)>(remaining, INT_MAX));
        }
        const int ready = poll(&descriptor, 1, timeout);
        if (ready > 0) {
            if ((descriptor.revents & POLLNVAL) == 0) return WritableWait::writable;
            // poll() counts an invalid descriptor as ready, not as an error, so errno is set here.
            errno = EBADF;
            return WritableWait::failed;
        }
        if (ready < 0 && errno != EINTR) return WritableWait::failed;
    }
}

}  // namespace brevlo
