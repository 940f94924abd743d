// Carries out a tap's routing plan (routing_planner.h) on the server: our own links into the
// capture node, the park of a muted tap, and the "default" metadata keys that route streams to
// it. Runs on the loop thread (on every graph change) and under the connection's lock from the
// main thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/pipewire/capture_stream.h"
#include "platform/pipewire/pipewire_connection.h"
#include "platform/pipewire/routing_guardian.h"
#include "platform/pipewire/routing_planner.h"
#include "platform/pipewire/tap_selection.h"

struct pw_proxy;
struct spa_source;

namespace brevlo::pw {

// One per capture stream that has a tap. Owns the links it made into the capture node, the park
// of a muted tap, the records the planner keeps, and a timer on the loop for the next step that is
// due. Every method runs with the connection's lock held.
class TapRouter {
public:
    // `guardian` (may be null) is told while streams are routed to our park.
    TapRouter(PipeWireConnection& connection, CaptureStream& stream, TapSelection selection,
              RoutingGuardian* guardian = nullptr);
    ~TapRouter();

    TapRouter(const TapRouter&) = delete;
    TapRouter& operator=(const TapRouter&) = delete;

    const TapSelection& selection() const { return selection_; }

    // A muted tap makes its park first and waits (releasing the lock) until the session manager
    // has given it its ports, so that the first plan can route streams there.
    void start();
    void reconcile();
    // Removes our links, gives every parked stream back (to another muted run that taps it, or
    // where it was), waits until the session manager has moved them, then removes the park.
    void stop();

private:
    struct OwnLink;

    void createPark();
    void destroyPark();
    void createLink(const PlannedLink& planned, std::uint32_t captureNode);
    void armTimer(Clock::time_point due);
    void scheduleReconcile();
    RoutingContext context(bool stopping) const;

    PipeWireConnection& connection_;
    CaptureStream& stream_;
    TapSelection selection_;
    const std::string parkName_;  // empty for an unmuted tap
    RoutingGuardian* guardian_;
    bool active_ = false;
    pw_proxy* park_ = nullptr;
    RoutingState state_;  // what the planner keeps between plans; our links' records among it
    std::map<PlannedLink, std::unique_ptr<OwnLink>> proxies_;
    spa_source* timer_ = nullptr;
    spa_source* deferred_ = nullptr;
};

}  // namespace brevlo::pw
