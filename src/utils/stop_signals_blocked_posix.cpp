/*
 * Saves the calling thread's mask while blocking two signals, and restores it on destruction,
 * which must therefore happen on the same thread.
 */
#include <pthread.h>
#include <signal.h>

#include <new>

#include "utils/stop_signals_blocked.h"

namespace brevlo {

static_assert(sizeof(sigset_t) <= sizeof(StopSignalsBlocked) && alignof(sigset_t) <= alignof(std::max_align_t),
              "a sigset_t fits the room kept for it");

StopSignalsBlocked::StopSignalsBlocked() {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    // SIG_BLOCK adds to the mask, so signals already blocked stay blocked.
    pthread_sigmask(SIG_BLOCK, &blocked, new (previous_) sigset_t);
}

StopSignalsBlocked::~StopSignalsBlocked() {
    pthread_sigmask(SIG_SETMASK, reinterpret_cast<const sigset_t*>(previous_), nullptr);
}

}  // namespace brevlo
