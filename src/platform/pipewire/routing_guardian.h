// Gives a killed run's muted streams back where they were. A run that is killed cannot delete
// its routing keys, and the session manager sends a stream whose target is gone to the default
// sink (policy-node.lua:683-685 in WirePlumber 0.4.13), not to the sink the user had chosen. So a
// muted run forks a small process before any thread starts, which makes and owns the parks of the
// run's muted taps (asked over a socket, and answering once each park exists). Idle, it holds a
// bare connection that follows nothing. When the socket closes while a park is still there (its
// parent died), it connects again with a view of the graph, releases what routes there exactly
// as a clean stop would (the routing planner's stop, through the same executor: to another
// muted run that taps the stream, or back where it was), waits until the session manager has
// moved those streams, and only then lets the park go: no stream passes through the default sink
// on its way. After a clean stop it has nothing left to do and ends at once.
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

    // Has the park of this capture node (parkNameFor) made, and waits up to `timeoutSeconds` for
    // the answer. False if the guardian could not make it, or is gone: the tap makes its own.
    bool guard(const std::string& captureName, double timeoutSeconds);
    // The tap has given its streams back itself: the park goes.
    void release(const std::string& captureName);

    // The guardian's side: reads the socket until it closes, then does the clean-up if needed.
    // Returns the process's exit status.
    static int run(int socket);

private:
    explicit RoutingGuardian(int socket) : socket_(socket) {}
    bool send(char what, const std::string& captureName);

    int socket_;
};

}  // namespace brevlo::pw
