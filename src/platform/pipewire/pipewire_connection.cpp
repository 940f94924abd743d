#include "platform/pipewire/pipewire_connection.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/debug/types.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/audio/type-info.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "log/brevlo_logger.h"
#include "platform/pipewire/metadata_json.h"
#include "platform/pipewire/pipewire_log_sink.h"
#include "platform/pipewire/process_identity.h"
#include "utils/stop_signals_blocked.h"

namespace brevlo::pw {

namespace {

enum BoundKind { kClient, kNode, kDefaultMetadata, kSettingsMetadata };

const char* lookup(const spa_dict* props, const char* key) { return props ? spa_dict_lookup(props, key) : nullptr; }

template <typename T>
std::optional<T> lookupNumber(const spa_dict* props, const char* key) {
    const char* text = lookup(props, key);
    if (!text) return std::nullopt;
    T value{};
    const std::string_view view(text);
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (error != std::errc() || end != view.data() + view.size()) return std::nullopt;
    return value;
}

bool lookupBool(const spa_dict* props, const char* key) {
    const char* text = lookup(props, key);
    return text && (std::strcmp(text, "true") == 0 || std::strcmp(text, "1") == 0);
}

// The "name" of the session manager's {"name": "..."} values.
std::string jsonName(std::string_view json) {
    const auto members = jsonStringMembers(json);
    const auto name = members.find("name");
    return name == members.end() ? "" : name->second;
}

std::string envOr(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

}  // namespace

// The listeners on the core and the registry, owned by the connection.
struct Hooks {
    spa_hook core{};
    spa_hook registry{};
};

// An object the connection has bound (a client, an app node, a metadata), with its proxy and the
// listener that reports its info. Made and destroyed on the loop thread or under the lock.
struct PipeWireConnection::Bound {
    PipeWireConnection* owner = nullptr;
    std::uint32_t id = 0;
    int kind = kClient;
    pw_proxy* proxy = nullptr;
    spa_hook objectListener{};
};

PipeWireConnection::PipeWireConnection(bool mirrorGraph)
    : hooks_(std::make_unique<Hooks>()), mirrorGraph_(mirrorGraph) {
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

PipeWireConnection::Lock::Lock(PipeWireConnection& connection) : loop_(connection.threadLoop_) {
    if (loop_) pw_thread_loop_lock(loop_);
}

PipeWireConnection::Lock::~Lock() {
    if (loop_) pw_thread_loop_unlock(loop_);
}

pw_loop* PipeWireConnection::loop() const { return threadLoop_ ? pw_thread_loop_get_loop(threadLoop_) : nullptr; }

pw_metadata* PipeWireConnection::defaultMetadata() const {
    if (!defaultMetadataID_) return nullptr;
    const auto it = bound_.find(*defaultMetadataID_);
    return it == bound_.end() ? nullptr : reinterpret_cast<pw_metadata*>(it->second->proxy);
}

hw::OSStatus PipeWireConnection::ensureConnected() {
    if (!attempted_) {
        attempted_ = true;
        threadLoop_ = pw_thread_loop_new("brevlo-pipewire", nullptr);
        if (!threadLoop_) {
            reportConnectFailure(errno);
            connectStatus_ = hw::kAudioHardwareNotRunningError;
            return connectStatus_;
        }
        Lock lock(*this);
        // The loop's thread and the real-time data thread start in here.
        const StopSignalsBlocked blocked;
        connectStatus_ = connectLocked();
    }
    if (connectStatus_ != hw::noErr) return connectStatus_;
    Lock lock(*this);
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
    markRealTimeThread(context_);
    core_ = pw_context_connect(context_, nullptr, 0);
    if (!core_) {
        reportConnectFailure(errno);
        return hw::kAudioHardwareNotRunningError;
    }

    static const pw_core_events coreEvents = {.version = PW_VERSION_CORE_EVENTS, .done = coreDone, .error = coreError};
    pw_core_add_listener(core_, &hooks_->core, &coreEvents, this);
    if (!mirrorGraph_) {
        if (roundTrip(kServerTimeout)) return hw::noErr;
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
                                                     {"clients", std::to_string(graph_.clients.size())},
                                                     {"nodes", std::to_string(graph_.nodes.size())}});
    return hw::noErr;
}

void PipeWireConnection::reportConnectFailure(int error) {
    // The hardware and the process directory each connect, and fail on the same missing server:
    // the cause is told once, so that it stays the first error a consumer reads.
    static std::atomic<bool> reported{false};
    if (reported.exchange(true)) return;
    const std::string runtimeDir = envOr("PIPEWIRE_RUNTIME_DIR", envOr("XDG_RUNTIME_DIR", "").c_str());
    const std::string remote = envOr("PIPEWIRE_REMOTE", "pipewire-0");
    std::string socket = remote;
    std::string reason = std::strerror(error);
    if (!remote.starts_with('/') && runtimeDir.empty()) {
        reason = "XDG_RUNTIME_DIR is not set, so the socket cannot be found";
    } else {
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
        Lock lock(*this);
        for (auto& [id, b] : bound_) {
            spa_hook_remove(&b->objectListener);
            pw_proxy_destroy(b->proxy);
        }
        bound_.clear();
        if (registry_) {
            spa_hook_remove(&hooks_->registry);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
            registry_ = nullptr;
        }
        if (core_) spa_hook_remove(&hooks_->core);
    }
    pw_thread_loop_stop(threadLoop_);
    if (core_) pw_core_disconnect(core_);
    core_ = nullptr;
    if (context_) pw_context_destroy(context_);
    context_ = nullptr;
    pw_thread_loop_destroy(threadLoop_);
    threadLoop_ = nullptr;
}

bool PipeWireConnection::roundTrip(double timeoutSeconds) {
    if (!isConnected()) return false;
    const int seq = pw_core_sync(core_, PW_ID_CORE, 0);
    return waitUntil([&] { return lastDoneSeq_ >= seq; }, timeoutSeconds);
}

bool PipeWireConnection::waitUntil(FunctionRef<bool()> ready, double timeoutSeconds) {
    timespec deadline{};
    pw_thread_loop_get_time(threadLoop_, &deadline, static_cast<std::int64_t>(timeoutSeconds * SPA_NSEC_PER_SEC));
    while (!ready()) {
        if (lost_) return false;
        if (pw_thread_loop_timed_wait_full(threadLoop_, &deadline) != 0) return ready();
    }
    return true;
}

void PipeWireConnection::unlocked(FunctionRef<void()> work) {
    if (!threadLoop_) {
        work();
        return;
    }
    pw_thread_loop_unlock(threadLoop_);
    work();
    pw_thread_loop_lock(threadLoop_);
}

void PipeWireConnection::wakeWaiters() {
    if (threadLoop_) pw_thread_loop_signal(threadLoop_, false);
}

void PipeWireConnection::graphChanged() {
    if (observer_) observer_();
    wakeWaiters();
}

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
    // Global IDs come back at once; whatever the ID meant before is gone by now.
    graph_.remove(id);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
        ClientEntry client{.id = id, .secPid = lookupNumber<pid_t>(props, PW_KEY_SEC_PID)};
        graph_.clients[id] = client;
        bind(id, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT, kClient);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        NodeEntry node{.id = id,
                       .clientID = lookupNumber<std::uint32_t>(props, PW_KEY_CLIENT_ID),
                       .mediaClass = lookup(props, PW_KEY_MEDIA_CLASS) ? lookup(props, PW_KEY_MEDIA_CLASS) : "",
                       .name = lookup(props, PW_KEY_NODE_NAME) ? lookup(props, PW_KEY_NODE_NAME) : "",
                       .serial = lookupNumber<std::uint64_t>(props, PW_KEY_OBJECT_SERIAL)};
        const bool isPlayback = node.mediaClass == "Stream/Output/Audio";
        graph_.nodes[id] = std::move(node);
        // Link groups and dont-reconnect are in the node's full properties only.
        if (isPlayback) bind(id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, kNode);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
        const char* direction = lookup(props, PW_KEY_PORT_DIRECTION);
        const char* channel = lookup(props, PW_KEY_AUDIO_CHANNEL);
        const char* name = lookup(props, PW_KEY_PORT_NAME);
        graph_.ports[id] = PortEntry{.id = id,
                                     .nodeID = lookupNumber<std::uint32_t>(props, PW_KEY_NODE_ID).value_or(0),
                                     .isOutput = direction && std::strcmp(direction, "out") == 0,
                                     .isMonitor = lookupBool(props, PW_KEY_PORT_MONITOR),
                                     .channel = channel ? channel : "",
                                     .name = name ? name : ""};
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
        graph_.links[id] =
            LinkEntry{.id = id,
                      .outputNode = lookupNumber<std::uint32_t>(props, PW_KEY_LINK_OUTPUT_NODE).value_or(0),
                      .outputPort = lookupNumber<std::uint32_t>(props, PW_KEY_LINK_OUTPUT_PORT).value_or(0),
                      .inputNode = lookupNumber<std::uint32_t>(props, PW_KEY_LINK_INPUT_NODE).value_or(0),
                      .inputPort = lookupNumber<std::uint32_t>(props, PW_KEY_LINK_INPUT_PORT).value_or(0),
                      .clientID = lookupNumber<std::uint32_t>(props, PW_KEY_CLIENT_ID)};
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
        const char* name = lookup(props, PW_KEY_METADATA_NAME);
        if (name && std::strcmp(name, "default") == 0) {
            bind(id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, kDefaultMetadata);
            defaultMetadataID_ = id;
        } else if (name && std::strcmp(name, "settings") == 0) {
            bind(id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, kSettingsMetadata);
        }
        return;
    } else {
        return;
    }
    graphChanged();
}

