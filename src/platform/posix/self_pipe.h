// The self-pipe trick, once for every platform.
#pragma once

namespace brevlo::posix {

// The pipe through which a signal handler, or any other thread, wakes the main thread's wait:
// signal() only writes one byte, which is async-signal-safe, and a wake-up sent before anyone
// waits stays pending until drain(). Both ends are non-blocking and close on exec. signal() on
// any thread or in a signal handler; drain() and readFd() on the waiting thread.
class SelfPipe {
public:
    // Throws std::system_error when no pipe can be made or its ends cannot be set up.
    SelfPipe();
    ~SelfPipe();

    SelfPipe(const SelfPipe&) = delete;
    SelfPipe& operator=(const SelfPipe&) = delete;

    // Never blocks, and leaves errno as it was: a full pipe already holds a wake-up.
    void signal() noexcept;
    // Empties the pipe; true when at least one wake-up was pending.
    bool drain() noexcept;
    // Readable while a wake-up is pending.
    int readFd() const { return readFd_; }

private:
    int readFd_ = -1;
    int writeFd_ = -1;
};

}  // namespace brevlo::posix
