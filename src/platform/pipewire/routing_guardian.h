// Gives a killed run's muted streams back where they were. A run that is killed cannot delete
// its routing keys, and the session manager sends a stream whose target is gone to the default
// sink (policy-node.lua:683-685 in WirePlumber 0.4.13), not to the sink the user had chosen. So a
// small process, forked before any thread starts, makes and owns the parks of the run's muted
// taps (asked over a pipe). When the pipe closes while a park is still there (its parent died),
// it releases what routes there exactly as a clean stop would (the routing planner's stop: to
// another muted run that taps the stream, or back where it was), waits until the session manager
// has moved those streams, and only then lets the park go: no stream passes through the default
// sink on its way.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

struct pw_core;
struct pw_proxy;

namespace brevlo::pw {

// A park: the silent sink that a muted tap routes its streams to (see routing_planner.h), owned
// by the client of `core`. Nullptr if the server refuses.
pw_proxy* makeParkNode(pw_core* core, const std::string& parkName);

class RoutingGuardian {
public:
    // Forks the guardian. Call while the process has one thread; nullptr if it cannot fork.
    static std::unique_ptr<RoutingGuardian> start();
    ~RoutingGuardian();

    RoutingGuardian(const RoutingGuardian&) = delete;
    RoutingGuardian& operator=(const RoutingGuardian&) = delete;

    // Makes the park of this capture node (parkNameFor); a muted tap routes streams there.
    void guard(const std::string& captureName);
    // The tap has given its streams back itself: the park goes.
    void release(const std::string& captureName);

    // The guardian's side: reads the pipe until it closes, then does the clean-up if needed.
    // Returns the process's exit status.
    static int run(int pipe);

private:
    explicit RoutingGuardian(int pipe) : pipe_(pipe) {}
    void send(char what, const std::string& captureName);

    int pipe_;
};

}  // namespace brevlo::pw
