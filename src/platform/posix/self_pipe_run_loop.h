#pragma once

#include <atomic>

#include "platform/audio_hardware.h"

namespace brevlo::hw {

// The main thread's wait as a poll on a self-pipe: stop() writes one byte, which is
// async-signal-safe, so a signal handler can end the wait at once. A stop that arrives before
// the wait begins is kept and ends the next wait immediately.
class SelfPipeRunLoop : public RunLoop {
public:
    SelfPipeRunLoop();
    ~SelfPipeRunLoop() override;

    SelfPipeRunLoop(const SelfPipeRunLoop&) = delete;
    SelfPipeRunLoop& operator=(const SelfPipeRunLoop&) = delete;

    // Never reports `finished`: a pipe has no notion of an empty run loop.
    RunLoopResult runInMode(double seconds) override;
    void stop() noexcept override;

private:
    int readFd_ = -1;
    int writeFd_ = -1;
};

}  // namespace brevlo::hw
