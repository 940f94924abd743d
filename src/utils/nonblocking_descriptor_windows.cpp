// Windows: the blocking fallback. An anonymous pipe cannot be switched to non-blocking writes
// (SetNamedPipeHandleState's PIPE_NOWAIT failed with error 6 on an anonymous pipe under Wine 8,
// measured; Microsoft documents PIPE_NOWAIT only for LAN Manager compatibility), so every write is
// one blocking WriteFile on the descriptor's handle and never reports EAGAIN: the writers' wait,
// and with it their stall limit during shutdown, is never reached. A reader that stops reading
// holds up the thread that writes until it reads again or closes the pipe.
//
// What would lift this (not done yet): a writer thread per descriptor that owns the blocking
// WriteFile, with write() handing it the bytes and answering EAGAIN while it is under way,
// systemPoll() waiting for its completion, and CancelSynchronousIo (processthreadsapi.h, Windows
// Vista and later) ending a stalled write once the stall limit has passed.
//
// WriteFile goes below the C runtime, so the runtime's text mode (LF written as CR LF, the default
// for a console program's standard descriptors under Wine 8, measured) never touches these bytes.
#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <windows.h>

#include <cerrno>

#include "utils/nonblocking_descriptor.h"

namespace brevlo {

namespace {

int errnoForWriteFailure(DWORD error) {
    switch (error) {
        // The reader has gone. Windows answers ERROR_NO_DATA (232, "the pipe is being closed")
        // as users report it; Wine 8 answered ERROR_PIPE_NOT_CONNECTED (233), measured. Both, and
        // ERROR_BROKEN_PIPE, end the stream as EPIPE does on POSIX.
        case ERROR_NO_DATA:
        case ERROR_PIPE_NOT_CONNECTED:
        case ERROR_BROKEN_PIPE: return EPIPE;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        case ERROR_INVALID_HANDLE: return EBADF;
        case ERROR_ACCESS_DENIED: return EACCES;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return ENOMEM;
        default: return EIO;
    }
}

ssize_t writeBlocking(int fd, const void* bytes, std::size_t count) {
    // msvcrt's _get_osfhandle answers INVALID_HANDLE_VALUE for a descriptor that is not open
    // (Microsoft's _get_osfhandle page); newer runtimes also call the invalid-parameter handler.
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    const DWORD length = count > MAXDWORD ? MAXDWORD : static_cast<DWORD>(count);
    DWORD written = 0;
    if (::WriteFile(handle, bytes, length, &written, nullptr)) return static_cast<ssize_t>(written);
    errno = errnoForWriteFailure(::GetLastError());
    return -1;
}

}  // namespace

int systemPoll(pollfd* fds, nfds_t count, int) {
    // Only a write that reported EAGAIN leads here, and writeBlocking never does: ready at once.
    for (nfds_t i = 0; i < count; ++i) fds[i].revents = static_cast<short>(fds[i].events & POLLOUT);
    return static_cast<int>(count);
}

NonBlockingTarget::NonBlockingTarget(int fd) : fd_(fd), write_(writeBlocking) {}

NonBlockingTarget::~NonBlockingTarget() = default;

}  // namespace brevlo
