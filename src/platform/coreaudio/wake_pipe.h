#pragma once

namespace brevlo::coreaudio {

// A pipe through which a signal handler wakes the main thread: signal() only writes one byte,
// which is async-signal-safe, and a wake-up sent before anyone waits stays pending until drain().
class WakePipe {
public:
    // Throws std::system_error when no pipe can be made.
    WakePipe();
    ~WakePipe();

    WakePipe(const WakePipe&) = delete;
    WakePipe& operator=(const WakePipe&) = delete;

    // Never blocks: a full pipe already holds a wake-up.
    void signal() noexcept;
    // Empties the pipe; true when at least one wake-up was pending.
    bool drain() noexcept;
    // Readable while a wake-up is pending.
    int readFd() const { return readFd_; }

private:
    int readFd_ = -1;
    int writeFd_ = -1;
};

}  // namespace brevlo::coreaudio