void PipeWireConnection::onGlobalRemove(std::uint32_t id) {
    unbind(id);
    // The session manager's routing went with its metadata (it stopped, or restarts).
    if (defaultMetadataID_ == id) {
        defaultMetadataID_.reset();
        ++sessionManagerLosses_;
        graph_.routingTargets.clear();
        graph_.nodeTargets.clear();
        graph_.returnTargets.clear();
    }
    graph_.remove(id);
    graphChanged();
}

void PipeWireConnection::bind(std::uint32_t id, const char* type, std::uint32_t version, int kind) {
    unbind(id);
    auto* proxy = static_cast<pw_proxy*>(pw_registry_bind(registry_, id, type, version, 0));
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
        default: {
            static const pw_metadata_events events = {.version = PW_VERSION_METADATA_EVENTS,
                                                      .property = [](void* data, std::uint32_t subject, const char* key,
                                                                     const char* /*type*/, const char* value) {
                                                          auto* self = static_cast<Bound*>(data);
                                                          return self->owner->onDefaultProperty(subject, key, value);
                                                      }};
            pw_proxy_add_object_listener(proxy, &b->objectListener, &events, b.get());
            break;
        }
    }
    bound_[id] = std::move(b);
}

void PipeWireConnection::unbind(std::uint32_t id) {
    const auto it = bound_.find(id);
    if (it == bound_.end()) return;
    spa_hook_remove(&it->second->objectListener);
    pw_proxy_destroy(it->second->proxy);
    bound_.erase(it);
}

