// The main thread's wait on Windows, for the WASAPI layer and the simulated one.
#pragma once

#include "platform/audio_hardware.h"
#include "utils/wake_event.h"

namespace brevlo::windows {

// The main thread's wait on an auto-reset event (WakeEvent): stop() is one SetEvent, which any
// thread may call, the thread that the system starts for a console control event included, and a
// stop that arrives before the wait begins stays set and ends the next wait at once. Nothing here
// pumps window messages: the layers that use it run COM in the multithreaded apartment, whose
// objects need no message loop on the waiting thread (Microsoft's "Multithreaded Apartments"
// page). runInMode() on the main thread; stop() anywhere.
class EventRunLoop : public hw::RunLoop {
public:
    // Throws std::system_error when the event cannot be made.
    EventRunLoop() = default;

    // Never reports `finished`: an event has no notion of an empty run loop.
    hw::RunLoopResult runInMode(double seconds) override;
    void stop() noexcept override;

private:
    WakeEvent stopped_;
};

}  // namespace brevlo::windows
