/*
 * Wraps POSIX pipe, whose zero return on success becomes true.
 */
#include <unistd.h>

#include "support/test_pipe.h"

namespace brevlo::test {

bool makePipe(int fds[2]) { return ::pipe(fds) == 0; }

}  // namespace brevlo::test