void PipeWireConnection::onClientInfo(std::uint32_t id, const spa_dict* props) {
    const auto it = graph_.clients.find(id);
    if (it == graph_.clients.end()) return;
    ClientEntry& client = it->second;
    if (auto secPid = lookupNumber<pid_t>(props, PW_KEY_SEC_PID)) client.secPid = secPid;
    client.appPid = lookupNumber<pid_t>(props, PW_KEY_APP_PROCESS_ID);
    const char* api = lookup(props, PW_KEY_CLIENT_API);
    client.api = api ? api : "";
    const char* applicationName = lookup(props, PW_KEY_APP_NAME);
    client.applicationName = applicationName ? applicationName : "";
    const char* binary = lookup(props, PW_KEY_APP_PROCESS_BINARY);
    client.binary = binary ? binary : "";
    // A Pulse client's word is all there is of its PID; in a sandbox that word is the sandbox's
    // number, which on the host names another process, or none.
    if (client.api == "pipewire-pulse" && client.appPid && !client.binary.empty())
        client.appPidOnHost = executableName(*client.appPid) == client.binary;
    client.infoReceived = true;
    graphChanged();
}

void PipeWireConnection::onNodeInfo(std::uint32_t id, const spa_dict* props) {
    const auto it = graph_.nodes.find(id);
    if (it == graph_.nodes.end()) return;
    it->second.inLinkGroup = lookup(props, PW_KEY_NODE_LINK_GROUP) != nullptr;
    it->second.dontReconnect = lookupBool(props, PW_KEY_NODE_DONT_RECONNECT);
    graphChanged();
}

void PipeWireConnection::onNodeState(std::uint32_t id, bool running) {
    const auto it = graph_.nodes.find(id);
    if (it == graph_.nodes.end() || it->second.running == running) return;
    it->second.running = running;
    graphChanged();
}

int PipeWireConnection::onDefaultProperty(std::uint32_t subject, const char* key, const char* value) {
    // No key: every key of the subject went, or of every subject.
    if (!key) {
        for (auto* table : {&graph_.routingTargets, &graph_.nodeTargets, &graph_.returnTargets}) {
            if (subject == PW_ID_ANY)
                table->clear();
            else
                table->erase(subject);
        }
    } else if (subject == PW_ID_CORE && std::strcmp(key, "default.audio.sink") == 0) {
        graph_.defaultSinkName = value ? jsonName(value) : "";
    } else if (std::map<std::uint32_t, std::string>* table = routingTable(key)) {
        if (value)
            (*table)[subject] = value;
        else
            table->erase(subject);
    } else {
        return 0;
    }
    graphChanged();
    return 0;
}

