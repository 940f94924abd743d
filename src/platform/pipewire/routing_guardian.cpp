#include "platform/pipewire/routing_guardian.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <pipewire/pipewire.h>

#include <algorithm>
#include <cerrno>
#include <map>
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
    // Not waited for: it ends by itself once the pipe closes, and init reaps it once we are gone.
    return std::unique_ptr<RoutingGuardian>(new RoutingGuardian(fds[1]));
}

RoutingGuardian::~RoutingGuardian() {
    ::close(pipe_);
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
    std::unique_ptr<PipeWireConnection> connection;
    std::map<std::string, pw_proxy*> parks;  // by capture node name
    const auto connect = [&] {
        if (connection) return true;
        connection = std::make_unique<PipeWireConnection>();
        if (connection->ensureConnected() == hw::noErr) return true;
        connection.reset();
        return false;
    };
    std::string pending;
    char buffer[512];
    for (;;) {
        const ssize_t got = ::read(pipe, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            const std::string name = pending.substr(1, end - 1);
            if (pending[0] == '+') {
                parks.try_emplace(name, nullptr);
                if (!connect()) continue;
                PipeWireConnection::Lock lock(*connection);
                if (!parks[name]) parks[name] = makeParkNode(connection->core(), parkNameFor(name));
            } else if (const auto park = parks.find(name); park != parks.end()) {
                if (connection && park->second) {
                    PipeWireConnection::Lock lock(*connection);
                    pw_proxy_destroy(park->second);
                    connection->roundTrip(kCleanUpTimeout);
                }
                parks.erase(park);
            }
        }
    }
    if (parks.empty() || !connect()) return 0;

    PipeWireConnection::Lock lock(*connection);
    const TapSelection nothing({}, ::getpid());
    std::set<std::uint32_t> parkIDs;
    for (const auto& [name, proxy] : parks) {
        if (const NodeEntry* park = connection->graph().findNodeByName(parkNameFor(name))) parkIDs.insert(park->id);
        const RoutingPlan plan = planRouting({.graph = connection->graph(),
                                              .selection = nothing,
                                              .captureName = name,
                                              .parkName = parkNameFor(name),
                                              .hasMetadata = connection->defaultMetadata() != nullptr,
                                              .stopping = true},
                                             {});
        for (const RoutingAction& action : plan.actions) {
            if (action.kind == RoutingAction::Kind::setTarget) connection->setRoutingTarget(action.node, action.value);
            if (action.kind == RoutingAction::Kind::setReturn) connection->setReturnTarget(action.node, action.value);
        }
    }
    connection->roundTrip(kCleanUpTimeout);
    connection->waitUntil(
        [&] {
            return std::none_of(connection->graph().links.begin(), connection->graph().links.end(),
                                [&](const auto& entry) { return parkIDs.contains(entry.second.inputNode); });
        },
        kCleanUpTimeout);
    return 0;  // the parks go with our connection
}

pw_proxy* makeParkNode(pw_core* core, const std::string& parkName) {
    // A null sink in the server, owned by the client that asks (it goes when that client goes).
    // As a device, streams routed here are shaped to it and it is never reshaped
    // (module-si-standard-link.c:558-564). It must be an "Audio/Sink": pipewire-pulse answers a
    // new Pulse stream's creation only once the stream is linked to one (pipewire 0.3.65
    // module-protocol-pulse/pulse-server.c:1248-1255, collect.c:105-122, manager.c:958-965), and a
    // stream never answered never plays. The lowest priority keeps it from being the default
    // sink while any other sink exists (module-default-nodes.c:280-306); the session manager's
    // dummy sink, made only while no other sink exists, goes while a park is there
    // (fallback-sink.lua:14, 50-61). Stereo: a stereo stream passes unchanged and a mono one is
    // copied to both sides at unity (measured), which is what the capture's links expect.
    const spa_dict_item items[] = {
        SPA_DICT_ITEM_INIT("factory.name", "support.null-audio-sink"),
        SPA_DICT_ITEM_INIT(PW_KEY_NODE_NAME, parkName.c_str()),
        SPA_DICT_ITEM_INIT(PW_KEY_NODE_DESCRIPTION, "brevlo muted streams"),
        SPA_DICT_ITEM_INIT(PW_KEY_MEDIA_CLASS, "Audio/Sink"),
        SPA_DICT_ITEM_INIT("audio.position", "[ FL FR ]"),
        SPA_DICT_ITEM_INIT(PW_KEY_NODE_VIRTUAL, "true"),
        // Never the graph's driver: a park that drove the streams in it would hand them to
        // another driver when it goes (another run's stop, or a kill), a glitch in every capture
        // that hears them (measured: holes of 50 ms and more). The capture node, which always
        // processes, keeps them driven.
        SPA_DICT_ITEM_INIT(PW_KEY_NODE_DRIVER, "false"),
        SPA_DICT_ITEM_INIT(PW_KEY_PRIORITY_SESSION, "-1000"),
        SPA_DICT_ITEM_INIT(PW_KEY_OBJECT_LINGER, "false"),
    };
    const spa_dict dict = SPA_DICT_INIT_ARRAY(items);
    return static_cast<pw_proxy*>(
        pw_core_create_object(core, "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &dict, 0));
}

}  // namespace brevlo::pw
