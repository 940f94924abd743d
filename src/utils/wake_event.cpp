#include "utils/wake_event.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <climits>
#include <system_error>

#if defined(__APPLE__) || defined(BREVLO_WAKE_DISPATCH)
#include <dispatch/dispatch.h>
#define BREVLO_WAKE_USES_DISPATCH 1
#else
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#endif

namespace brevlo {

#ifdef BREVLO_WAKE_USES_DISPATCH

// A dispatch semaphore. <dispatch/semaphore.h> promises only that a signal wakes a waiting
// thread; that dispatch_semaphore_signal takes no lock and never blocks, so that Core Audio's IO
// thread may call it, is what audio code on macOS commonly relies on (an atomic increment, and a
// Mach semaphore signal only when a thread waits), not something Apple documents: a guess.
WakeEvent::WakeEvent() : semaphore_(dispatch_semaphore_create(0)) {
    if (semaphore_ == nullptr) throw std::system_error(ENOMEM, std::generic_category(), "dispatch_semaphore_create");
}

WakeEvent::~WakeEvent() { dispatch_release(static_cast<dispatch_semaphore_t>(semaphore_)); }

void WakeEvent::signal() noexcept { dispatch_semaphore_signal(static_cast<dispatch_semaphore_t>(semaphore_)); }

bool WakeEvent::wait(std::chrono::nanoseconds timeout) noexcept {
    const auto nanoseconds = static_cast<std::int64_t>(std::max<std::chrono::nanoseconds::rep>(timeout.count(), 0));
    return dispatch_semaphore_wait(static_cast<dispatch_semaphore_t>(semaphore_),
                                   dispatch_time(DISPATCH_TIME_NOW, nanoseconds)) == 0;
}

void WakeEvent::wait() noexcept {
    dispatch_semaphore_wait(static_cast<dispatch_semaphore_t>(semaphore_), DISPATCH_TIME_FOREVER);
}

#else

WakeEvent::WakeEvent() : eventFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (eventFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

WakeEvent::~WakeEvent() { ::close(eventFd_); }

void WakeEvent::signal() noexcept {
    const int saved = errno;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(eventFd_, &one, sizeof one);  // a full counter already wakes
    errno = saved;
}

namespace {
bool waitReadable(int fd, int timeoutMilliseconds) noexcept {
    pollfd pfd{fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&pfd, 1, timeoutMilliseconds);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
    return true;
}
}  // namespace

bool WakeEvent::wait(std::chrono::nanoseconds timeout) noexcept {
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    return waitReadable(eventFd_, static_cast<int>(std::clamp<long long>(milliseconds, 0, INT_MAX)));
}

void WakeEvent::wait() noexcept { waitReadable(eventFd_, -1); }

#endif

}  // namespace brevlo