void PipeWireConnection::setRoutingKey(std::uint32_t node, const char* key, const std::optional<std::string>& value) {
    pw_metadata* metadata = defaultMetadata();
    if (!metadata) return;
    pw_metadata_set_property(metadata, node, key, nullptr, value ? value->c_str() : nullptr);
    // The model keeps what the server confirmed: the change counts once it comes back, and until
    // the round trip behind it does, the node is marked as waiting for it.
    graph_.unconfirmed.insert(node);
    writtenSinceSync_.insert(node);
}

void PipeWireConnection::confirmWrites() {
    if (writtenSinceSync_.empty() || !isConnected()) return;
    const int seq = pw_core_sync(core_, PW_ID_CORE, 0);
    unconfirmedWrites_.emplace_back(seq, std::move(writtenSinceSync_));
    writtenSinceSync_.clear();
}

std::map<std::uint32_t, std::string>* PipeWireConnection::routingTable(const char* key) {
    if (std::strcmp(key, "target.object") == 0) return &graph_.routingTargets;
    if (std::strcmp(key, "target.node") == 0) return &graph_.nodeTargets;
    if (std::strcmp(key, kReturnTargetKey) == 0) return &graph_.returnTargets;
    return nullptr;
}

void PipeWireConnection::onNodeFormat(std::uint32_t id, const spa_pod* param) {
    const auto it = graph_.nodes.find(id);
    if (it == graph_.nodes.end()) return;
    std::vector<std::string> channels;
    std::uint32_t mediaType = 0, mediaSubtype = 0;
    spa_audio_info_raw info{};
    if (param && spa_format_parse(param, &mediaType, &mediaSubtype) >= 0 && mediaType == SPA_MEDIA_TYPE_audio &&
        mediaSubtype == SPA_MEDIA_SUBTYPE_raw && spa_format_audio_raw_parse(param, &info) >= 0) {
        for (std::uint32_t c = 0; c < std::min<std::uint32_t>(info.channels, SPA_AUDIO_MAX_CHANNELS); ++c) {
            const char* name = spa_debug_type_find_short_name(spa_type_audio_channel, info.position[c]);
            channels.emplace_back(name ? name : "");
        }
        // A stream that names no positions plays one or two plain channels.
        if (info.flags & SPA_AUDIO_FLAG_UNPOSITIONED)
            channels = info.channels == 1 ? std::vector<std::string>{"MONO"} : std::vector<std::string>{"FL", "FR"};
    }
    if (channels == it->second.contentChannels) return;
    it->second.contentChannels = std::move(channels);
    graphChanged();
}

int PipeWireConnection::onSettingsProperty(std::uint32_t subject, const char* key, const char* value) {
    if (subject == PW_ID_CORE && key && std::strcmp(key, "clock.rate") == 0 && value) {
        std::uint32_t rate = 0;
        const std::string_view text(value);
        if (std::from_chars(text.data(), text.data() + text.size(), rate).ec == std::errc() && rate > 0)
            clockRate_ = rate;
    }
    return 0;
}

void PipeWireConnection::onCoreDone(std::uint32_t id, int seq) {
    if (id != PW_ID_CORE) return;
    lastDoneSeq_ = seq;
    // Every event our writes caused has come before this: the model now holds what they did, or
    // what others wrote after them.
    bool confirmed = false;
    while (!unconfirmedWrites_.empty() && unconfirmedWrites_.front().first <= seq) {
        for (const std::uint32_t node : unconfirmedWrites_.front().second) {
            const bool stillWaiting =
                writtenSinceSync_.contains(node) ||
                std::any_of(unconfirmedWrites_.begin() + 1, unconfirmedWrites_.end(),
                            [&](const auto& batch) { return batch.second.contains(node); });
            if (!stillWaiting) graph_.unconfirmed.erase(node);
        }
        unconfirmedWrites_.pop_front();
        confirmed = true;
    }
    if (confirmed) graphChanged();
    wakeWaiters();
}

void PipeWireConnection::onCoreError(std::uint32_t id, int res, const char* message) {
    if (id == PW_ID_CORE && res == -EPIPE) {
        if (!lost_) {
            lost_ = true;
            log()->error("Lost the connection to PipeWire", LogContext{{"error", message ? message : ""}});
        }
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
