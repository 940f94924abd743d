// An auto-reset event. SetEvent is one call into the kernel that does not wait; a set event stays
// set until one wait consumes it, so signals given while nobody waits are kept and several of them
// wake once (Microsoft's CreateEventW and SetEvent pages). That SetEvent takes no user-space lock
// is what audio code on Windows relies on (WASAPI's own event-driven mode signals a thread this
// way), not a documented promise: a guess.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <system_error>

#include "utils/wake_event.h"

namespace brevlo {

WakeEvent::WakeEvent() : semaphore_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    if (semaphore_ == nullptr)
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "CreateEventW");
}

WakeEvent::~WakeEvent() { ::CloseHandle(semaphore_); }

void WakeEvent::signal() noexcept { ::SetEvent(semaphore_); }

bool WakeEvent::wait(std::chrono::nanoseconds timeout) noexcept {
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    // INFINITE is the largest DWORD: a finite wait stays below it.
    const auto bounded = static_cast<DWORD>(std::clamp<long long>(milliseconds, 0, INFINITE - 1));
    return ::WaitForSingleObject(semaphore_, bounded) == WAIT_OBJECT_0;
}

void WakeEvent::wait() noexcept { ::WaitForSingleObject(semaphore_, INFINITE); }

}  // namespace brevlo
