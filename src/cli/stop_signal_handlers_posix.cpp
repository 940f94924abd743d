#include <signal.h>

#include "cli/stop_signal_handlers.h"

namespace brevlo {

void installStopSignalHandlers(StopSignalHandler handler) {
    struct sigaction action {};
    action.sa_handler = handler;
    // Neither handler runs inside the other: each records the first signal only once.
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace brevlo
