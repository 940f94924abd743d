// Windows has no SIGINT or SIGTERM from outside: a console delivers control events instead, each
// on a new thread that the system starts in the process (Microsoft's HandlerRoutine page). Ctrl-C
// and Ctrl-Break stand for SIGINT; closing the console, logoff and shutdown for SIGTERM. The C
// runtime's SIGINT and SIGTERM are hooked too, so that raise() takes the same way.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <csignal>

#include "cli/stop_signal_handlers.h"

namespace brevlo {

namespace {

std::atomic<StopSignalHandler> installed{nullptr};

void handleRaised(int signal) {
    // The C runtime puts SIG_DFL back before it calls a handler (Microsoft's signal page).
    std::signal(signal, handleRaised);
    if (const StopSignalHandler handler = installed.load()) handler(signal);
}

BOOL WINAPI handleControlEvent(DWORD event) {
    const StopSignalHandler handler = installed.load();
    if (handler == nullptr) return FALSE;
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            handler(SIGINT);
            // Handled: the default handler, which calls ExitProcess, is not called after it.
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            handler(SIGTERM);
            // Whatever a handler of these returns, the system ends the process once it returns
            // (HandlerRoutine's and "CTRL+CLOSE Signal"'s pages), and on its own after a timeout.
            // So this thread never returns: the main thread's shutdown runs to its end, and the
            // process exit that follows ends this thread with it. The shutdown's stall limit
            // keeps that within the 5 s that a closing console is reported to allow (a figure
            // users give; the pages say only that a timeout applies). Logoff and shutdown reach
            // only processes that have not loaded user32.dll, services in practice (same page).
            ::Sleep(INFINITE);
            return TRUE;
        default: return FALSE;
    }
}

}  // namespace

void installStopSignalHandlers(StopSignalHandler handler) {
    installed.store(handler);
    std::signal(SIGINT, handleRaised);
    std::signal(SIGTERM, handleRaised);
    // Added last, so called first: the C runtime's own console handler (behind its SIGINT) is
    // never reached while this one handles the event (HandlerRoutine: "last registered, first
    // called"). Adding it again on a later run adds nothing that changes the outcome.
    static const bool added = ::SetConsoleCtrlHandler(handleControlEvent, TRUE) != 0;
    (void)added;
}

}  // namespace brevlo
