// A wake-up that a real-time thread may give: signal() is one non-blocking call into the kernel
// (an eventfd write on Linux, a dispatch semaphore on macOS, an event on Windows:
// wake_event_windows.cpp), takes no lock in user space and
// allocates nothing. One thread waits; signals given while nobody waits are kept, several of
// them wake the waiter once or more, never zero times.
#pragma once

#include <chrono>

namespace brevlo {

class WakeEvent {
public:
    // Throws std::system_error when the kernel object cannot be made.
    WakeEvent();
    ~WakeEvent();

    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    // Any thread, the audio thread included.
    void signal() noexcept;
    // The waiting thread: returns once signalled (true) or after `timeout` (false).
    bool wait(std::chrono::nanoseconds timeout) noexcept;
    void wait() noexcept;

private:
#if defined(__APPLE__) || defined(BREVLO_WAKE_DISPATCH) || defined(_WIN32)
    void* semaphore_ = nullptr;  // a dispatch_semaphore_t; on Windows an auto-reset event's HANDLE
#else
    int eventFd_ = -1;
#endif
};

}  // namespace brevlo
