#include "cli/standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace brevlo {

namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

void putNullOn(int fd, int flags) {
    const int null = ::open("/dev/null", flags | O_CLOEXEC);
    if (null < 0) return;
    if (null != fd) {
        ::dup2(null, fd);  // dup2 leaves the copy without O_CLOEXEC
        ::close(null);
    } else {
        ::fcntl(fd, F_SETFD, 0);
    }
}

}  // namespace

bool reserveStandardDescriptors() {
    const bool stdoutOpen = isOpen(STDOUT_FILENO);
    // In this order, so that the lowest free descriptor that open() returns is the one we fill,
    // and stdout's slot stays empty rather than holding /dev/null: a closed stdout is refused.
    if (!isOpen(STDIN_FILENO)) putNullOn(STDIN_FILENO, O_RDONLY);
    if (!isOpen(STDERR_FILENO)) putNullOn(STDERR_FILENO, O_WRONLY);
    return stdoutOpen;
}

}  // namespace brevlo
