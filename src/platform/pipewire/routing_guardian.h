// Gives a killed run's muted streams back where they were. A run that is killed cannot delete
// its routing keys, and the session manager then sends a stream whose target is gone to the
// default sink (policy-node.lua:683-685 in WirePlumber 0.4.13), not to the sink the user had
// chosen. So a small process, forked before any thread starts, waits on a pipe; when the pipe
// closes while a muted tap was under way (its parent died), it connects, releases what still
// routes to that tap exactly as a clean stop would (the routing planner's stop), and exits.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace brevlo::pw {

class RoutingGuardian {
public:
    // Forks the guardian. Call while the process has one thread; nullptr if it cannot fork.
    static std::unique_ptr<RoutingGuardian> start();
    ~RoutingGuardian();

    RoutingGuardian(const RoutingGuardian&) = delete;
    RoutingGuardian& operator=(const RoutingGuardian&) = delete;

    // A muted tap routes streams to this capture node's park from now on.
    void guard(const std::string& captureName);
    // It has given them back itself.
    void release(const std::string& captureName);

    // The guardian's side: reads the pipe until it closes, then does the clean-up if needed.
    // Returns the process's exit status.
    static int run(int pipe);

private:
    RoutingGuardian(int pipe, pid_t pid) : pipe_(pipe), pid_(pid) {}
    void send(char what, const std::string& captureName);

    int pipe_;
    pid_t pid_;
};

}  // namespace brevlo::pw
