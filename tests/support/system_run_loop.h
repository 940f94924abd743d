// The main thread's wait of this system, for brevlo-sim: system_run_loop_posix.cpp (the
// self-pipe run loop), system_run_loop_windows.cpp (the event run loop).
#pragma once

#include <memory>

#include "platform/audio_hardware.h"

namespace brevlo::test {

std::unique_ptr<hw::RunLoop> makeSystemRunLoop();

}  // namespace brevlo::test
