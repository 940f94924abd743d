/*
 * Opens a 65536-byte binary pipe; zero from _pipe becomes true.
 */
#include <fcntl.h>
#include <io.h>

#include "support/test_pipe.h"

namespace brevlo::test {

bool makePipe(int fds[2]) { return ::_pipe(fds, 65536, _O_BINARY) == 0; }

}  // namespace brevlo::test
