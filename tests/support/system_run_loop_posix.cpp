/*
 * Hands the caller sole ownership of a new self-pipe run loop.
 */
#include "platform/posix/self_pipe_run_loop.h"
#include "support/system_run_loop.h"

namespace brevlo::test {

std::unique_ptr<hw::RunLoop> makeSystemRunLoop() { return std::make_unique<posix::SelfPipeRunLoop>(); }

}  // namespace brevlo::test
