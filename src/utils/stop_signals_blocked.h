// Threads started while one of these lives inherit a mask without SIGINT and SIGTERM, so the stop
// signals reach the main thread, which waits for them, and never interrupt a real-time audio
// thread or the writer thread.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace brevlo {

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
