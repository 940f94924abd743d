// Writing to a descriptor whose reader may stall, without ever blocking inside write(): the
// writer waits in poll() instead, where it can see shutdown begin and give up. What a descriptor
// is opened as differs per system (nonblocking_descriptor_posix.cpp, _windows.cpp); the wait is
// shared.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>

#include "utils/descriptor_system.h"
#include "utils/function_ref.h"

namespace brevlo {

using WriteFunction = ssize_t (*)(int fd, const void* bytes, std::size_t count);
using PollFunction = int (*)(pollfd* fds, nfds_t count, int timeoutMilliseconds);
using SteadyClock = std::chrono::steady_clock;
using ClockFunction = SteadyClock::time_point (*)() noexcept;

inline SteadyClock::time_point steadyNow() noexcept { return SteadyClock::now(); }

// A descriptor to write without blocking inside write(), and without touching the flags of the
// open file description that the reader shares with us: a pipe gets a description of its own
// with O_NONBLOCK (where the platform can open one, closed with this object), a socket is written
// with MSG_DONTWAIT, and anything else (a file, a terminal) is written as it is. Owns only the
// description it opened; write() may come from any thread.
//
// On Windows a pipe or a console is written by a thread of the target's own, which alone waits in
// the blocking WriteFile: write() hands it the bytes and answers EAGAIN while it writes, and
// systemPoll() waits for it to finish, so the writers' stall limit acts as on POSIX; a file is
// written as it is (nonblocking_descriptor_windows.cpp says why and how).
class NonBlockingTarget {
public:
    explicit NonBlockingTarget(int fd);
    // `fd` as it is, through `write`: a seam for tests.
    NonBlockingTarget(int fd, WriteFunction writeFunction) : fd_(fd), write_(writeFunction) {}
    ~NonBlockingTarget();

    NonBlockingTarget(const NonBlockingTarget&) = delete;
    NonBlockingTarget& operator=(const NonBlockingTarget&) = delete;

    int fd() const noexcept { return fd_; }
    ssize_t write(const void* bytes, std::size_t count) const noexcept { return write_(fd_, bytes, count); }

private:
    int fd_;
    WriteFunction write_;
    bool own_ = false;
};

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
