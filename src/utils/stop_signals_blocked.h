// Threads started while one of these lives inherit a mask without SIGINT and SIGTERM, so the stop
// signals reach the main thread, which waits for them, and never interrupt a real-time audio
// thread or the writer thread.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace brevlo {

// Blocks the stop signals on the calling thread for its life and restores the previous mask after;
// made on the main thread around every call that starts a thread (the connection's loop, the
// stream's data thread, the IO thread).
class StopSignalsBlocked {
public:
    StopSignalsBlocked() {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGINT);
        sigaddset(&blocked, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
    }
    ~StopSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

    StopSignalsBlocked(const StopSignalsBlocked&) = delete;
    StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

private:
    sigset_t previous_;
};

}  // namespace brevlo
