#include "platform/pipewire/routing_guardian.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pipewire/pipewire.h>

#include <cerrno>
#include <chrono>
#include <map>

#include "platform/pipewire/pipewire_connection.h"
#include "platform/pipewire/routing_executor.h"
#include "platform/pipewire/routing_planner.h"

namespace brevlo::pw {

namespace {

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

// One line each way: "+name" asks for a park and is answered "+" (made) or "!" (not), "-name"
// says the run gave that park's streams back itself.
void answer(int socket, char what) {
    const char line[2] = {what, '\n'};
    while (::send(socket, line, sizeof line, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

}  // namespace

std::unique_ptr<RoutingGuardian> RoutingGuardian::start() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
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
    // Not waited for: it ends by itself once the socket closes, and init reaps it once we are gone.
    return std::unique_ptr<RoutingGuardian>(new RoutingGuardian(fds[1]));
}

RoutingGuardian::~RoutingGuardian() {
    ::close(socket_);
}

bool RoutingGuardian::guard(const std::string& captureName, double timeoutSeconds) {
    if (!send('+', captureName)) return false;
    // The answer is one byte and a newline; nothing else is ever sent to us.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    char reply[2];
    std::size_t got = 0;
    while (got < sizeof reply) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd wait{.fd = socket_, .events = POLLIN, .revents = 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t n = ::recv(socket_, reply + got, sizeof reply - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return reply[0] == '+';
}

void RoutingGuardian::release(const std::string& captureName) { send('-', captureName); }

bool RoutingGuardian::send(char what, const std::string& captureName) {
    // One short line, written whole; a guardian that has died answers EPIPE, not SIGPIPE.
    const std::string line = what + captureName + "\n";
    std::size_t sent = 0;
    while (sent < line.size()) {
        const ssize_t n = ::send(socket_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

int RoutingGuardian::run(int socket) {
    // Idle, a bare connection owns the parks; the graph is followed only once there is work.
    std::unique_ptr<PipeWireConnection> owner;
    std::map<std::string, pw_proxy*> parks;  // by capture node name
    std::string pending;
    char buffer[512];
    for (;;) {
        const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            const std::string name = pending.substr(1, end - 1);
            if (pending[0] == '+') {
                if (!owner) {
                    owner = std::make_unique<PipeWireConnection>(false);
                    if (owner->ensureConnected() != hw::noErr) owner.reset();
                }
                bool made = false;
                if (owner) {
                    PipeWireConnection::Lock lock(*owner);
                    pw_proxy*& park = parks[name];
                    if (!park) park = makeParkNode(owner->core(), parkNameFor(name));
                    // Made once the server has handled the request: the run sees it from then on.
                    made = park && owner->roundTrip(PipeWireConnection::kServerTimeout);
                }
                answer(socket, made ? '+' : '!');
            } else if (const auto park = parks.find(name); park != parks.end()) {
                if (owner && park->second) {
                    PipeWireConnection::Lock lock(*owner);
                    pw_proxy_destroy(park->second);
                }
                parks.erase(park);
            }
        }
    }
    if (parks.empty() || !owner) return 0;

    // The run died with streams in its parks: a view of the graph, from a second connection while
    // the first keeps the parks.
    PipeWireConnection view;
    if (view.ensureConnected() != hw::noErr) return 0;
    PipeWireConnection::Lock lock(view);
    const TapSelection nothing({}, ::getpid());
    for (const auto& [name, proxy] : parks) {
        const RoutingPlan plan = planRouting({.graph = view.graph(),
                                              .selection = nothing,
                                              .captureName = name,
                                              .parkName = parkNameFor(name),
                                              .hasMetadata = view.defaultMetadata() != nullptr,
                                              .stopping = true},
                                             {});
        releaseParkedStreams(view, plan, parkNameFor(name));
    }
    return 0;  // the parks go with the bare connection
}

pw_proxy* makeParkNode(pw_core* core, const std::string& parkName) {
    // A null sink in the server, owned by the client that asks (it goes when that client goes).
    // As a device, streams routed here are shaped to it and it is never reshaped
    // (module-si-standard-link.c:558-564). pipewire-pulse answers a new Pulse stream's creation
    // only once the stream is linked to a node it takes for a sink, "Audio/Sink" or "Audio/Duplex"
    // (pipewire 0.3.65 module-protocol-pulse/pulse-server.c:1248-1255, collect.c:105-122,
    // manager.c:958-965), and a stream never answered never plays. Of the two, "Audio/Duplex":
    // pipewire-pulse's dummy sink (module-always-sink.c:72 loads module-fallback-sink) exists
    // while no "Audio/Sink" does and goes as soon as one appears (module-fallback-sink.c:240-276),
    // so a park of that class would take the dummy's place on a machine that has no other sink
    // and become the default for the run. The session manager links streams to a Duplex as to a
    // sink (create-item.lua:48-57: a device, direction input). Sound panels list the park while the
    // run lasts (manager.c:958-976: a Duplex as a sink and a source; no property hides a node);
    // the planner gives back a stream that a user moves there. The lowest priority keeps it from
    // being the default while any other sink exists (module-default-nodes.c:280-306, 336-345).
    // Stereo: a stereo stream passes unchanged and a mono one is copied to both sides at unity
    // (measured), which is what the capture's links expect.
    const spa_dict_item items[] = {
        SPA_DICT_ITEM_INIT("factory.name", "support.null-audio-sink"),
        SPA_DICT_ITEM_INIT(PW_KEY_NODE_NAME, parkName.c_str()),
        SPA_DICT_ITEM_INIT(PW_KEY_NODE_DESCRIPTION, "brevlo muted streams"),
        SPA_DICT_ITEM_INIT(PW_KEY_MEDIA_CLASS, "Audio/Duplex"),
        SPA_DICT_ITEM_INIT("audio.position", "[ FL FR ]"),
        SPA_DICT_ITEM_INIT(PW_KEY_NODE_VIRTUAL, "true"),
        // Never the graph's driver: a park that drove the streams in it would hand them to
        // another driver when it goes (another run's stop, or a kill), a glitch in every capture
        // that hears them (measured: holes of 50 ms and more). The capture node, which always
        // processes, keeps them driven.
        SPA_DICT_ITEM_INIT(PW_KEY_NODE_DRIVER, "false"),
        SPA_DICT_ITEM_INIT(PW_KEY_PRIORITY_SESSION, "-1000"),
        // Nothing of a run may stay in the user's state. WirePlumber's restore-stream remembers
        // the volume of every "Audio/*" node that has no device routes, by its node.name, one
        // entry per park and run (0.4.13 restore-stream.lua:458-479; 0.5.8
        // node/state-stream.lua:33-43, 135-147): a node that says it has them is left alone.
        // Nothing else reads the key on a node (policy-node.lua's haveAvailableRoutes asks the
        // device of a node that has "device.id", which a park has not).
        SPA_DICT_ITEM_INIT("device.routes", "1"),
        // WirePlumber's own dummy sink, where its fallback-sink.lua is loaded (Debian's 0.4.13
        // configuration does not), counts every "Audio/Sink" but the nodes that say this
        // (fallback-sink.lua:11-20, 50-62).
        SPA_DICT_ITEM_INIT("wireplumber.is-fallback", "true"),
        SPA_DICT_ITEM_INIT(PW_KEY_OBJECT_LINGER, "false"),
    };
    const spa_dict dict = SPA_DICT_INIT_ARRAY(items);
    return static_cast<pw_proxy*>(
        pw_core_create_object(core, "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &dict, 0));
}

}  // namespace brevlo::pw
