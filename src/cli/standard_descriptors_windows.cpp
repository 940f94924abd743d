// The C runtime's descriptors 0 to 2 over the process's standard handles. A descriptor with no
// handle behind it answers _get_osfhandle with INVALID_HANDLE_VALUE, or -2 where the process has
// no console and was given none (Microsoft's _get_osfhandle page): both count as closed here.
//
// Both output descriptors are put in binary mode first: a console program's standard descriptors
// start in text mode, in which the C runtime writes every line feed as CR LF (measured under Wine
// 8; Microsoft's _setmode page), and the help text and anything else that goes through stdio must
// reach the reader as written. The stream and the log lines go below the runtime (WriteFile) and
// never see the mode.
#include <fcntl.h>
#include <io.h>
#include <stdint.h>

#include "cli/standard_descriptors.h"

namespace brevlo {

namespace {

bool isOpen(int fd) {
    const intptr_t handle = ::_get_osfhandle(fd);
    return handle != -1 && handle != -2;
}

void putNullOn(int fd, int flags) {
    const int null = ::_open("NUL", flags | _O_BINARY | _O_NOINHERIT);
    if (null < 0) return;
    if (null != fd) {
        ::_dup2(null, fd);
        ::_close(null);
    }
}

}  // namespace

bool reserveStandardDescriptors() {
    const bool stdoutOpen = isOpen(1);
    if (!isOpen(0)) putNullOn(0, _O_RDONLY);
    if (!isOpen(2)) putNullOn(2, _O_WRONLY);
    if (stdoutOpen) ::_setmode(1, _O_BINARY);
    ::_setmode(2, _O_BINARY);
    return stdoutOpen;
}

}  // namespace brevlo
