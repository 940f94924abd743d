// SetConsoleCtrlHandler's handlers run on a thread that the system creates for each event
// (Microsoft's HandlerRoutine page), never on one of ours: there is nothing to keep off them.
#include "utils/stop_signals_blocked.h"

namespace brevlo {

StopSignalsBlocked::StopSignalsBlocked() : previous_{} {}

StopSignalsBlocked::~StopSignalsBlocked() = default;

}  // namespace brevlo
