/*
 * Connects to the PipeWire server and keeps a local model of its graph current. The registry
 * announces objects on the loop thread, the mirror decides which of them to bind, and the
 * listeners of bound objects feed properties, state and format back into the mirror. A change
 * there calls the observer and wakes whoever waits in waitUntil. The main thread connects once,
 * sends its requests with the lock held, and learns from the answer to a sync that the server has
 * handled them. Teardown has a fixed order: listeners and proxies, the loop's thread, the core,
 * the context, the loop.
 */
#include "platform/pipewire/pipewire_connection.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "log/brevlo_logger.h"
#include "platform/pipewire/pipewire_log_sink.h"
#include "utils/stop_signals_blocked.h"

namespace brevlo::pw {

namespace {

// Selects the event table that bind installs. Both metadata kinds have the same PipeWire interface
// type, so the type alone could not tell their handlers apart.
enum BoundKind { kClient, kNode, kDefaultMetadata, kSettingsMetadata };

// A variable that is set but empty counts as unset and gives the fallback too.
std::string envOr(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

}  // namespace

// The listeners on the core and the registry, owned by the connection.
struct Hooks {
    // PipeWire links a hook into its listener list by address, so a hook must neither move nor be
    // freed until spa_hook_remove has taken it out.
    spa_hook core{};
    spa_hook registry{};
};

// An object the connection has bound (a client, an app node, a metadata), with its proxy and the
// listener that reports its info. Made and destroyed on the loop thread or under the lock.
struct PipeWireConnection::Bound {
    // The event callbacks get the Bound as their data pointer; owner and id are their way back to
    // the connection and to the object's entry in the mirror.
    PipeWireConnection* owner = nullptr;
    std::uint32_t id = 0;
    int kind = kClient;
    pw_proxy* proxy = nullptr;
    spa_hook objectListener{};
};

PipeWireConnection::PipeWireConnection(bool mirrorGraph)
    : hooks_(std::make_unique<Hooks>()), mirrorGraph_(mirrorGraph) {
    // The sink has to be in place before pw_init, which otherwise sets up a logger of the
    // library's own.
    installLogSink();
    pw_init(nullptr, nullptr);
}

PipeWireConnection::~PipeWireConnection() {
    teardown();
    if (const std::uint64_t dropped = realTimeLinesDropped(); dropped > 0)
        log()->debug("PipeWire log lines from the real-time thread were dropped",
                     LogContext{{"lines", std::to_string(dropped)}});
    // pw_deinit puts the library's own logger back, which writes to standard error, before it
    // unloads the plugins, which still log.
    pw_log_set_level(SPA_LOG_LEVEL_NONE);
    pw_deinit();
}

// The loop is remembered here, so that the destructor unlocks the same one. Without a thread loop
// both do nothing.
PipeWireConnection::Lock::Lock(PipeWireConnection& connection) : loop_(connection.threadLoop_) {
    if (loop_) pw_thread_loop_lock(loop_);
}

PipeWireConnection::Lock::~Lock() {
    if (loop_) pw_thread_loop_unlock(loop_);
}

pw_loop* PipeWireConnection::loop() const { return threadLoop_ ? pw_thread_loop_get_loop(threadLoop_) : nullptr; }

pw_metadata* PipeWireConnection::defaultMetadata() const {
    // The mirror knows which metadata object is the current one, bound_ holds its proxy. The
    // second lookup can fail on its own, since bind stores nothing when it gets no proxy.
    const auto id = mirror_.defaultMetadataID();
    if (!id) return nullptr;
    const auto it = bound_.find(*id);
    return it == bound_.end() ? nullptr : reinterpret_cast<pw_metadata*>(it->second->proxy);
}

hw::OSStatus PipeWireConnection::ensureConnected() {
    // One attempt per connection object: a failure stays in connectStatus_ and later calls return
    // it without trying again.
    if (!attempted_) {
        attempted_ = true;
        threadLoop_ = pw_thread_loop_new("brevlo-pipewire", nullptr);
        if (!threadLoop_) {
            reportConnectFailure(errno);
            connectStatus_ = hw::kAudioHardwareNotRunningError;
            return connectStatus_;
        }
        // Taken before the loop's thread starts, so that thread dispatches nothing until waitUntil
        // releases the lock, and by then the listeners are in place.
        Lock lock(*this);
        // The loop's thread and the real-time data thread start in here.
        const StopSignalsBlocked blocked;
        connectStatus_ = connectLocked();
    }
    if (connectStatus_ != hw::noErr) return connectStatus_;
    Lock lock(*this);
    // A connection that was made and then lost fails here: lost_ never goes back to false.
    return isConnected() ? hw::noErr : hw::kAudioHardwareNotRunningError;
}

hw::OSStatus PipeWireConnection::connectLocked() {
    // client-rt.conf asks for a real-time data thread, which the capture callback runs on.
    context_ = pw_context_new(pw_thread_loop_get_loop(threadLoop_),
                              pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    if (!context_ || pw_thread_loop_start(threadLoop_) < 0) {
        reportConnectFailure(errno);
        return hw::kAudioHardwareNotRunningError;
    }
    // Done before any stream can exist, so that log lines from the data thread are counted rather
    // than formatted there.
    markRealTimeThread(context_);
    core_ = pw_context_connect(context_, nullptr, 0);
    // A failure from here on leaves what was already made in the members; teardown checks each for
    // null and releases it.
    if (!core_) {
        reportConnectFailure(errno);
        return hw::kAudioHardwareNotRunningError;
    }

    // The library keeps the address of an event table instead of copying it, hence the static
    // tables here and in bind.
    static const pw_core_events coreEvents = {.version = PW_VERSION_CORE_EVENTS, .done = coreDone, .error = coreError};
    pw_core_add_listener(core_, &hooks_->core, &coreEvents, this);
    // A bare connection needs only proof that the server answers, so one round trip will do.
    // registry_ stays null and no global is ever announced to it.
    if (!mirrorGraph_) {
        if (roundTrip(kServerTimeout)) return hw::noErr;
        // A wait fails for one of two reasons, and lost_ tells them apart: the connection broke,
        // or the time ran out.
        reportConnectFailure(lost_ ? EPIPE : ETIMEDOUT);
        return hw::kAudioHardwareNotRunningError;
    }
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    static const pw_registry_events registryEvents = {
        .version = PW_VERSION_REGISTRY_EVENTS, .global = registryGlobal, .global_remove = registryGlobalRemove};
    pw_registry_add_listener(registry_, &hooks_->registry, &registryEvents, this);

    // The first round trip announces every global; the clients bound on the way send their
    // identity (application.process.id) before the second one completes.
    if (!roundTrip(kServerTimeout) || !roundTrip(kServerTimeout)) {
        reportConnectFailure(lost_ ? EPIPE : ETIMEDOUT);
        return hw::kAudioHardwareNotRunningError;
    }
    log()->debug("Connected to PipeWire", LogContext{{"runtime_dir", envOr("XDG_RUNTIME_DIR", "")},
                                                     {"clients", std::to_string(graph().clients.size())},
                                                     {"nodes", std::to_string(graph().nodes.size())}});
    return hw::noErr;
}

void PipeWireConnection::reportConnectFailure(int error) {
    // The hardware and the process directory each connect, and fail on the same missing server:
    // the cause is told once, so that it stays the first error a consumer reads.
    static std::atomic<bool> reported{false};
    // exchange hands back the previous value, so just the first caller in the process gets past
    // this line, even if two connections fail at once.
    if (reported.exchange(true)) return;
    const std::string runtimeDir = envOr("PIPEWIRE_RUNTIME_DIR", envOr("XDG_RUNTIME_DIR", "").c_str());
    const std::string remote = envOr("PIPEWIRE_REMOTE", "pipewire-0");
    std::string socket = remote;
    std::string reason = std::strerror(error);
    // An absolute PIPEWIRE_REMOTE is the whole socket path and needs no runtime directory; a
    // relative one cannot be resolved without it.
    if (!remote.starts_with('/') && runtimeDir.empty()) {
        reason = "XDG_RUNTIME_DIR is not set, so the socket cannot be found";
    } else {
        // "/run/user/1000" and "pipewire-0" give "/run/user/1000/pipewire-0".
        if (!remote.starts_with('/')) socket = runtimeDir + "/" + remote;
        // The library's own code for a missing socket is a vague EHOSTDOWN.
        if (::access(socket.c_str(), F_OK) != 0)
            reason = "the socket does not exist";
        else if (error == EHOSTDOWN || error == ECONNREFUSED)
            reason = "nothing listens on the socket (a server that has stopped may have left it behind)";
        else if (error == ETIMEDOUT)
            reason = "the server did not answer in time";
    }
    log()->error("Cannot connect to PipeWire",
                 LogContext{{"runtime_dir", runtimeDir.empty() ? "XDG_RUNTIME_DIR is not set" : runtimeDir},
                            {"socket", socket},
                            {"error", reason},
                            {"suggestion",
                             "Check that pipewire and wireplumber run in this user session and that "
                             "XDG_RUNTIME_DIR names the folder that holds their socket"}});
}

void PipeWireConnection::teardown() {
    if (!threadLoop_) return;
    {
        // Keeps the loop thread from dispatching an event to a Bound while it is being freed.
        Lock lock(*this);
        for (auto& [id, b] : bound_) {
            // The hook comes out while the proxy and its listener list still exist, and after that
            // no handler can run for this Bound.
            spa_hook_remove(&b->objectListener);
            pw_proxy_destroy(b->proxy);
        }
        bound_.clear();
        if (registry_) {
            spa_hook_remove(&hooks_->registry);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
            registry_ = nullptr;
        }
        // The core lives on until the loop has stopped; without its listener, events that arrive
        // in between no longer reach this object.
        if (core_) spa_hook_remove(&hooks_->core);
    }
    // The lock must be free here: stopping joins the loop's thread, which needs the lock to finish
    // its iteration.
    pw_thread_loop_stop(threadLoop_);
    // The core belongs to the context and the context uses the loop, so they go in that order.
    if (core_) pw_core_disconnect(core_);
    core_ = nullptr;
    if (context_) pw_context_destroy(context_);
    context_ = nullptr;
    pw_thread_loop_destroy(threadLoop_);
    threadLoop_ = nullptr;
}

bool PipeWireConnection::roundTrip(double timeoutSeconds) {
    if (!isConnected()) return false;
    // The server answers a sync after the requests sent before it. If the sync gets number 7, a
    // lastDoneSeq_ of 6 keeps the wait going and 7 or 8 ends it, so the answer to a later sync
    // covers an earlier one.
    const int seq = pw_core_sync(core_, PW_ID_CORE, 0);
    return waitUntil([&] { return lastDoneSeq_ >= seq; }, timeoutSeconds);
}

bool PipeWireConnection::waitUntil(FunctionRef<bool()> ready, double timeoutSeconds) {
    timespec deadline{};
    // The deadline is a fixed point in time (2.0 seconds become 2,000,000,000 ns from now), so
    // that frequent wake-ups cannot stretch the wait.
    pw_thread_loop_get_time(threadLoop_, &deadline, static_cast<std::int64_t>(timeoutSeconds * SPA_NSEC_PER_SEC));
    // Checked before lost_: a condition that already holds counts as success even if the
    // connection broke afterwards.
    while (!ready()) {
        if (lost_) return false;
        // The lock is free while this waits and held again when it returns. Zero means a signal,
        // which may concern something else, so the loop checks again. On a timeout `ready` gets a
        // last look, since an event may have been handled just before the lock came back.
        if (pw_thread_loop_timed_wait_full(threadLoop_, &deadline) != 0) return ready();
    }
    return true;
}

void PipeWireConnection::unlocked(FunctionRef<void()> work) {
    if (!threadLoop_) {
        work();
        return;
    }
    // The caller must hold the lock exactly once, as this gives up one level of it; a second Lock
    // would still shut the loop thread out. The graph may change during `work`, so references and
    // iterators into it must be looked up again afterwards.
    pw_thread_loop_unlock(threadLoop_);
    work();
    pw_thread_loop_lock(threadLoop_);
}

void PipeWireConnection::wakeWaiters() {
    // `false`: the signalling thread does not wait for the woken one to accept.
    if (threadLoop_) pw_thread_loop_signal(threadLoop_, false);
}

void PipeWireConnection::graphChanged() {
    // Runs in the middle of event dispatch with the lock held. An observer must not wait for a
    // round trip here, because the answer would have to arrive on this same thread.
    if (observer_) observer_();
    wakeWaiters();
}

// The static functions from here to coreError are C entry points: they turn the data pointer given
// at registration back into the connection and pass on only the arguments its handlers use.
void PipeWireConnection::registryGlobal(void* data, std::uint32_t id, std::uint32_t /*permissions*/, const char* type,
                                        std::uint32_t /*version*/, const spa_dict* props) {
    static_cast<PipeWireConnection*>(data)->onGlobal(id, type, props);
}

void PipeWireConnection::registryGlobalRemove(void* data, std::uint32_t id) {
    static_cast<PipeWireConnection*>(data)->onGlobalRemove(id);
}

void PipeWireConnection::coreDone(void* data, std::uint32_t id, int seq) {
    static_cast<PipeWireConnection*>(data)->onCoreDone(id, seq);
}

void PipeWireConnection::coreError(void* data, std::uint32_t id, int /*seq*/, int res, const char* message) {
    static_cast<PipeWireConnection*>(data)->onCoreError(id, res, message);
}

void PipeWireConnection::onGlobal(std::uint32_t id, const char* type, const spa_dict* props) {
    bool changed = false;
    // The mirror records the object first and then names the binding it wants. For `nothing`,
    // unbind still drops a proxy left under this ID, which the server may have given to a new
    // object.
    switch (mirror_.onGlobal(id, type, props, &changed)) {
        case GraphMirror::Bind::nothing: unbind(id); break;
        case GraphMirror::Bind::client: bind(id, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT, kClient); break;
        case GraphMirror::Bind::node: bind(id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, kNode); break;
        case GraphMirror::Bind::defaultMetadata:
            bind(id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, kDefaultMetadata);
            break;
        case GraphMirror::Bind::settingsMetadata:
            bind(id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, kSettingsMetadata);
            break;
    }
    // Told after the switch, so that an observer that asks for defaultMetadata() already finds the
    // new proxy.
    if (changed) graphChanged();
}

void PipeWireConnection::onGlobalRemove(std::uint32_t id) {
    // Before the mirror, so that the observer never finds a proxy for an object that has gone.
    unbind(id);
    if (mirror_.onGlobalRemove(id)) graphChanged();
}

void PipeWireConnection::bind(std::uint32_t id, const char* type, std::uint32_t version, int kind) {
    // Storing into bound_[id] below would otherwise free an older Bound whose hook is still linked
    // to its proxy.
    unbind(id);
    auto* proxy = static_cast<pw_proxy*>(pw_registry_bind(registry_, id, type, version, 0));
    // The object stays in the mirror as the registry announced it, but sends no further details.
    if (!proxy) return;
    auto b = std::make_unique<Bound>();
    b->owner = this;
    b->id = id;
    b->kind = kind;
    b->proxy = proxy;
    switch (kind) {
        case kClient: {
            static const pw_client_events events = {.version = PW_VERSION_CLIENT_EVENTS,
                                                    .info = [](void* data, const pw_client_info* info) {
                                                        auto* self = static_cast<Bound*>(data);
                                                        self->owner->onClientInfo(self->id, info->props);
                                                    }};
            pw_proxy_add_object_listener(proxy, &b->objectListener, &events, b.get());
            break;
        }
        case kNode: {
            static const pw_node_events events = {
                .version = PW_VERSION_NODE_EVENTS,
                .info =
                    [](void* data, const pw_node_info* info) {
                        auto* self = static_cast<Bound*>(data);
                        // An info event marks what changed, and the parts are handled separately:
                        // one that reports just a new state leaves the known properties alone.
                        if (info->change_mask & PW_NODE_CHANGE_MASK_PROPS)
                            self->owner->onNodeInfo(self->id, info->props);
                        if (info->change_mask & PW_NODE_CHANGE_MASK_STATE)
                            self->owner->onNodeState(self->id, info->state == PW_NODE_STATE_RUNNING);
                    },
                .param = [](void* data, int, std::uint32_t paramID, std::uint32_t, std::uint32_t, const spa_pod* param) {
                    auto* self = static_cast<Bound*>(data);
                    if (paramID == SPA_PARAM_Format) self->owner->onNodeFormat(self->id, param);
                }};
            pw_proxy_add_object_listener(proxy, &b->objectListener, &events, b.get());
            // What the app plays, before its adapter shapes it to the sink.
            std::uint32_t formatID = SPA_PARAM_Format;
            // Subscribing makes the server send the current format and then each change of it,
            // which arrive in `param` above.
            pw_node_subscribe_params(reinterpret_cast<pw_node*>(proxy), &formatID, 1);
            break;
        }
        case kSettingsMetadata: {
            static const pw_metadata_events events = {.version = PW_VERSION_METADATA_EVENTS,
                                                      .property = [](void* data, std::uint32_t subject, const char* key,
                                                                     const char* /*type*/, const char* value) {
                                                          auto* self = static_cast<Bound*>(data);
                                                          return self->owner->onSettingsProperty(subject, key, value);
                                                      }};
            pw_proxy_add_object_listener(proxy, &b->objectListener, &events, b.get());
            break;
        }
        // Reached by kDefaultMetadata alone; the other kinds have their own case.
        default: {
            static const pw_metadata_events events = {.version = PW_VERSION_METADATA_EVENTS,
                                                      .property = [](void* data, std::uint32_t subject, const char* key,
                                                                     const char* /*type*/, const char* value) {
                                                          auto* self = static_cast<Bound*>(data);
                                                          // A session manager that restarts leaves its old
                                                          // metadata's last events behind its new one's.
                                                          if (self->owner->mirror_.defaultMetadataID() != self->id)
                                                              return 0;
                                                          return self->owner->onDefaultProperty(subject, key, value);
                                                      }};
            pw_proxy_add_object_listener(proxy, &b->objectListener, &events, b.get());
            break;
        }
    }
    // Moving the unique_ptr leaves the Bound at its address, so the data pointer and the hook
    // given to the listener stay valid. No event can come in before this line, since bind runs on
    // the loop thread that would dispatch it.
    bound_[id] = std::move(b);
}

void PipeWireConnection::unbind(std::uint32_t id) {
    const auto it = bound_.find(id);
    if (it == bound_.end()) return;
    // Hook, proxy, then the Bound itself, because the hook lives inside the Bound that erase
    // frees.
    spa_hook_remove(&it->second->objectListener);
    pw_proxy_destroy(it->second->proxy);
    bound_.erase(it);
}

void PipeWireConnection::onClientInfo(std::uint32_t id, const spa_dict* props) {
    // The mirror reports whether the model changed; without a change neither the observer nor a
    // waiter is disturbed. The node and default metadata handlers follow the same rule.
    if (mirror_.onClientInfo(id, props)) graphChanged();
}

void PipeWireConnection::onNodeInfo(std::uint32_t id, const spa_dict* props) {
    if (mirror_.onNodeInfo(id, props)) graphChanged();
}

void PipeWireConnection::onNodeState(std::uint32_t id, bool running) {
    if (mirror_.onNodeState(id, running)) graphChanged();
}

int PipeWireConnection::onDefaultProperty(std::uint32_t subject, const char* key, const char* value) {
    if (mirror_.onDefaultProperty(subject, key, value)) graphChanged();
    return 0;
}

void PipeWireConnection::setRoutingKey(std::uint32_t node, const char* key, const std::optional<std::string>& value) {
    pw_metadata* metadata = defaultMetadata();
    if (!metadata) return;
    // A null value removes the key, so nullopt and an empty string are different requests.
    pw_metadata_set_property(metadata, node, key, nullptr, value ? value->c_str() : nullptr);
    // The model keeps what the server announced: the change counts once it comes back.
    mirror_.noteWrite(node, key, value, Clock::now());
}

bool PipeWireConnection::expireWrites(Clock::time_point now) { return mirror_.expireWrites(now); }

void PipeWireConnection::onNodeFormat(std::uint32_t id, const spa_pod* param) {
    if (mirror_.onNodeFormat(id, param)) graphChanged();
}

int PipeWireConnection::onSettingsProperty(std::uint32_t subject, const char* key, const char* value) {
    // Settings do not count as a graph change: nobody is notified, and clockRate() gives the
    // current value to whoever asks.
    mirror_.onSettingsProperty(subject, key, value);
    return 0;
}

void PipeWireConnection::onCoreDone(std::uint32_t id, int seq) {
    // roundTrip sends its syncs for the core's ID, so answers for other IDs must not move
    // lastDoneSeq_.
    if (id != PW_ID_CORE) return;
    lastDoneSeq_ = seq;
    wakeWaiters();
}

void PipeWireConnection::onCoreError(std::uint32_t id, int res, const char* message) {
    if (id == PW_ID_CORE && res == -EPIPE) {
        // The loss can be reported more than once but is logged only the first time.
        if (!lost_) {
            lost_ = true;
            log()->error("Lost the connection to PipeWire", LogContext{{"error", message ? message : ""}});
        }
        // The model itself is unchanged, but the observer has to hear of the loss, and waiters
        // have to wake to see lost_ and give up.
        graphChanged();
        return;
    }
    // Errors about other objects belong to proxies that listen for their own (our links), or to
    // objects that went away while a request was on its way, which is the graph's normal churn
    // (a player that ends takes its ports with it; the session manager's metadata goes while we
    // still hold it).
    if (id != PW_ID_CORE || res == -ENOENT) {
        wakeWaiters();
        return;
    }
    log()->debug("PipeWire reported an error", LogContext{{"object", std::to_string(id)},
                                                          {"error", std::to_string(res)},
                                                          {"message", message ? message : ""}});
    wakeWaiters();
}

}  // namespace brevlo::pw
