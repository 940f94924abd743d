// Threads started while one of these lives inherit a mask without SIGINT and SIGTERM, so the stop
// signals reach the main thread, which waits for them, and never interrupt a real-time audio
// thread or the writer thread. Windows has no signal masks: a console's Ctrl-C arrives on a thread
// the system starts for it, so there this does nothing (stop_signals_blocked_windows.cpp).
#pragma once

#include <cstddef>

namespace brevlo {

// Blocks the stop signals on the calling thread for its life and restores the previous mask after;
// made on the main thread around every call that starts a thread (the connection's loop, the
// stream's data thread, the IO thread).
class StopSignalsBlocked {
public:
    StopSignalsBlocked();
    ~StopSignalsBlocked();

    StopSignalsBlocked(const StopSignalsBlocked&) = delete;
    StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

private:
    // The previous mask, a sigset_t, kept without the system's header in ours.
    alignas(std::max_align_t) unsigned char previous_[128];
};

}  // namespace brevlo
