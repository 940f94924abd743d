// The one place where a routing plan (routing_planner.h) reaches the server: the router of a live
// run and the guardian of a killed one apply their plans here, so that both write the same keys
// in the same order and say the same things.
#pragma once

#include <string>
#include <vector>

#include "platform/pipewire/pipewire_connection.h"
#include "platform/pipewire/routing_planner.h"

namespace brevlo::pw {

// Writes the plan's metadata changes in order and logs what it says. With the connection's lock.
void applyRoutingActions(PipeWireConnection& connection, const std::vector<RoutingAction>& actions);

// How long a stop waits for the session manager to move the released streams out of a park: it
// does so in 5-16 ms (measured). The park stays until then, so that no stream is sent to the
// default sink on its way back.
inline constexpr double kReleaseTimeout = 0.5;

// The stop of a muted tap, by its run or by its guardian: applies the stopping plan of the
// capture node `captureName` (every stream routed to its park given back), then waits, releasing
// the lock, until no stream is linked into the park or kReleaseTimeout has passed.
void releaseParkedStreams(PipeWireConnection& connection, const RoutingPlan& stoppingPlan,
                          const std::string& parkName);

}  // namespace brevlo::pw
