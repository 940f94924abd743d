/*
 * Loops on write, dropping from the view what each call took, so a short write resumes at the
 * first unsent byte.
 */
#include "utils/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace brevlo {

void writeAll(int fd, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace brevlo
