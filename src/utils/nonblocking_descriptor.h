// Writing to a descriptor whose reader may stall, without ever blocking inside write(): the
// writer waits in poll() instead, where it can see shutdown begin and give up.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>

#include "utils/function_ref.h"

namespace brevlo {

using WriteFunction = ssize_t (*)(int fd, const void* bytes, std::size_t count);
using PollFunction = int (*)(pollfd* fds, nfds_t count, int timeoutMilliseconds);
using SteadyClock = std::chrono::steady_clock;
using ClockFunction = SteadyClock::time_point (*)() noexcept;

inline SteadyClock::time_point steadyNow() noexcept { return SteadyClock::now(); }

// How `fd` is written without blocking inside write(), and without touching the flags of the
// open file description that the reader shares with us: a pipe gets a description of its own
// with O_NONBLOCK (where the platform can open one), a socket is written with MSG_DONTWAIT, and
// anything else (a file, a terminal) is written as it is.
struct NonBlockingTarget {
    int fd;
    WriteFunction write;
    int ownFd;  // -1, or `fd` when it is the caller's to close
};
NonBlockingTarget nonBlockingTarget(int fd);

// How often a wait without deadline looks whether one has come.
constexpr std::chrono::milliseconds kWritableWaitSlice{100};

enum class WritableWait { writable, stalled, failed };

// Waits until `fd` takes more bytes. `deadline` is asked before every slice: none yet means wait
// on (in slices of kWritableWaitSlice); once it has passed, the wait ends as `stalled`. A failed
// poll (other than EINTR) or an invalid descriptor ends it as `failed`, with errno set (EBADF for
// the latter). Readiness with POLLERR or POLLHUP is left to the next write to report.
WritableWait waitUntilWritable(int fd, PollFunction poll, ClockFunction now,
                               FunctionRef<std::optional<SteadyClock::time_point>()> deadline) noexcept;

}  // namespace brevlo
