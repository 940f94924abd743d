/*
 * Hands the caller sole ownership of a new event run loop.
 */
#include "platform/windows/event_run_loop.h"
#include "support/system_run_loop.h"

namespace brevlo::test {

std::unique_ptr<hw::RunLoop> makeSystemRunLoop() { return std::make_unique<windows::EventRunLoop>(); }

}  // namespace brevlo::test
