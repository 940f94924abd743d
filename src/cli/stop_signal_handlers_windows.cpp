// Windows has no SIGINT or SIGTERM from outside: a console delivers control events instead, each
// on a new thread that the system starts in the process (Microsoft's HandlerRoutine page). Ctrl-C
// and Ctrl-Break stand for SIGINT; closing the console, logoff and shutdown for SIGTERM. The C
// runtime's SIGINT and SIGTERM are hooked too, so that raise() takes the same way.
//
// A parent that shares no console with Brevlo (a client library, a service) can send it no event
// at all, and TerminateProcess would cut the stream short. So the end of a pipe on standard input
// is a stop as well: the parent closes its end, and the run ends as it does after Ctrl-C. Only a
// pipe is watched: a console, NUL or a file on standard input never stops a run, so that an
// interactive run and `brevlo.exe < NUL` go on until a signal as they always have.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <csignal>

#include "cli/stop_signal_handlers.h"

namespace brevlo {

namespace {

std::atomic<StopSignalHandler> installed{nullptr};

// Reads standard input until its end and ignores what comes. A synchronous read of an anonymous
// pipe whose write ends are all closed fails with ERROR_BROKEN_PIPE (Microsoft's ReadFile page,
// "Pipes", and "Anonymous Pipe Operations"); under Wine, a Unix pipe inherited on descriptor 0
// reads as the end of a file instead, TRUE with no bytes (measured under Wine 8: the wineserver
// makes a Unix descriptor an object of type FD_TYPE_CHAR, server/file.c file_get_fd_type, for
// which NtReadFile in dlls/ntdll/unix/file.c answers STATUS_END_OF_FILE). Both are the end. Any
// other failure is not a request to stop: the thread just ends.
//
// It is never joined. The process's exit ends it where it waits (ExitProcess ends every other
// thread first, Microsoft's ExitProcess page), and it holds nothing that the exit could wait for:
// no lock, no heap memory, and no C runtime descriptor (ReadFile on the handle itself; _read would
// hold descriptor 0's lock). Cancelling the read with CancelSynchronousIo would need a join that
// retries until the read has begun, for a thread that has nothing to clean up.
DWORD WINAPI watchStandardInput(void* input) {
    char ignored[512];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(static_cast<HANDLE>(input), ignored, sizeof ignored, &got, nullptr)) {
            if (::GetLastError() != ERROR_BROKEN_PIPE) return 0;
            break;
        }
        if (got == 0) break;
    }
    if (const StopSignalHandler handler = installed.load()) handler(kStandardInputClosed);
    return 0;
}

// Standard input is a handle for synchronous IO, whose operations "are serialized" (CreateFile's
// page, FILE_FLAG_OVERLAPPED): while the read waits, another call on it may wait behind it (that a
// query such as GetFileType does too is a guess). Nothing else here touches standard input once
// the run has begun; the standard descriptors are checked before.
bool startWatchingStandardInput() {
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    if (::GetFileType(input) != FILE_TYPE_PIPE) return false;
    const HANDLE thread =
        ::CreateThread(nullptr, 64 * 1024, watchStandardInput, input, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) return false;
    ::CloseHandle(thread);
    return true;
}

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
    // After the handler is in place, so that an end that has come already is seen as a stop.
    static const bool watching = startWatchingStandardInput();
    (void)watching;
}

}  // namespace brevlo
