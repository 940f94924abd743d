// The stop signals, SIGINT and SIGTERM, as each system delivers them: POSIX signals
// (stop_signal_handlers_posix.cpp), or console control events on Windows
// (stop_signal_handlers_windows.cpp), where the end of a pipe on standard input asks for a stop
// too: a parent that shares no console with Brevlo has no other way to ask. Installed by the run
// sequence on the main thread.
#pragma once

namespace brevlo {

// What the handler receives when standard input, a pipe, reached its end (Windows only). No
// system numbers a signal below zero.
inline constexpr int kStandardInputClosed = -1;

// Called with SIGINT, SIGTERM or kStandardInputClosed on whichever thread the system delivers the
// stop on: a signal handler on POSIX, a thread that the system starts for the event, or the thread
// that reads standard input, on Windows. It may only record the signal and wake the main thread's
// wait (async-signal-safe), and must return promptly.
using StopSignalHandler = void (*)(int signal);

// Installs `handler` for both stop signals (and, on Windows, for the end of standard input); they
// stay installed once run() returns. Calling it again replaces the handler.
void installStopSignalHandlers(StopSignalHandler handler);

}  // namespace brevlo
