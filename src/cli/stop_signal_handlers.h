// The stop signals, SIGINT and SIGTERM, as each system delivers them: POSIX signals
// (stop_signal_handlers_posix.cpp), or console control events on Windows
// (stop_signal_handlers_windows.cpp). Installed by the run sequence on the main thread.
#pragma once

namespace brevlo {

// Called with SIGINT or SIGTERM on whichever thread the system delivers the stop on: a signal
// handler on POSIX, a thread that the system starts for the event on Windows. It may only record
// the signal and wake the main thread's wait (async-signal-safe), and must return promptly.
using StopSignalHandler = void (*)(int signal);

// Installs `handler` for both stop signals; they stay installed once run() returns. Calling it
// again replaces the handler.
void installStopSignalHandlers(StopSignalHandler handler);

}  // namespace brevlo
