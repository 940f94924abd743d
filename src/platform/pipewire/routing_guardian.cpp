#include "platform/pipewire/routing_guardian.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "platform/pipewire/pipewire_connection.h"
#include "platform/pipewire/routing_planner.h"

namespace brevlo::pw {

namespace {

// Connecting and one round trip take ~10 ms on a quiet machine; a stuck server is not waited on
// past this.
constexpr double kCleanUpTimeout = 0.8;

void detachFromTheRun(int keep) {
    // Nothing of the run's output may stay open here: a reader waits for the end of Brevlo's
    // standard output and error, which must come when Brevlo ends.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (const int fd : {0, 1, 2})
        if (null >= 0) ::dup2(null, fd);
    for (int fd = 3; fd < 1024; ++fd)
        if (fd != keep) ::close(fd);
    // Signals meant for the run (a terminal's Ctrl-C reaches the whole process group) are for it
    // alone: it stops cleanly and tells us so.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2}) ::signal(sig, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

std::unique_ptr<RoutingGuardian> RoutingGuardian::start() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return nullptr;
    }
    if (pid == 0) {
        ::close(fds[1]);
        detachFromTheRun(fds[0]);
        ::_exit(run(fds[0]));
    }
    ::close(fds[0]);
    return std::unique_ptr<RoutingGuardian>(new RoutingGuardian(fds[1], pid));
}

RoutingGuardian::~RoutingGuardian() {
    ::close(pipe_);
    (void)pid_;  // left to exit by itself; init reaps it once we are gone
}

void RoutingGuardian::guard(const std::string& captureName) { send('+', captureName); }

void RoutingGuardian::release(const std::string& captureName) { send('-', captureName); }

void RoutingGuardian::send(char what, const std::string& captureName) {
    // One short line is written whole (PIPE_BUF); the guardian reads as fast as it can.
    const std::string line = what + captureName + "\n";
    while (::write(pipe_, line.data(), line.size()) < 0 && errno == EINTR) {
    }
}

int RoutingGuardian::run(int pipe) {
    std::set<std::string> guarded;
    std::string pending;
    char buffer[512];
    for (;;) {
        const ssize_t got = ::read(pipe, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            const std::string name = pending.substr(1, end - 1);
            if (pending[0] == '+')
                guarded.insert(name);
            else
                guarded.erase(name);
        }
    }
    if (guarded.empty()) return 0;

    PipeWireConnection connection;
    if (connection.ensureConnected() != hw::noErr) return 1;
    PipeWireConnection::Lock lock(connection);
    const TapSelection nothing({}, ::getpid());
    for (const std::string& name : guarded) {
        const RoutingPlan plan = planRouting({.graph = connection.graph(),
                                              .selection = nothing,
                                              .captureName = name,
                                              .parkName = parkNameFor(name),
                                              .hasMetadata = connection.defaultMetadata() != nullptr,
                                              .stopping = true},
                                             {});
        for (const RoutingAction& action : plan.actions) {
            if (action.kind == RoutingAction::Kind::setTarget) connection.setRoutingTarget(action.node, action.value);
            if (action.kind == RoutingAction::Kind::setReturn) connection.setReturnTarget(action.node, action.value);
        }
    }
    connection.roundTrip(kCleanUpTimeout);
    return 0;
}

}  // namespace brevlo::pw
