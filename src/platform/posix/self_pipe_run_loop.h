// The main thread's wait on POSIX alone, for the PipeWire layer and the simulated one.
#pragma once

#include "platform/audio_hardware.h"
#include "platform/posix/self_pipe.h"

namespace brevlo::posix {

// The main thread's wait as a poll on a self-pipe: stop() only signals the pipe, so a signal
// handler or another thread (a platform's device-lost handler) can end the wait at once. A stop
// that arrives before the wait begins is kept and ends the next wait immediately. runInMode() on
// the main thread; stop() anywhere.
class SelfPipeRunLoop : public hw::RunLoop {
public:
    // Throws std::system_error when the pipe cannot be made.
    SelfPipeRunLoop() = default;

    // Never reports `finished`: a pipe has no notion of an empty run loop.
    hw::RunLoopResult runInMode(double seconds) override;
    void stop() noexcept override;

private:
    SelfPipe pipe_;
};

}  // namespace brevlo::posix
